/* The apt-X codec library libaptx100.so: C entry points with 32-bit arguments
 * and results, bound by the player at run time by these names.
 *
 * apt-X packs 4 samples of one channel into one 16-bit codeword, so n bytes of
 * apt-X data are 4 x n bytes of 16-bit PCM. A stereo stream alternates the
 * codewords of the left and the right channel (LLRR, each little-endian); a
 * mono stream is a sequence of codewords of its one channel.
 *
 * aptxDec(h, frames, out, in, 0) reads frames x channels / 2 bytes and writes
 * exactly frames x channels 16-bit little-endian samples, channels
 * interleaved. The decoder's output lags its input by the codec's fixed delay
 * of 90 sample frames: the first call of a decoder begins with 90 frames of
 * silence and the stream then follows without a gap, so every call hands out
 * exactly what it was given. aptxEnc is the inverse (PCM in, apt-X out).
 * Frame counts are whole codewords: a count that is not a multiple of 4 is
 * taken down to one; the missing output samples are written as silence.
 *
 * Handles are positive 32-bit numbers from a table; 0 is never a handle.
 * Threads: any thread may call; calls on one handle are serialised by a lock
 * of that handle, so a handle should be used by one thread at a time.
 */
#ifndef QUELMO_CODECS_APTX_APTX100_H
#define QUELMO_CODECS_APTX_APTX100_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APTX_LIBRARY_NAME "libaptx100.so"

/* The codec's delay in sample frames (see above). */
#define APTX_DELAY_FRAMES 90

/* Results of aptxDelete, aptxEnc, aptxDec and aptxAutoAux below 0. */
enum { APTX_ERR_HANDLE = -1, APTX_ERR_ARGUMENT = -2 };

#if defined(__GNUC__)
#define APTX_EXPORT __attribute__((visibility("default")))
#else
#define APTX_EXPORT
#endif

/* bits: 4 (bits per sample; the only one supported); reserved1, reserved2:
 * passed as -1 and 0, not used; channels: 1 or 2. Returns a handle, or 0
 * when the arguments are not supported or no handle is free. */
APTX_EXPORT int32_t aptxCreate(int32_t bits, int32_t reserved1, int32_t reserved2, int32_t channels);
/* Returns 0, or APTX_ERR_HANDLE. */
APTX_EXPORT int32_t aptxDelete(int32_t handle);
/* Encodes frames x channels samples of `input` into frames x channels / 2
 * bytes of `output`; returns the frames encoded or an error below 0. */
APTX_EXPORT int32_t aptxEnc(int32_t handle, int32_t frames, void* output, const void* input, int32_t flags);
/* Decodes frames x channels / 2 bytes of `input` into frames x channels
 * samples of `output`; returns the frames written or an error below 0. */
APTX_EXPORT int32_t aptxDec(int32_t handle, int32_t frames, void* output, const void* input, int32_t flags);
/* Automatic auxiliary-data handling: nothing to do in this codec; returns 0
 * for a valid handle. */
APTX_EXPORT int32_t aptxAutoAux(int32_t handle, int32_t mode);

typedef int32_t (*aptxCreate_t)(int32_t, int32_t, int32_t, int32_t);
typedef int32_t (*aptxDelete_t)(int32_t);
typedef int32_t (*aptxEnc_t)(int32_t, int32_t, void*, const void*, int32_t);
typedef int32_t (*aptxDec_t)(int32_t, int32_t, void*, const void*, int32_t);
typedef int32_t (*aptxAutoAux_t)(int32_t, int32_t);

#ifdef __cplusplus
}
#endif

#endif /* QUELMO_CODECS_APTX_APTX100_H */
