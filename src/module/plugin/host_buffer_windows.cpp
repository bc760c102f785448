// Copy into the host's buffer on Windows, with Kernel32's lstrcpyA.
#include <windows.h>

#include "module/plugin/host_buffer.h"

namespace zvdice {

// lstrcpyA is given no capacity: the caller has already refused any reply
// that, with its NUL, would not fit ZVDICE_REPLY_CAPACITY bytes.
void copyIntoHostBuffer(char* replyBuffer, const char* reply) { lstrcpyA(replyBuffer, reply); }

}  // namespace zvdice
