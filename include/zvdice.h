/* ZVdice: the dice-rolling plug-in's public interface, for hosts written in C or C++. */
#ifndef ZVDICE_H
#define ZVDICE_H

/*
 * The size, in bytes and including the terminating NUL, of the reply buffer a
 * host must hand to ZVdice(). A reply that would not fit is not delivered at
 * all: the buffer is then left exactly as it was. The module is built with one
 * value (the CMake cache setting of the same name); a host must be compiled
 * with the same value.
 */
#ifndef ZVDICE_REPLY_CAPACITY
#define ZVDICE_REPLY_CAPACITY 1024
#endif

#if defined(_WIN32)
#if defined(ZVDICE_BUILDING_MODULE)
#define ZVDICE_API __declspec(dllexport)
#else
#define ZVDICE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ZVDICE_API __attribute__((visibility("default")))
#else
#define ZVDICE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Offers one chat message to the plug-in. Thread rule: one call at a time is
 * the contract; concurrent calls are tolerated (they serialise on an internal
 * lock) but gain nothing.
 *
 * senderName   NUL-terminated CP932 name of the user who wrote the message;
 *              read once at the start of the call, owned by the host.
 * unused2..4   ignored; any value, NULL included.
 * replyTarget  NUL-terminated CP932 name of the channel or user the reply is
 *              addressed to; read once, owned by the host.
 * messageText  NUL-terminated CP932 chat message; read once, owned by the host.
 * replyBuffer  host-owned writable buffer of ZVDICE_REPLY_CAPACITY bytes; never
 *              read by the plug-in.
 *
 * When the message is one of the commands "#ZVmake1", "#ZVmake2", "#ZVdamage"
 * or "#ZVdice" (as its first word) and its reply fits, the reply is written
 * into replyBuffer once, as the last step of the call: one or more IRC
 * "NOTICE <replyTarget> :<senderName> -> ..." lines in CP932, joined by CR LF,
 * with no CR LF after the last line, followed by a NUL. Bytes after that NUL
 * are not touched. In every other case (no command, arguments refused, a reply
 * too long for the buffer, a name holding CR or LF, any internal failure)
 * replyBuffer keeps its previous contents byte for byte. Dice are drawn from a
 * generator seeded with the current time in whole seconds, so the same message
 * in the same second gets the same reply. Nothing is returned and no failure
 * escapes the call.
 */
ZVDICE_API void ZVdice(const char* senderName, const void* unused2, const void* unused3,
                       const void* unused4, const char* replyTarget, const char* messageText,
                       char* replyBuffer);

#ifdef __cplusplus
}
#endif

#endif /* ZVDICE_H */
