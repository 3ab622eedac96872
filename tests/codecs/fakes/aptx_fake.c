/* Stand-ins for the apt-X codec library, for the player's loader tests: each
 * entry point does nothing; FAKE_OMIT_<name> leaves one out. */
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

#ifndef FAKE_OMIT_aptxCreate
EXPORT int32_t aptxCreate(int32_t a, int32_t b, int32_t c, int32_t channels) {
    return (void)a, (void)b, (void)c, channels == 1 || channels == 2 ? channels : 0; /* handle = channels */
}
#endif
#ifndef FAKE_OMIT_aptxDelete
EXPORT int32_t aptxDelete(int32_t h) {
    return (void)h, 0;
}
#endif
#ifndef FAKE_OMIT_aptxEnc
EXPORT int32_t aptxEnc(int32_t h, int32_t frames, void* out, const void* in, int32_t f) {
    return (void)h, (void)out, (void)in, (void)f, frames;
}
#endif
#ifndef FAKE_OMIT_aptxDec
/* Writes frames x channels samples of silence. */
EXPORT int32_t aptxDec(int32_t h, int32_t frames, void* out, const void* in, int32_t f) {
    (void)in, (void)f;
    if (h != 1 && h != 2) return -1;
    if (out && frames > 0) memset(out, 0, (size_t)frames * 2u * (size_t)h);
    return frames;
}
#endif
#ifndef FAKE_OMIT_aptxAutoAux
EXPORT int32_t aptxAutoAux(int32_t h, int32_t m) {
    return (void)h, (void)m, 0;
}
#endif
