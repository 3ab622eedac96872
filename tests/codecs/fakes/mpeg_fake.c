/* Stand-ins for the MPEG decoder library, for the loader's tests: every entry
 * point does nothing; FAKE_VERSION sets the reported version and
 * FAKE_OMIT_<name> leaves one entry point out. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

#ifndef FAKE_VERSION
/* Building this file with -DFAKE_VERSION=n gives a library that reports n instead of 25. */
#define FAKE_VERSION 25
#endif

EXPORT int32_t mpeg_Version(void) {
    return FAKE_VERSION;
}
/* Sets *code to 0 when a pointer is given and always returns 1; the notify callback and user value
   are ignored. */
EXPORT int32_t mpeg_Init(int32_t* code, void* notify, void* user) {
    (void)notify;
    (void)user;
    if (code) *code = 0;
    return 1;
}
/* Clears the caller's variable through the pointer and does nothing when the pointer is null. */
EXPORT void mpeg_Done(int32_t* handle) {
    if (handle) *handle = 0;
}
EXPORT void mpeg_SetDecryptCallback(int32_t h, void* cb, int32_t user) {
    (void)h, (void)cb, (void)user;
}
EXPORT void mpeg_SetDecryptMode(int32_t h, uint8_t mode) {
    (void)h, (void)mode;
}
#ifndef FAKE_OMIT_mpeg_Clear
/* Built with -DFAKE_OMIT_mpeg_Clear, the library lacks this export, so a dlsym lookup for it
   returns null. */
EXPORT void mpeg_Clear(int32_t h) {
    (void)h;
}
#endif
EXPORT int32_t mpeg_SetTrailingHeader(int32_t h, int32_t n) {
    return (void)h, (void)n, 0;
}
EXPORT int32_t mpeg_SetFileOffset(int32_t h, int32_t a, int32_t b) {
    return (void)h, (void)a, (void)b, 0;
}
EXPORT int32_t mpeg_SetExactPosition(int32_t h, int32_t b) {
    return (void)h, (void)b, 0;
}
EXPORT int32_t mpeg_SetFileName(int32_t h, const char* n) {
    return (void)h, (void)n, 6;
}
/* Writes an empty string when the buffer has room for at least the terminator, and always returns
   0. */
EXPORT int32_t mpeg_GetFileName(int32_t h, char* b, int32_t n) {
    (void)h;
    if (b && n > 0) b[0] = 0;
    return 0;
}
EXPORT int32_t mpeg_GetEmpty(int32_t h) {
    return (void)h, 1;
}
EXPORT int32_t mpeg_GetFileInfo(int32_t h, void* info) {
    (void)h;
    /* Zeroes 166 bytes of the caller's block and returns 7, so the caller's block must be at least
       that large. */
    if (info) memset(info, 0, 166);
    return 7;
}
EXPORT int32_t mpeg_SetChannelMode(int32_t h, int32_t m) {
    return (void)h, (void)m, 0;
}
EXPORT void mpeg_GetChannelMode(int32_t h, int32_t* m) {
    (void)h;
    /* Always reports channel mode 2 through the pointer, if one is given. */
    if (m) *m = 2;
}
EXPORT int32_t mpeg_SetPosition(int32_t h, int32_t f) {
    return (void)h, (void)f, 0;
}
EXPORT int32_t mpeg_GetPosition(int32_t h) {
    return (void)h, 0;
}
EXPORT int32_t mpeg_OpenFile(int32_t h) {
    return (void)h, 7;
}
EXPORT int32_t mpeg_CloseFile(int32_t h) {
    return (void)h, 0;
}
EXPORT int32_t mpeg_ResetFile(int32_t h) {
    return (void)h, 0;
}
EXPORT int32_t mpeg_ReadDataBytes(int32_t h, void* b, int32_t n) {
    return (void)h, (void)b, (void)n, 0;
}
EXPORT int32_t mpeg_ReadDataBytesEx(int32_t h, void* b, int32_t n, int32_t* f) {
    return (void)h, (void)b, (void)n, (void)f, 0;
}
EXPORT void mpeg_AbortReadData(int32_t h) {
    (void)h;
}
EXPORT int32_t mpeg_GetDone(int32_t h) {
    return (void)h, 0;
}
EXPORT int32_t mpeg_ScanFile(int32_t h, int32_t f, uint32_t u, void* p) {
    return (void)h, (void)f, (void)u, (void)p, 0;
}
EXPORT int32_t mpeg_ScanFileEx(int32_t h, uint32_t u, void* p) {
    return (void)h, (void)u, (void)p, 0;
}
EXPORT int32_t mpeg_EncryptFile(int32_t h, const char* d, uint32_t v, void* c, void* p) {
    return (void)h, (void)d, (void)v, (void)c, (void)p, 12;
}
EXPORT int32_t mpeg_ReadID3Tag(int32_t h, uint8_t* b) {
    return (void)h, (void)b, 0;
}
EXPORT int32_t mpeg_GetErrorText(int32_t code, char* b, int32_t n) {
    (void)code;
    /* A null buffer or one shorter than 5 bytes is left untouched and returns 1. Otherwise "fake"
       and its terminator are copied and 0 is returned. */
    if (!b || n < 5) return 1;
    memcpy(b, "fake", 5);
    return 0;
}
