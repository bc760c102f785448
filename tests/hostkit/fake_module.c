/* Modules that answer every message the way a faulty or foreign module might:
 * FAKE_LONG_REPLY (a sound reply longer than this host's own capacity),
 * FAKE_NO_NUL (a reply without its terminating NUL) or FAKE_OVERRUN (a reply
 * written past a 64 KiB buffer). */
#include <stdio.h>
#include <string.h>

#include "zvdice.h"

enum { kLongReplyTextBytes = 5000, kHostBufferBytes = 64 * 1024 };

ZVDICE_API void ZVdice(const char* senderName, const void* unused2, const void* unused3,
                       const void* unused4, const char* replyTarget, const char* messageText,
                       char* replyBuffer) {
    (void)senderName;
    (void)unused2;
    (void)unused3;
    (void)unused4;
    (void)messageText;
#if defined(FAKE_LONG_REPLY)
    size_t length = (size_t)sprintf(replyBuffer, "NOTICE %s :", replyTarget);
    memset(replyBuffer + length, 'x', kLongReplyTextBytes);
    replyBuffer[length + kLongReplyTextBytes] = '\0';
#elif defined(FAKE_NO_NUL)
    const char reply[] = "NOTICE ";
    memcpy(replyBuffer, reply, sizeof reply - 1);
    memcpy(replyBuffer + sizeof reply - 1, replyTarget, strlen(replyTarget));
#elif defined(FAKE_OVERRUN)
    (void)replyTarget;
    memset(replyBuffer, 'x', kHostBufferBytes + 1);
    replyBuffer[kHostBufferBytes + 1] = '\0';
#endif
}
