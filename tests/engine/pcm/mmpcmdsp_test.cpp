// PCM volume, mixing, pitch and reverse: the known values, the overflow and
// partial-frame edges, and sox's vol, -m and reverse as oracles.
#include "engine/pcm/mmpcmdsp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/chain/mmglobalmem.h"
#include "engine/pcm/mmpcmsup.h"
#include "tests/support/sox_oracle.h"
#include "tests/support/wave_fixtures.h"

namespace mm {
namespace {

using fixtures::Bytes;

// Packs each value as two bytes, low byte first, keeping only its low 16 bits, so -1001 becomes
// 0x17, 0xFC.
Bytes le16(std::initializer_list<int> v) {
    Bytes out;
    for (int s : v) {
        out.push_back(static_cast<uint8_t>(s & 0xFF));
        out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    return out;
}

// Reads the bytes back as int16 in host byte order and drops a trailing odd byte, so comparing
// against le16 data assumes a little-endian host.
std::vector<int16_t> as16(const Bytes& b) {
    std::vector<int16_t> v(b.size() / 2);
    std::memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

// The header is zero-initialised before pcmBuildWaveHeader fills it, so the tests depend only on
// what the builder sets. The rate is always 44100.
WAVEFORMATEX pcm(uint16_t bits, uint16_t ch) {
    WAVEFORMATEX w{};
    pcmBuildWaveHeader(&w, bits, ch, 44100);
    return w;
}

// The cases fix the gain scale: 16384 leaves a sample as it is, 8192 halves it and a negative
// volume inverts it. 8-bit samples are unsigned around 128. So v8(255, 32768) doubles +127 to
// +254, which passes +127 and clips to 255. A byte of 128 stays 128 under any volume and sets no
// flag. -1001 at 8192 is -500.5, which comes out as -501.
TEST(PcmDsp, SampleRoutines) {
    struct Case {
        const char* name;
        int (*run)();
        int want;
        bool flag;
    };
    const Case cases[] = {
        {"v8(255, 32768)", [] { return int(pcmSampleVolume8(255, 32768)); }, 255, true},
        {"v8(0, 32768)", [] { return int(pcmSampleVolume8(0, 32768)); }, 0, true},
        {"v8(128, 99999)", [] { return int(pcmSampleVolume8(128, 99999)); }, 128, false},
        {"v8(255, 1<<25)", [] { return int(pcmSampleVolume8(255, 1 << 25)); }, 255, true},
        {"v8(0, 1<<25)", [] { return int(pcmSampleVolume8(0, 1 << 25)); }, 0, true},
        {"v16(-32768, 16384)", [] { return int(pcmSampleVolume16(-32768, 16384)); }, -32768, false},
        {"v16(16384, 32768)", [] { return int(pcmSampleVolume16(16384, 32768)); }, 32767, true},
        {"v16(32767, 65537)", [] { return int(pcmSampleVolume16(32767, 65537)); }, 32767, true},
        {"v16(-32768, 131072)", [] { return int(pcmSampleVolume16(-32768, 131072)); }, -32768, true},
        {"v16(-32768, -16384)", [] { return int(pcmSampleVolume16(-32768, -16384)); }, 32767, true},
        {"v16(1000, 8192)", [] { return int(pcmSampleVolume16(1000, 8192)); }, 500, false},
        {"v16(-1001, 8192)", [] { return int(pcmSampleVolume16(-1001, 8192)); }, -501, false},
        {"clip8(200)", [] { return int(pcmSampleClip8(200)); }, 127, true},
        {"clip8(-129)", [] { return int(pcmSampleClip8(-129)); }, -128, true},
        {"clip8(-128)", [] { return int(pcmSampleClip8(-128)); }, -128, false},
        {"clip16(40000)", [] { return pcmSampleClip16(40000); }, 32767, true},
        {"clip16(-32769)", [] { return pcmSampleClip16(-32769); }, -32768, true},
        {"clip16(32767)", [] { return pcmSampleClip16(32767); }, 32767, false},
    };
    // Only a clip sets the overflow flag, so it is cleared before each case; otherwise an earlier
    // clip would show up as this case's flag.
    for (const Case& c : cases) {
        ClearPcmOverflow();
        EXPECT_EQ(c.run(), c.want) << c.name;
        EXPECT_EQ(PcmOverflow(), c.flag) << c.name;
    }
}

TEST(PcmDsp, BlockVolume) {
    Bytes b = le16({1000, -1001});
    // The arguments are buffer, byte count and volume. At 16384 nothing changes, and the false
    // return means no sample clipped.
    EXPECT_FALSE(PCMVOLUME16M(b.data(), 4, 16384));
    EXPECT_EQ(b, le16({1000, -1001}));
    EXPECT_FALSE(PCMVOLUME16M(b.data(), 4, 8192));
    EXPECT_EQ(b, le16({500, -501}));

    // Stereo 8-bit takes the left volume for the first byte and the right for the second. 228 is
    // +100, doubled to +200 and clipped to 255. 28 is -100, and the right volume of 0 turns it
    // into 128. The clip makes the call return true.
    Bytes s8 = {228, 28};
    EXPECT_TRUE(PCMVOLUME8S(s8.data(), 2, 32768, 0));
    EXPECT_EQ(s8, (Bytes{255, 128}));

    // Above unity the products do not wrap: +12 dB and more clip to the
    // sample's own sign.
    Bytes loud = le16({32767, -32768, 9000, -9000});
    EXPECT_TRUE(PCMVOLUME16S(loud.data(), 8, 65537, 1 << 20));
    EXPECT_EQ(loud, le16({32767, -32768, 32767, -32768}));

    // A partial frame at the end is left alone; the dispatcher picks the form.
    Bytes part = le16({10, 20, 30});
    // Six bytes of 16-bit stereo are one whole 4-byte frame plus two bytes, so only 10 and 20 are
    // doubled.
    const WAVEFORMATEX st = pcm(16, 2);
    EXPECT_FALSE(pcmVolume(&st, part.data(), 6, 32768, 32768));
    EXPECT_EQ(part, le16({20, 40, 30}));
    // 138 and 118 are +10 and -10 around 128, so doubling gives 148 and 108.
    Bytes mono8 = {138, 118};
    const WAVEFORMATEX m8 = pcm(8, 1);
    pcmVolume(&m8, mono8.data(), 2, 32768, 0);  // mono takes the left volume
    EXPECT_EQ(mono8, (Bytes{148, 108}));
    WAVEFORMATEX alaw = m8;
    alaw.wFormatTag = WAVE_FORMAT_ALAW;
    // A non-PCM tag and a null format both return false and leave the bytes unchanged.
    EXPECT_FALSE(pcmVolume(&alaw, mono8.data(), 2, 0, 0));
    EXPECT_FALSE(pcmVolume(nullptr, mono8.data(), 2, 0, 0));
    EXPECT_EQ(mono8, (Bytes{148, 108}));
}

// Owns a pool from pcmAllocMixPool for one scope and frees it with GlobalFreeMem. Both volumes
// default to 16384, the unity gain shown in SampleRoutines. The constructor writes through p at
// once, so n must be a count the allocator accepts.
struct Pool {
    TMMMixPool* p;
    explicit Pool(int32_t n, int32_t left = 16384, int32_t right = 16384) : p(pcmAllocMixPool(n)) {
        p->LeftVolume = left;
        p->RightVolume = right;
    }
    ~Pool() { GlobalFreeMem(p); }
};

// In every call mix gets twice the bytes of out, and the last argument is the byte count of out.
TEST(PcmDsp, Mixing) {
    const WAVEFORMATEX st16 = pcm(16, 2), m16 = pcm(16, 1), st8 = pcm(8, 2), m8 = pcm(8, 1);
    {
        // At unity the left sum is 40000, which clips to 32767 and makes the call return true. The
        // right sum, -19900, fits.
        const Bytes a = le16({20000, -20000}), b = le16({20000, 100});
        Pool pool(2);
        pool.p->Buffers[0] = a.data();
        pool.p->Buffers[1] = b.data();
        Bytes out(4), mix(8);
        EXPECT_TRUE(pcmMixIt(&st16, out.data(), mix.data(), pool.p, 2, 4));
        EXPECT_EQ(out, le16({32767, -19900}));
    }
    {
        // With no sources the output becomes silence for its width, 128 for 8-bit and 0 for
        // 16-bit. The call returns false because nothing clipped.
        Bytes out(6, 0xEE), mix(12);
        Pool pool(0);
        EXPECT_FALSE(pcmMixIt(&m8, out.data(), mix.data(), pool.p, 0, 6));
        EXPECT_EQ(out, Bytes(6, 128));
        Bytes out16(6, 0xEE);
        EXPECT_FALSE(pcmMixIt(&m16, out16.data(), mix.data(), pool.p, 0, 6));
        EXPECT_EQ(out16, Bytes(6, 0));  // every byte, not only whole stereo frames
    }
    {
        // Three full-scale sources at twice the volume: 64-bit products.
        const Bytes a = le16({32767, -32768});
        Pool pool(3, 32768, 32768);
        for (int i = 0; i < 3; ++i) pool.p->Buffers[i] = a.data();
        Bytes out(4), mix(8);
        EXPECT_TRUE(pcmMixIt(&st16, out.data(), mix.data(), pool.p, 3, 4));
        EXPECT_EQ(out, le16({32767, -32768}));
    }
    {
        // 300 8-bit sources at 0: the sums do not wrap.
        const Bytes zero(2, 0);
        // Each source byte of 0 is -128 around 128, so 300 of them sum to -38400. That clips to
        // byte 0 and makes the call return true.
        Pool pool(300);
        for (int i = 0; i < 300; ++i) pool.p->Buffers[i] = zero.data();
        Bytes out(2), mix(4);
        EXPECT_TRUE(pcmMixIt(&st8, out.data(), mix.data(), pool.p, 300, 2));
        EXPECT_EQ(out, (Bytes{0, 0}));
    }
    {
        // Mono: every sample at the left volume, also the last of an odd count.
        const Bytes a = le16({100, 200, 300});
        // Left volume 32768 doubles each sample, and the right volume of 0 is never applied to
        // mono. The 8-bit bytes 138, 118 and 148 are +10, -10 and +20 around 128.
        Pool pool(1, 32768, 0);
        pool.p->Buffers[0] = a.data();
        Bytes out(6, 0xEE), mix(12);
        EXPECT_FALSE(pcmMixIt(&m16, out.data(), mix.data(), pool.p, 1, 6));
        EXPECT_EQ(out, le16({200, 400, 600}));
        const Bytes a8 = {138, 118, 148};
        pool.p->Buffers[0] = a8.data();
        Bytes out8(3), mix8(6);
        EXPECT_FALSE(pcmMixIt(&m8, out8.data(), mix8.data(), pool.p, 1, 3));
        EXPECT_EQ(out8, (Bytes{148, 108, 168}));
    }
    // A null format is refused with false.
    EXPECT_FALSE(pcmMixIt(nullptr, nullptr, nullptr, nullptr, 0, 4));
}

// A negative count gives nullptr. For each n, including 0, the first buffer pointer starts null,
// and GlobalMemSize must cover the header up to Buffers plus n + 1 pointers.
TEST(PcmDsp, MixPoolHoldsItsPointers) {
    EXPECT_EQ(pcmAllocMixPool(-1), nullptr);
    for (int32_t n : {0, 1, 7, 1000}) {
        Pool pool(n);
        EXPECT_EQ(pool.p->Buffers[0], nullptr);
        static const uint8_t byte = 0;
        for (int32_t i = 0; i <= n; ++i) pool.p->Buffers[i] = &byte;  // ASan: all n + 1 fit
        EXPECT_GE(GlobalMemSize(pool.p), offsetof(TMMMixPool, Buffers) + (size_t(n) + 1) * sizeof(void*));
    }
}

// The exact-size vectors let ASan see any read or write past a frame.
TEST(PcmDsp, PitchChange) {
    // The step is fixed point, with 65536 meaning one source frame per output frame. 32768 writes
    // each byte twice and 131072 skips every other byte. The call returns the bytes written and
    // updates left, room and frac through references; here all four source bytes are used.
    const WAVEFORMATEX m8 = pcm(8, 1), st16 = pcm(16, 2);
    struct Case {
        int32_t step;
        Bytes want;
    };
    const Case cases[] = {{32768, {10, 10, 20, 20, 30, 30, 40, 40}}, {131072, {10, 30}}};
    for (const Case& c : cases) {
        const Bytes src = {10, 20, 30, 40};
        Bytes dst(8, 0);
        int32_t left = 4, room = 8, frac = 0;
        const int32_t n = pcmPitchChange(&m8, src.data(), dst.data(), left, room, frac, c.step);
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + n), c.want);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(room, 8 - n);
    }
    {
        // A 6-byte 16-bit stereo source holds one frame.
        const Bytes src = le16({1, 2, 3});
        Bytes dst(16, 0);
        int32_t left = 6, room = 16, frac = 0;
        // One whole frame is copied, 4 is returned and 2 source bytes remain.
        EXPECT_EQ(pcmPitchChange(&st16, src.data(), dst.data(), left, room, frac, 65536), 4);
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 4), le16({1, 2}));
        EXPECT_EQ(left, 2);
        // What is left is less than a frame: nothing more, nothing changed.
        EXPECT_EQ(pcmPitchChange(&st16, src.data() + 4, dst.data(), left, room, frac, 65536), 0);
        EXPECT_EQ(left, 2);
    }
    {
        // 6 bytes of room take one 4-byte frame.
        const Bytes src = le16({1, 2, 3, 4, 5, 6});
        Bytes dst(6, 0xEE);
        int32_t left = 12, room = 6, frac = 0;
        // Room is used only in whole frames, so 2 bytes of it stay unused and dst[4] keeps its
        // fill.
        EXPECT_EQ(PCMPITCHCHANGE16S(src.data(), dst.data(), left, room, frac, 65536), 4);
        EXPECT_EQ(room, 2);
        EXPECT_EQ(dst[4], 0xEE);
    }
    // Zero and negative steps write nothing and return 0, with left, room and frac untouched.
    for (int32_t step : {0, -1, INT32_MIN}) {
        const Bytes src = {1, 2};
        Bytes dst(2, 0xEE);
        int32_t left = 2, room = 2, frac = 5;
        EXPECT_EQ(PCMPITCHCHANGE8M(src.data(), dst.data(), left, room, frac, step), 0) << step;
        EXPECT_EQ(left, 2);
        EXPECT_EQ(room, 2);
        EXPECT_EQ(frac, 5);
    }
    {
        // A huge step jumps past the end at once (no overflow in the fraction).
        const Bytes src = le16({7, 8, 9, 10});
        Bytes dst(8, 0);
        int32_t left = 8, room = 8, frac = 0xFFFF;
        // Starting from frac 0xFFFF, the first frame is written and the position then moves far
        // past the end, yet frac still ends within one 16-bit fraction.
        EXPECT_EQ(PCMPITCHCHANGE16M(src.data(), dst.data(), left, room, frac, 0x7FFF0000), 2);
        EXPECT_LT(left, 2);
        EXPECT_GE(frac, 0);
        EXPECT_LT(frac, 65536);
    }
    int32_t left = 4, room = 4, frac = 0;
    // A null format returns 0.
    EXPECT_EQ(pcmPitchChange(nullptr, nullptr, nullptr, left, room, frac, 65536), 0);
}

// Whole frames swap places while the samples inside a frame keep their order. A trailing
// part-frame, here the lone sample 7, stays at the end. For 8-bit mono each byte is a frame.
TEST(PcmDsp, ReverseKeepsAPartialTailFrame) {
    const WAVEFORMATEX st16 = pcm(16, 2), m8 = pcm(8, 1);
    Bytes b = le16({1, 2, 3, 4, 5, 6});
    pcmReverse(&st16, b.data(), 12);
    EXPECT_EQ(b, le16({5, 6, 3, 4, 1, 2}));
    Bytes tail = le16({1, 2, 3, 4, 5, 6, 7});
    pcmReverse(&st16, tail.data(), 14);
    EXPECT_EQ(tail, le16({5, 6, 3, 4, 1, 2, 7}));
    Bytes bytes = {1, 2, 3, 4, 5};
    pcmReverse(&m8, bytes.data(), 5);
    EXPECT_EQ(bytes, (Bytes{5, 4, 3, 2, 1}));
}

// The overflow flag belongs to each thread. The main thread's clip is invisible to t, and t's own
// clip sets t's flag without touching the main one. After ClearPcmOverflow, a clip in u leaves the
// main flag false.
TEST(PcmDsp, ClipFlagIsPerThread) {
    ClearPcmOverflow();
    std::atomic<bool> other_set{false}, other_saw_mine{true};
    pcmSampleClip16(1 << 20);
    std::thread t([&] {
        other_saw_mine = PcmOverflow();
        pcmSampleClip8(1000);
        other_set = PcmOverflow();
    });
    t.join();
    EXPECT_FALSE(other_saw_mine);
    EXPECT_TRUE(other_set);
    EXPECT_TRUE(PcmOverflow());
    ClearPcmOverflow();
    std::thread u([] { pcmSampleClip8(1000); });
    u.join();
    EXPECT_FALSE(PcmOverflow());
}

// ---- sox as oracle -------------------------------------------------------

class PcmDspSox : public testing::Test {
  protected:
    // Fills frames * 4 bytes with the low 16 bits of a seeded generator, so each seed gives the
    // same input on every run.
    Bytes random_stereo(uint32_t frames, uint32_t seed) {
        std::mt19937 rng(seed);
        Bytes b(frames * 4);
        for (size_t i = 0; i < b.size(); i += 2) {
            const int16_t s = static_cast<int16_t>(rng());
            std::memcpy(&b[i], &s, 2);
        }
        return b;
    }
    // Wraps the samples as a 16-bit stereo 44100 Hz WAV file in the fixture's temporary directory
    // and returns its path.
    std::string write(const std::string& name, const Bytes& samples) {
        const std::string path = dir_.file(name);
        fixtures::write_file(path, fixtures::pcm_wave(16, 2, 44100, samples));
        return path;
    }
    fixtures::TempDir dir_;
};

// A gain of n in sox's vol maps to 16384 * n here. Every product past the 16-bit range must clip
// to the value sox gives, and the negative gains must invert the same way.
TEST_F(PcmDspSox, IntegerVolumeEqualsSoxVol) {
    ASSERT_TRUE(fixtures::require_sox());
    const Bytes a = random_stereo(5000, 1);
    const std::string file = write("a.wav", a);
    for (int n : {2, 3, 5, -1, -2}) {
        SCOPED_TRACE(n);
        Bytes expected;
        // sox reads the file and writes raw signed 16-bit samples to standard output, which are
        // captured into expected.
        ASSERT_TRUE(fixtures::run_sox("'" + file + "' -t s16 - vol " + std::to_string(n), &expected));
        Bytes ours = a;
        const bool clipped =
            PCMVOLUME16S(ours.data(), static_cast<int32_t>(ours.size()), 16384 * n, 16384 * n);
        if (n == 5) {
            EXPECT_TRUE(clipped);  // 81920: beyond what 32-bit products hold
        }
        EXPECT_EQ(as16(ours), as16(expected));
    }
}

// The pool keeps its unity volumes, so the mix is the clipped sum of a and b, compared with sox
// mixing both files at volume 1.
TEST_F(PcmDspSox, UnityMixAndReverseEqualSox) {
    ASSERT_TRUE(fixtures::require_sox());
    const Bytes a = random_stereo(5000, 2), b = random_stereo(5000, 3);
    const std::string fa = write("a.wav", a), fb = write("b.wav", b);
    Bytes mixed;
    ASSERT_TRUE(fixtures::run_sox("-m -v 1 '" + fa + "' -v 1 '" + fb + "' -t s16 -", &mixed));
    Pool pool(2);
    pool.p->Buffers[0] = a.data();
    pool.p->Buffers[1] = b.data();
    Bytes out(a.size()), mix(2 * a.size());
    const WAVEFORMATEX st16 = pcm(16, 2);
    EXPECT_TRUE(pcmMixIt(&st16, out.data(), mix.data(), pool.p, 2, static_cast<int32_t>(a.size())));
    EXPECT_EQ(as16(out), as16(mixed));

    Bytes reversed;
    // The reversed output is compared byte for byte with the whole-frame reversal of the same
    // input.
    ASSERT_TRUE(fixtures::run_sox("'" + fa + "' -t s16 - reverse", &reversed));
    Bytes ours = a;
    pcmReverse(&st16, ours.data(), static_cast<int32_t>(ours.size()));
    EXPECT_EQ(ours, reversed);
}

}  // namespace
}  // namespace mm
