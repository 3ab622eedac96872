// Our ACM layer: the PCM / G.711 driver, formats it refuses, suggestions and
// the header rules.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "engine/convert/mmacm.h"
#include "platform/acm.h"

namespace {

using namespace mm;
namespace acm = quelmo::platform;

// The block size and byte rate are derived from the other fields. For example, 16 bits and 2
// channels at 22050 give nBlockAlign 4 and nAvgBytesPerSec 88200. cbSize stays 0.
WAVEFORMATEX fmt(uint16_t tag, uint16_t bits, uint16_t ch, uint32_t rate) {
    WAVEFORMATEX w{};
    w.wFormatTag = tag;
    w.wBitsPerSample = bits;
    w.nChannels = ch;
    w.nSamplesPerSec = rate;
    w.nBlockAlign = static_cast<uint16_t>(ch * bits / 8);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    return w;
}
WAVEFORMATEX pcm(uint16_t bits, uint16_t ch, uint32_t rate) { return fmt(WAVE_FORMAT_PCM, bits, ch, rate); }

// Each value becomes two bytes, low byte first. Negative values keep their two's complement low 16
// bits, so -1 gives FF FF.
std::vector<uint8_t> le16(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int s : v) {
        out.push_back(static_cast<uint8_t>(s & 0xFF));
        out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    return out;
}

// An open stream with one prepared header over its own buffers.
struct Stream {
    HACMSTREAM h = nullptr;
    ACMSTREAMHEADER hdr{};
    std::vector<uint8_t> src, dst;

    // The header is prepared with the full buffer lengths. The destructor puts these lengths back
    // before unprepare because HeaderRules shows that unprepare refuses changed lengths.
    Stream(const WAVEFORMATEX& s, const WAVEFORMATEX& d, size_t src_room = 4096, size_t dst_room = 8192)
        : src(src_room), dst(dst_room) {
        EXPECT_EQ(acm::acm_stream_open(&h, nullptr, &s, &d, nullptr, 0, 0, 0), MMSYSERR_NOERROR);
        hdr.cbStruct = sizeof hdr;
        hdr.pbSrc = src.data();
        hdr.cbSrcLength = static_cast<uint32_t>(src.size());
        hdr.pbDst = dst.data();
        hdr.cbDstLength = static_cast<uint32_t>(dst.size());
        EXPECT_EQ(acm::acm_stream_prepare_header(h, &hdr, 0), MMSYSERR_NOERROR);
    }
    ~Stream() {
        hdr.cbSrcLength = static_cast<uint32_t>(src.size());
        hdr.cbDstLength = static_cast<uint32_t>(dst.size());
        EXPECT_EQ(acm::acm_stream_unprepare_header(h, &hdr, 0), MMSYSERR_NOERROR);
        EXPECT_EQ(acm::acm_stream_close(h, 0), MMSYSERR_NOERROR);
    }
    // Converts the bytes; returns the output.
    std::vector<uint8_t> convert(const std::vector<uint8_t>& in, uint32_t flags, uint32_t room = 0) {
        // in must not be larger than the source buffer, since only the header length is adjusted
        // here.
        std::memcpy(src.data(), in.data(), in.size());
        hdr.cbSrcLength = static_cast<uint32_t>(in.size());
        // A room of 0 means the whole destination buffer. A non-zero room limits the output so the
        // tests can check output-room rules.
        hdr.cbDstLength = room ? room : static_cast<uint32_t>(dst.size());
        EXPECT_EQ(acm::acm_stream_convert(h, &hdr, flags), MMSYSERR_NOERROR);
        EXPECT_TRUE(hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
        // Only the bytes the stream reports as used are returned.
        return {dst.begin(), dst.begin() + hdr.cbDstLengthUsed};
    }
};

// The version the layer reports is what lets the engine bind it: after the
// binding, a conversion asked through the engine's routine variables runs in
// this layer and gives its result.
TEST(AcmLayer, ItsVersionLetsTheEngineConvertThroughIt) {
    // Unbinding first makes acmBind bind again from scratch, so the routine variables checked next
    // come from this call.
    acmUnbind();
    acmBind();
    ASSERT_TRUE(acmAvailable());
    ASSERT_NE(mm::acmStreamOpen, nullptr);
    const WAVEFORMATEX s = pcm(16, 2, 22050), d = pcm(8, 1, 22050);
    HACMSTREAM h = nullptr;
    ASSERT_EQ(mm::acmStreamOpen(&h, nullptr, &s, &d, nullptr, 0, 0, 0), MMSYSERR_NOERROR);
    // The input is two stereo frames of 16-bit samples, 8 bytes in all, converted to 2 bytes of
    // 8-bit mono. Both channels hold 0x4000, so the mix is 0x4000. In unsigned 8-bit that is 0x80
    // plus the high byte 0x40. The output is prefilled with 0x55 so any byte left unwritten would
    // show.
    std::vector<uint8_t> in = le16({0x4000, 0x4000, -0x4000, -0x4000}), out(16, 0x55);
    ACMSTREAMHEADER hdr{};
    hdr.cbStruct = sizeof hdr;
    hdr.pbSrc = in.data();
    hdr.cbSrcLength = static_cast<uint32_t>(in.size());
    hdr.pbDst = out.data();
    hdr.cbDstLength = static_cast<uint32_t>(out.size());
    ASSERT_EQ(mm::acmStreamPrepareHeader(h, &hdr, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(mm::acmStreamConvert(h, &hdr, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(hdr.cbDstLengthUsed, 2u);
    EXPECT_EQ(out[0], 0x80 + 0x40);
    EXPECT_EQ(out[1], 0x80 - 0x40);
    EXPECT_EQ(mm::acmStreamUnprepareHeader(h, &hdr, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(mm::acmStreamClose(h, 0), MMSYSERR_NOERROR);
}

TEST(AcmLayer, G711KnownValues) {
    struct Case {
        uint8_t code;
        int16_t alaw, mulaw;
    };
    const Case cases[] = {{0xD5, 8, 716},       {0x55, -8, -716}, {0xAA, 32256, 5372},
                          {0x2A, -32256, -5372}, {0xFF, 848, 0},  {0x7F, -848, 0},
                          {0x80, 5504, 32124},  {0x00, -5504, -32124}, {0xFE, 880, 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(acm::alaw_to_linear(c.code), c.alaw) << std::hex << int(c.code);
        EXPECT_EQ(acm::mulaw_to_linear(c.code), c.mulaw) << std::hex << int(c.code);
    }
    EXPECT_EQ(acm::linear_to_alaw(0), 0xD5);
    EXPECT_EQ(acm::linear_to_alaw(32767), 0xAA);
    EXPECT_EQ(acm::linear_to_alaw(-32768), 0x2A);
    EXPECT_EQ(acm::linear_to_mulaw(0), 0xFF);
    EXPECT_EQ(acm::linear_to_mulaw(32767), 0x80);
    EXPECT_EQ(acm::linear_to_mulaw(-32768), 0x00);
    // Every code decodes to a value that encodes back to a code of that value.
    for (int c = 0; c < 256; ++c) {
        const int16_t a = acm::alaw_to_linear(static_cast<uint8_t>(c));
        EXPECT_EQ(acm::linear_to_alaw(a), c);
        const int16_t u = acm::mulaw_to_linear(static_cast<uint8_t>(c));
        EXPECT_EQ(acm::mulaw_to_linear(acm::linear_to_mulaw(u)), u);
    }
}

struct ConvertCase {
    const char* name;
    WAVEFORMATEX src, dst;
    std::vector<uint8_t> in, out;
};

// Each case converts in one call and must take the whole input. 16 to 8 keeps the high byte plus
// 128, so 256 gives 129. 8 to 16 shifts (v - 128) up by 8, so 255 gives 32512. Stereo to mono
// averages, so (100 + 300) / 2 = 200, and mono to stereo repeats each sample. In the last case
// 0xD5 decodes to 8 and re-encodes as mu-law 0xFE, which also decodes to 8.
TEST(AcmLayer, ConvertsWidthsChannelsAndG711) {
    const ConvertCase cases[] = {
        {"16 to 8", pcm(16, 1, 8000), pcm(8, 1, 8000), le16({0, 32767, -32768, 256}), {128, 255, 0, 129}},
        {"8 to 16", pcm(8, 1, 8000), pcm(16, 1, 8000), {128, 255, 0}, le16({0, 32512, -32768})},
        {"stereo to mono", pcm(16, 2, 8000), pcm(16, 1, 8000), le16({100, 300, -1, -3}), le16({200, -2})},
        {"mono to stereo", pcm(16, 1, 8000), pcm(16, 2, 8000), le16({5, -7}), le16({5, 5, -7, -7})},
        {"8 stereo to 16 mono", pcm(8, 2, 8000), pcm(16, 1, 8000), {128, 130}, le16({256})},
        {"16 to A-law", pcm(16, 1, 8000), fmt(WAVE_FORMAT_ALAW, 8, 1, 8000), le16({0, 32767}), {0xD5, 0xAA}},
        {"mu-law to 16", fmt(WAVE_FORMAT_MULAW, 8, 1, 8000), pcm(16, 1, 8000), {0x80, 0xFF}, le16({32124, 0})},
        {"A-law to mu-law", fmt(WAVE_FORMAT_ALAW, 8, 1, 8000), fmt(WAVE_FORMAT_MULAW, 8, 1, 8000), {0xD5}, {0xFE}},
    };
    for (const ConvertCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stream s(c.src, c.dst);
        EXPECT_EQ(s.convert(c.in, ACM_STREAMCONVERTF_BLOCKALIGN), c.out);
        EXPECT_EQ(s.hdr.cbSrcLengthUsed, c.in.size());
    }
}

// Doubling the rate puts interpolated midpoints between samples. With END, the final output
// repeats 300 because there is no next sample. Halving keeps every other sample.
TEST(AcmLayer, RateChangeInterpolatesAndDrainsAtEnd) {
    struct Case {
        uint32_t from, to;
        std::vector<uint8_t> in, out;
    };
    const Case cases[] = {
        {8000, 16000, le16({0, 100, 200, 300}), le16({0, 50, 100, 150, 200, 250, 300, 300})},
        {16000, 8000, le16({0, 10, 20, 30, 40, 50, 60, 70}), le16({0, 20, 40, 60})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        Stream s(pcm(16, 1, c.from), pcm(16, 1, c.to));
        EXPECT_EQ(s.convert(c.in, ACM_STREAMCONVERTF_END), c.out);
    }
}

// The stream keeps its rate position between calls: any split of the input
// gives the output of one call.
TEST(AcmLayer, RateChangeIsContinuousAcrossCallsAndBoundedBySize) {
    const uint32_t rates[][2] = {{11025, 22050}, {44100, 48000}, {48000, 44100}, {8000, 44100}, {22050, 8000}};
    // A fixed seed keeps the input and the chunk sizes the same on every run.
    std::mt19937 rng(7);
    std::vector<uint8_t> input;
    for (int i = 0; i < 600; ++i) {
        const auto v = le16({static_cast<int>(rng() % 20000) - 10000});
        input.insert(input.end(), v.begin(), v.end());
    }
    for (const auto& r : rates) {
        SCOPED_TRACE(r[1]);
        const WAVEFORMATEX a = pcm(16, 1, r[0]), b = pcm(16, 1, r[1]);
        Stream whole(a, b, 4096, 32768);
        const std::vector<uint8_t> expected = whole.convert(input, ACM_STREAMCONVERTF_END);

        Stream parts(a, b, 4096, 32768);
        std::vector<uint8_t> got;
        size_t at = 0;
        while (at < input.size()) {
            // Chunks are 2 to 80 bytes, always even, so no 16-bit sample is split between calls.
            const size_t n = std::min<size_t>(input.size() - at, 2 * (1 + rng() % 40));
            std::vector<uint8_t> chunk(input.begin() + at, input.begin() + at + n);
            at += n;
            const bool last = at == input.size();
            uint32_t bound = 0;
            // With SOURCE, the size query gives a destination size for n source bytes, and it is
            // used as the output room for this chunk.
            ASSERT_EQ(acm::acm_stream_size(parts.h, static_cast<uint32_t>(n), &bound, ACM_STREAMSIZEF_SOURCE),
                      MMSYSERR_NOERROR);
            // An output buffer of the size the stream names always takes the whole chunk.
            const auto out = parts.convert(chunk, last ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN,
                                           bound);
            ASSERT_EQ(parts.hdr.cbSrcLengthUsed, n);
            got.insert(got.end(), out.begin(), out.end());
        }
        EXPECT_EQ(got, expected);
        // The total number of output samples must be within one of 600 times the rate ratio, for
        // example about 1200 for 11025 to 22050.
        EXPECT_NEAR(static_cast<double>(expected.size() / 2), 600.0 * r[1] / r[0], 1.0);
    }
}

// A 16-bit stereo frame is 4 bytes, so the 10 input bytes are 2.5 frames. BLOCKALIGN takes 8 bytes
// and leaves the half frame.
TEST(AcmLayer, PartialFramesAndOutputRoom) {
    Stream s(pcm(16, 2, 8000), pcm(16, 2, 8000));
    const auto in = le16({1, 2, 3, 4, 5});  // two whole frames and half of one
    EXPECT_EQ(s.convert(in, ACM_STREAMCONVERTF_BLOCKALIGN).size(), 8u);
    EXPECT_EQ(s.hdr.cbSrcLengthUsed, 8u);
    // Room for one frame only: one frame of source is taken.
    EXPECT_EQ(s.convert(in, 0, 6), le16({1, 2}));
    EXPECT_EQ(s.hdr.cbSrcLengthUsed, 4u);
    // END takes the partial frame too (it carries no whole sample).
    EXPECT_EQ(s.convert(in, ACM_STREAMCONVERTF_END).size(), 8u);
    EXPECT_EQ(s.hdr.cbSrcLengthUsed, 10u);
}

// The second convert moves the rate position on. START resets it, so the first input gives the
// first output again.
TEST(AcmLayer, StartResetsTheRatePosition) {
    Stream s(pcm(16, 1, 8000), pcm(16, 1, 16000));
    const auto in = le16({0, 100});
    const auto first = s.convert(in, ACM_STREAMCONVERTF_BLOCKALIGN);
    s.convert(le16({7, 9, 11}), ACM_STREAMCONVERTF_BLOCKALIGN);
    EXPECT_EQ(s.convert(in, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_BLOCKALIGN), first);
}

// Every listed format is refused both as source and as destination, and by suggest. The IMA ADPCM
// entry here has cbSize 0 and block align 0, which ImaAdpcmDriverRules also refuses. The last two
// entries have a block align other than channels times bits over 8.
TEST(AcmLayer, EverythingElseIsNotPossible) {
    WAVEFORMATEX bad_align = pcm(16, 2, 44100);
    bad_align.nBlockAlign = 2;
    WAVEFORMATEX zero_align = pcm(16, 1, 44100);
    zero_align.nBlockAlign = 0;
    const WAVEFORMATEX cases[] = {
        fmt(WAVE_FORMAT_IMA_ADPCM, 4, 1, 22050), fmt(WAVE_FORMAT_ADPCM, 4, 2, 22050),
        fmt(WAVE_FORMAT_EXTENSIBLE, 16, 2, 44100), fmt(WAVE_FORMAT_IEEE_FLOAT, 32, 1, 44100),
        fmt(WAVE_FORMAT_MPEG, 0, 2, 44100), pcm(24, 2, 44100), pcm(16, 3, 44100), pcm(16, 1, 0),
        fmt(WAVE_FORMAT_ALAW, 16, 1, 8000), bad_align, zero_align};
    const WAVEFORMATEX good = pcm(16, 2, 44100);
    for (const WAVEFORMATEX& w : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << w.wFormatTag << " bits " << w.wBitsPerSample);
        EXPECT_EQ(acm::acm_stream_open(nullptr, nullptr, &w, &good, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
                  ACMERR_NOTPOSSIBLE);
        EXPECT_EQ(acm::acm_stream_open(nullptr, nullptr, &good, &w, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
                  ACMERR_NOTPOSSIBLE);
        WAVEFORMATEX out{};
        EXPECT_EQ(acm::acm_format_suggest(nullptr, &w, &out, sizeof out, 0), ACMERR_NOTPOSSIBLE);
    }
    // h starts non-null so the test can see that a failed open sets it to null. A non-zero
    // callback argument is not supported.
    HACMSTREAM h = reinterpret_cast<HACMSTREAM>(&h);
    EXPECT_EQ(acm::acm_stream_open(&h, nullptr, &good, &good, nullptr, 0x1234, 0, 0), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(h, nullptr);
    // Without QUERY a null handle pointer is an invalid parameter. With QUERY it is allowed, and
    // NONREALTIME is accepted alongside it.
    EXPECT_EQ(acm::acm_stream_open(nullptr, nullptr, &good, &good, nullptr, 0, 0, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acm::acm_stream_open(nullptr, nullptr, &good, &good, nullptr, 0, 0,
                                   ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_NONREALTIME),
              MMSYSERR_NOERROR);
}

// Fields named by flags are taken from the hint, and the rest follow the source. 8-bit A-law
// stereo suggests 16-bit PCM stereo at the same rate.
TEST(AcmLayer, SuggestTakesTheNamedFieldsAndWritesNoMoreThanAsked) {
    struct Case {
        const char* name;
        WAVEFORMATEX src, hint;
        uint32_t flags;
        WAVEFORMATEX want;
    };
    const Case cases[] = {
        {"A-law to PCM", fmt(WAVE_FORMAT_ALAW, 8, 2, 8000), WAVEFORMATEX{}, 0, pcm(16, 2, 8000)},
        {"PCM copy", pcm(8, 1, 11025), WAVEFORMATEX{}, 0, pcm(8, 1, 11025)},
        {"rate and channels", pcm(8, 1, 11025), pcm(0, 2, 22050),
         ACM_FORMATSUGGESTF_NCHANNELS | ACM_FORMATSUGGESTF_NSAMPLESPERSEC, pcm(8, 2, 22050)},
        {"bits", pcm(16, 2, 44100), pcm(8, 0, 0), ACM_FORMATSUGGESTF_WBITSPERSAMPLE, pcm(8, 2, 44100)},
        {"to mu-law", pcm(16, 1, 8000), fmt(WAVE_FORMAT_MULAW, 0, 0, 0), ACM_FORMATSUGGESTF_WFORMATTAG,
         fmt(WAVE_FORMAT_MULAW, 8, 1, 8000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hint is read from the output record, so out starts as a copy of it.
        WAVEFORMATEX out = c.hint;
        ASSERT_EQ(acm::acm_format_suggest(nullptr, &c.src, &out, sizeof out, c.flags), MMSYSERR_NOERROR);
        EXPECT_EQ(std::memcmp(&out, &c.want, sizeof out), 0);
    }
    uint8_t room[18];
    std::memset(room, 0xEE, sizeof room);
    const WAVEFORMATEX src = pcm(16, 1, 8000);
    // The size argument is 16, so bytes 16 and 17 of the buffer must keep their 0xEE fill.
    ASSERT_EQ(acm::acm_format_suggest(nullptr, &src, reinterpret_cast<WAVEFORMATEX*>(room), 16, 0),
              MMSYSERR_NOERROR);
    EXPECT_EQ(room[16], 0xEE);
    EXPECT_EQ(room[17], 0xEE);
    WAVEFORMATEX out{};
    const WAVEFORMATEX hint = pcm(16, 5, 8000);
    out = hint;
    // A named hint field the layer cannot meet, here 5 channels, is refused rather than replaced.
    EXPECT_EQ(acm::acm_format_suggest(nullptr, &src, &out, sizeof out, ACM_FORMATSUGGESTF_NCHANNELS),
              ACMERR_NOTPOSSIBLE);
}

TEST(AcmLayer, HeaderRules) {
    const WAVEFORMATEX w = pcm(16, 1, 8000);
    HACMSTREAM h = nullptr;
    ASSERT_EQ(acm::acm_stream_open(&h, nullptr, &w, &w, nullptr, 0, 0, 0), MMSYSERR_NOERROR);
    std::vector<uint8_t> src(64), dst(64);
    ACMSTREAMHEADER hdr{};
    hdr.cbStruct = sizeof hdr;
    hdr.pbSrc = src.data();
    hdr.cbSrcLength = 64;
    hdr.pbDst = dst.data();
    hdr.cbDstLength = 64;
    // Converting before prepare gives UNPREPARED. After prepare, a source length above the
    // prepared 64 is refused and a shorter one is accepted.
    EXPECT_EQ(acm::acm_stream_convert(h, &hdr, 0), ACMERR_UNPREPARED);
    ASSERT_EQ(acm::acm_stream_prepare_header(h, &hdr, 0), MMSYSERR_NOERROR);
    EXPECT_TRUE(hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);
    hdr.cbSrcLength = 65;
    EXPECT_EQ(acm::acm_stream_convert(h, &hdr, 0), MMSYSERR_INVALPARAM);
    hdr.cbSrcLength = 32;
    EXPECT_EQ(acm::acm_stream_convert(h, &hdr, 0), MMSYSERR_NOERROR);
    EXPECT_TRUE(hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
    // Unprepare wants the prepared lengths back.
    EXPECT_EQ(acm::acm_stream_unprepare_header(h, &hdr, 0), MMSYSERR_INVALPARAM);
    hdr.cbSrcLength = 64;
    EXPECT_EQ(acm::acm_stream_unprepare_header(h, &hdr, 0), MMSYSERR_NOERROR);
    EXPECT_FALSE(hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);
    uint32_t size = 0;
    EXPECT_EQ(acm::acm_stream_size(h, 100, &size, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    // For a stream from one format to the same format, the size query returns the input size
    // unchanged: 100 gives 100.
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(acm::acm_stream_close(h, 0), MMSYSERR_NOERROR);
    // Once closed, the handle is refused by both close and size.
    EXPECT_EQ(acm::acm_stream_close(h, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acm::acm_stream_size(h, 100, &size, ACM_STREAMSIZEF_SOURCE), MMSYSERR_INVALHANDLE);
}

}  // namespace

// ---- IMA ADPCM (tag 0x11) and extensible PCM --------------------------------

namespace {

// A format record followed by its extra bytes, as a file's "fmt " chunk holds it.
struct FormatWithExtra {
    WAVEFORMATEX w{};
    uint8_t extra[32]{};
    const WAVEFORMATEX* get() const { return &w; }
};
// The extra bytes must follow the record with no padding, because the layer reads cbSize bytes
// directly after it.
static_assert(offsetof(FormatWithExtra, extra) == sizeof(WAVEFORMATEX));

// The samples per block are stored in the first two extra bytes, low byte first. cbSize defaults
// to 2 to cover just those bytes.
FormatWithExtra ima(uint16_t ch, uint32_t rate, uint16_t align, uint16_t spb, uint16_t cb = 2,
                    uint16_t bits = 4) {
    FormatWithExtra f;
    f.w = fmt(WAVE_FORMAT_IMA_ADPCM, bits, ch, rate);
    f.w.nBlockAlign = align;
    f.w.cbSize = cb;
    f.extra[0] = static_cast<uint8_t>(spb & 0xFF);
    f.extra[1] = static_cast<uint8_t>(spb >> 8);
    return f;
}

// The valid bits go in extra[0..1] and the subtype value in extra[6..9], followed by the fixed
// tail bytes. The default cbSize of 22 covers all of them.
FormatWithExtra extensible(uint16_t bits, uint16_t ch, uint32_t rate, uint16_t valid, uint16_t cb = 22,
                           uint32_t subtype = 1) {
    FormatWithExtra f;
    f.w = fmt(WAVE_FORMAT_EXTENSIBLE, bits, ch, rate);
    f.w.cbSize = cb;
    f.extra[0] = static_cast<uint8_t>(valid & 0xFF);
    f.extra[1] = static_cast<uint8_t>(valid >> 8);
    f.extra[2] = 3;  // channel mask: front left and right
    const uint8_t guid_tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // The default subtype is 1. The refused list passes 3 instead.
    std::memcpy(&f.extra[6], &subtype, 4);
    std::memcpy(&f.extra[10], guid_tail, sizeof guid_tail);
    return f;
}

// QUERY only checks whether the pair could be opened and creates no stream.
bool can_open(const WAVEFORMATEX* s, const WAVEFORMATEX* d) {
    return acm::acm_stream_open(nullptr, nullptr, s, d, nullptr, 0, 0, ACM_STREAMOPENF_QUERY) ==
           MMSYSERR_NOERROR;
}

}  // namespace

// A mono 256-byte block has 4 header bytes and 252 data bytes, so it holds 504 + 1 = 505 samples
// at most. In stereo, 512 bytes hold 505 frames in the same way. After the 8 header bytes, the
// data must be whole 8-byte groups, so 260 - 8 = 252 is refused. The destination must be 16-bit
// PCM with the source's channels and rate.
TEST(AcmLayer, ImaAdpcmDriverRules) {
    struct Case {
        const char* name;
        FormatWithExtra src;
        WAVEFORMATEX dst;
        bool possible;
    };
    const Case cases[] = {
        {"mono 256/505", ima(1, 22050, 256, 505), pcm(16, 1, 22050), true},
        {"stereo 512/505", ima(2, 44100, 512, 505), pcm(16, 2, 44100), true},
        {"fewest samples per block", ima(1, 8000, 256, 2), pcm(16, 1, 8000), true},
        {"smallest block", ima(2, 8000, 16, 3), pcm(16, 2, 8000), true},
        {"one sample per block", ima(1, 8000, 256, 1), pcm(16, 1, 8000), false},
        {"more samples than the block holds", ima(1, 8000, 256, 506), pcm(16, 1, 8000), false},
        {"block of headers only", ima(1, 8000, 4, 2), pcm(16, 1, 8000), false},
        {"block not whole groups", ima(2, 8000, 260, 500), pcm(16, 2, 8000), false},
        {"block align 0", ima(1, 8000, 0, 505), pcm(16, 1, 8000), false},
        {"cbSize 0", ima(1, 8000, 256, 505, 0), pcm(16, 1, 8000), false},
        {"3 bits", ima(1, 8000, 256, 505, 2, 3), pcm(16, 1, 8000), false},
        {"3 channels", ima(3, 8000, 384, 505), pcm(16, 3, 8000), false},
        {"to 8 bits", ima(1, 8000, 256, 505), pcm(8, 1, 8000), false},
        {"to stereo", ima(1, 8000, 256, 505), pcm(16, 2, 8000), false},
        {"to another rate", ima(1, 8000, 256, 505), pcm(16, 1, 11025), false},
        {"to A-law", ima(1, 8000, 256, 505), fmt(WAVE_FORMAT_ALAW, 8, 1, 8000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(can_open(c.src.get(), &c.dst), c.possible);
    }
    // Decode only.
    const FormatWithExtra src = ima(1, 8000, 256, 505);
    const WAVEFORMATEX p = pcm(16, 1, 8000);
    // IMA ADPCM works for decoding only: PCM to IMA and IMA to IMA are both refused.
    EXPECT_FALSE(can_open(&p, src.get()));
    EXPECT_FALSE(can_open(src.get(), src.get()));
}

// Suggest gives only 16-bit PCM with the source's channels and rate. Any hint field that asks for
// something else is refused.
TEST(AcmLayer, ImaAdpcmSuggestsOnly16BitPcmAtItsOwnLayout) {
    const FormatWithExtra src = ima(2, 22050, 512, 505);
    WAVEFORMATEX out{};
    out.wFormatTag = WAVE_FORMAT_PCM;
    ASSERT_EQ(acm::acm_format_suggest(nullptr, src.get(), &out, sizeof out, ACM_FORMATSUGGESTF_WFORMATTAG),
              MMSYSERR_NOERROR);
    const WAVEFORMATEX want = pcm(16, 2, 22050);
    EXPECT_EQ(std::memcmp(&out, &want, sizeof out), 0);
    const struct {
        WAVEFORMATEX hint;
        uint32_t flags;
    } refused[] = {
        {pcm(16, 1, 22050), ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS},
        {pcm(16, 2, 44100), ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NSAMPLESPERSEC},
        {pcm(8, 2, 22050), ACM_FORMATSUGGESTF_WBITSPERSAMPLE},
        {fmt(WAVE_FORMAT_MULAW, 8, 2, 22050), ACM_FORMATSUGGESTF_WFORMATTAG},
    };
    for (const auto& r : refused) {
        WAVEFORMATEX o = r.hint;
        EXPECT_EQ(acm::acm_format_suggest(nullptr, src.get(), &o, sizeof o, r.flags), ACMERR_NOTPOSSIBLE)
            << r.flags;
    }
}

// One hand-decoded block: header sample 1000 with the step index 100 (taken
// as 0), then the codes 7, 8, 0, 0, 0, 0, 0, 0. The first difference is the
// shift sum 0 + 7 + 3 + 1 = 11, where (2m+1)·step/8 would give 13.
TEST(AcmLayer, ImaAdpcmDecodesAHandBlock) {
    // An 8-byte mono block is 4 header bytes plus 4 data bytes, which give 8 codes. Together with
    // the header sample that makes 9 samples, matching the 9 per block.
    const FormatWithExtra src = ima(1, 8000, 8, 9);
    Stream s(*src.get(), pcm(16, 1, 8000));
    // The first two bytes hold the header sample 1000, low byte first, followed by the index byte
    // and a zero byte. 0x87 gives its low nibble 7 before its high nibble 8.
    const std::vector<uint8_t> block = {0xE8, 0x03, 100, 0, 0x87, 0x00, 0x00, 0x00};
    EXPECT_EQ(s.convert(block, ACM_STREAMCONVERTF_BLOCKALIGN),
              le16({1000, 1011, 1009, 1010, 1011, 1012, 1013, 1014, 1015}));
    // Clamped at the top; every code 7 raises the index by 8 up to 88.
    const std::vector<uint8_t> loud = {0xFF, 0x7F, 88, 0, 0x77, 0x77, 0x77, 0x77};
    // Starting at 32767 with positive codes only, every output sample stays clamped at 32767.
    EXPECT_EQ(s.convert(loud, ACM_STREAMCONVERTF_BLOCKALIGN),
              le16({32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767}));
}

TEST(AcmLayer, ImaAdpcmTakesWholeBlocksUnlessItEnds) {
    // Stereo blocks of 24 bytes: headers (8) and two groups (16), 17 frames.
    const FormatWithExtra src = ima(2, 8000, 24, 17);
    Stream s(*src.get(), pcm(16, 2, 8000));
    // The input is one whole 24-byte block followed by a cut block: 8 header bytes and 12 data
    // bytes.
    std::vector<uint8_t> in(24 + 8 + 12);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 11);
    // Offsets 2 and 6 are the index bytes of the two channel headers in the first block, and 26
    // and 30 are those in the second. The fill pattern would otherwise put arbitrary values there.
    in[2] = in[6] = in[26] = in[30] = 10;  // valid step indexes
    // BLOCKALIGN takes only the whole block: 17 frames of 4 bytes.
    EXPECT_EQ(s.convert(in, ACM_STREAMCONVERTF_BLOCKALIGN).size(), 17u * 4);
    EXPECT_EQ(s.hdr.cbSrcLengthUsed, 24u);
    // The cut block (headers and 12 bytes: one whole group of both channels
    // and half of the next) gives its header frame and 8 frames.
    const std::vector<uint8_t> tail(in.begin() + 24, in.end());
    const auto cut = s.convert(tail, ACM_STREAMCONVERTF_END);
    EXPECT_EQ(cut.size(), 9u * 4);
    EXPECT_EQ(s.hdr.cbSrcLengthUsed, tail.size());
    // Headers cut short: consumed, nothing out.
    EXPECT_TRUE(s.convert({1, 2, 3}, ACM_STREAMCONVERTF_END).empty());
    EXPECT_EQ(s.hdr.cbSrcLengthUsed, 3u);
    // Too little room for a block: nothing taken.
    EXPECT_TRUE(s.convert(in, ACM_STREAMCONVERTF_BLOCKALIGN, 17 * 4 - 1).empty());
    EXPECT_EQ(s.hdr.cbSrcLengthUsed, 0u);

    uint32_t size = 0;
    // 49 source bytes are two whole blocks plus a part, counted as three blocks of output: 3 × 68
    // = 204. Asked from the destination side, 203 bytes hold only two blocks' output, which is 48
    // source bytes.
    ASSERT_EQ(acm::acm_stream_size(s.h, 49, &size, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    EXPECT_EQ(size, 3u * 17 * 4);
    ASSERT_EQ(acm::acm_stream_size(s.h, 3 * 17 * 4 - 1, &size, ACM_STREAMSIZEF_DESTINATION),
              MMSYSERR_NOERROR);
    EXPECT_EQ(size, 2u * 24);
}

// Extensible PCM whose valid bits equal the container, with subtype 1 and at most two channels,
// must convert to the same bytes as plain PCM. Suggest then returns the plain record. The fixed
// seed makes the 400 random bytes repeatable, and 400 is a whole number of frames for every case.
TEST(AcmLayer, ExtensiblePlainPcmIsPcm) {
    std::mt19937 rng(3);
    std::vector<uint8_t> samples(400);
    for (uint8_t& b : samples) b = static_cast<uint8_t>(rng());
    struct Case {
        const char* name;
        FormatWithExtra ext;
        WAVEFORMATEX plain, target;
    };
    const Case cases[] = {
        {"16 stereo", extensible(16, 2, 44100, 16), pcm(16, 2, 44100), pcm(16, 2, 44100)},
        {"16 stereo to 8 mono", extensible(16, 2, 44100, 16), pcm(16, 2, 44100), pcm(8, 1, 44100)},
        {"8 mono to 16 at 22050", extensible(8, 1, 11025, 8), pcm(8, 1, 11025), pcm(16, 1, 22050)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream a(*c.ext.get(), c.target), b(c.plain, c.target);
        EXPECT_EQ(a.convert(samples, ACM_STREAMCONVERTF_END), b.convert(samples, ACM_STREAMCONVERTF_END));
        WAVEFORMATEX out{};
        ASSERT_EQ(acm::acm_format_suggest(nullptr, c.ext.get(), &out, sizeof out, 0), MMSYSERR_NOERROR);
        EXPECT_EQ(std::memcmp(&out, &c.plain, sizeof out), 0);
    }
    const FormatWithExtra refused[] = {
        extensible(16, 2, 44100, 16, 21),     // cbSize below the extensible tail
        extensible(16, 2, 44100, 12),         // fewer valid bits than the container
        extensible(16, 2, 44100, 16, 22, 3),  // IEEE float sub-format
        extensible(24, 2, 44100, 24),         // 24-bit container
        extensible(16, 4, 44100, 16),         // four channels
    };
    const WAVEFORMATEX good = pcm(16, 2, 44100);
    for (const FormatWithExtra& f : refused) {
        // Each refused record fails as source and as destination alike.
        EXPECT_FALSE(can_open(f.get(), &good));
        EXPECT_FALSE(can_open(&good, f.get()));
    }
}
