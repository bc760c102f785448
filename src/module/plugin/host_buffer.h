// The one place where bytes reach the host's buffer; each platform supplies it.
#pragma once

namespace zvdice {

// Copies a NUL-terminated string, its NUL included, into the host's buffer.
// The caller has already checked that it fits.
void copyIntoHostBuffer(char* replyBuffer, const char* reply);

}  // namespace zvdice
