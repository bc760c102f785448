// Copy into the host's buffer on POSIX systems.
#include <cstring>

#include "module/plugin/host_buffer.h"

namespace zvdice {

void copyIntoHostBuffer(char* replyBuffer, const char* reply) { std::strcpy(replyBuffer, reply); }

}  // namespace zvdice
