/*
 * Checks the ADPCM converter as a link in a pull chain. A Source serves stored bytes through
 * BufferLoad, a Rig wires it in as the converter's input and opens and starts it, and play pulls
 * buffers until the converter reports no more. Expected bytes come from the codec's one-shot
 * decoders or from sox, so chunked, looped, reset and threaded pulls are each compared with a
 * single whole decode. Format tests check the output format, GetCanConvert and whether Opened
 * throws. Lifecycle tests check repeated Stopped and Closed calls and setters that run during
 * loads.
 */
#include "engine/convert/mmadcvt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "engine/chain/mmglobalmem.h"
#include "engine/convert/mmadpcm.h"
#include "engine/files/mmwavefile.h"
#include "engine/pcm/mmpcmsup.h"
#include "tests/engine/convert/adpcm_oracle.h"

namespace mm {
namespace {

using adpcm_test::Bytes;
using adpcm_test::samples16;
using fixtures::TempDir;

// An input that serves bytes from memory in pieces of at most `piece` bytes
// and, when the buffer asks for loops, starts again with a loop mark as the
// wave file does.
class Source : public TMMDSPComponent {
  public:
    // The bytes served; pos is the read offset into them, advanced by each load and set back to 0
    // on a loop.
    Bytes data;
    size_t pos = 0;
    // Largest byte count one load may return; SIZE_MAX lets only the buffer length limit it, while
    // small values force the converter to carry partial blocks between loads.
    size_t piece = SIZE_MAX;
    int loads = 0;

    bool ExposesOutput() const override { return true; }
    void BufferLoad(TMMWaveHdr* h, bool& more) override {
        ++loads;
        // Takes the smallest of buffer room, piece and what remains, so with 5001 bytes, piece 7
        // and a 1000-byte buffer each load gives 7 bytes.
        const size_t n = std::min({size_t(h->WaveHdr.dwBufferLength), piece, data.size() - pos});
        if (n) std::memcpy(h->WaveHdr.lpData, data.data() + pos, n);
        pos += n;
        h->WaveHdr.dwBytesRecorded = uint32_t(n);
        if (pos < data.size()) {
            more = true;
        } else if (n && h->LoopRec.LoopFlag && (h->LoopRec.LoopCount == 0 || h->LoopRec.LoopsLeft-- > 0)) {
            pos = 0;
            // Marks the restart in the header so the converter can tell that the next bytes begin
            // the data again.
            h->LoopRec.LoopedMark = -1;
            more = true;
        }
    }
};

// Owns a wave header followed by its data area in one vector; hdr points at the start of that
// vector's storage, and lpData at WaveHdrDataOffset.
struct Buffer {
    std::vector<uint8_t> block;
    TMMWaveHdr* hdr;
    explicit Buffer(uint32_t size) : block(WaveHdrDataOffset + size) {
        hdr = reinterpret_cast<TMMWaveHdr*>(block.data());
        *hdr = TMMWaveHdr{};
        hdr->WaveHdr.lpData = WaveHdrData(hdr);
        hdr->WaveHdr.dwBufferLength = size;
    }
    bool load(TMMDSPComponent& c, int loops = 0) {
        bool more = false;
        hdr->WaveHdr.dwBytesRecorded = 0;
        // Rebuilds the loop record for every load and passes LoopsLeft back in, so the countdown
        // the Source performs lasts across loads; loops 0 leaves looping off.
        hdr->LoopRec = TMMLoopRec{loops ? -1 : 0, loops, hdr->LoopRec.LoopsLeft, 0};
        c.BufferLoad(hdr, more);
        return more;
    }
    // Returns only the bytes recorded by the last load, not the whole buffer length.
    Bytes data() const {
        return Bytes(block.begin() + WaveHdrDataOffset,
                     block.begin() + WaveHdrDataOffset + hdr->WaveHdr.dwBytesRecorded);
    }
};

// Loads until the converter says no more; every byte in order.
Bytes play(TMMDSPComponent& c, uint32_t size, int loops = 0, int max_loads = 100000) {
    Buffer b(size);
    // Seeds the loop countdown once; each later load keeps whatever value the source leaves in it.
    b.hdr->LoopRec.LoopsLeft = loops;
    Bytes all;
    bool more = true;
    // max_loads bounds a stream that never ends; reaching it leaves more true, and the check below
    // then fails.
    for (int i = 0; more && i < max_loads; ++i) {
        more = b.load(c, loops);
        const Bytes d = b.data();
        all.insert(all.end(), d.begin(), d.end());
    }
    EXPECT_FALSE(more) << "the stream did not end";
    return all;
}

// Builds a Microsoft ADPCM record: an 18-byte WAVEFORMATEX with 4 bits and cbSize 32, then samples
// per block, a pair count of 7 and the standard coefficient pairs; 32 is 2 + 2 + 7 × 4 bytes of
// extra data.
Bytes adpcm_record(uint16_t channels, uint32_t rate, uint16_t align, uint16_t spb) {
    Bytes b;
    fixtures::put16(b, WAVE_FORMAT_ADPCM);
    fixtures::put16(b, channels);
    fixtures::put32(b, rate);
    // Average byte rate with integer division, e.g. 11025 × 512 / 500 = 11289.
    fixtures::put32(b, rate * align / spb);
    fixtures::put16(b, align);
    fixtures::put16(b, 4);
    fixtures::put16(b, 32);
    fixtures::put16(b, spb);
    fixtures::put16(b, 7);
    for (const ADPCMCOEFSET& c : ADPCMStandardCoef) {
        fixtures::put16(b, uint16_t(c.iCoef1));
        fixtures::put16(b, uint16_t(c.iCoef2));
    }
    return b;
}

// Builds a bare 18-byte record with cbSize 0 for the PCM, IMA, DVI, float or MPEG tags; the
// average byte rate is rate × align.
Bytes plain_record(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint16_t align = 1) {
    Bytes b;
    fixtures::put16(b, tag);
    fixtures::put16(b, channels);
    fixtures::put32(b, rate);
    fixtures::put32(b, rate * align);
    fixtures::put16(b, align);
    fixtures::put16(b, bits);
    fixtures::put16(b, 0);
    return b;
}

// Views the record bytes as a format header; the bytes must outlive the pointer.
const WAVEFORMATEX* fmt(const Bytes& b) {
    return reinterpret_cast<const WAVEFORMATEX*>(b.data());
}

// A converter fed by a Source of the given format and data, opened and started.
struct Rig {
    ComponentPtr<Source> source = MakeComponent<Source>();
    ComponentPtr<TMMADPCMConverter> conv = MakeComponent<TMMADPCMConverter>();
    // Sets the bit length before attaching the input so the target format is built with it. start
    // false leaves the converter unopened, so a test can inspect the format or call Opened itself.
    Rig(const Bytes& record, const Bytes& data, TMMBits bits = TMMBits::b16Bit, bool start = true) {
        conv->SetBitLength(bits);
        source->data = data;
        source->SetPWaveFormat(fmt(record));
        conv->SetInput(source.get());
        if (start) {
            conv->Opened();
            conv->Started();
        }
    }
};

// Stereo Microsoft ADPCM blocks made by our encoder from a two-tone signal.
Bytes encoded(const Bytes& record, int frames) {
    // Frames interleave the channels, each channel a sine of its own frequency at amplitude 12000.
    // The encode bound sizes the output, and the returned count trims it.
    const WAVEFORMATEX* a = fmt(record);
    WAVEFORMATEX pcm{};
    pcmBuildWaveHeader(&pcm, 16, a->nChannels, int32_t(a->nSamplesPerSec));
    std::vector<int16_t> in;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < a->nChannels; ++c) in.push_back(int16_t(12000 * std::sin(f * (0.03 + 0.05 * c))));
    const Bytes src = adpcm_test::bytes16(in);
    Bytes out(size_t(adpcmEncodeBound(&pcm, a, int32_t(src.size()))));
    out.resize(size_t(adpcmEncode4Bit(&pcm, a, src.data(), out.data(), int32_t(src.size()))));
    return out;
}

Bytes decode_at_once(const Bytes& record, const Bytes& data, uint16_t bits = 16) {
    WAVEFORMATEX pcm{};
    pcmBuildWaveHeader(&pcm, bits, fmt(record)->nChannels, int32_t(fmt(record)->nSamplesPerSec));
    // Each code byte yields at most four output bytes at 16 bits, so eight per byte plus 64 leaves
    // room for any block layout.
    Bytes out(data.size() * 8 + 64);
    out.resize(size_t(adpcmDecode4Bit(fmt(record), &pcm, data.data(), out.data(), int32_t(data.size()),
                                      int32_t(out.size()))));
    return out;
}

Bytes dvi_at_once(const Bytes& data, int channels) {
    // Two 4-bit samples per byte, 16 bits each, make four output bytes per input byte.
    Bytes out(data.size() * 4);
    // A zeroed state starts the decoder as a fresh stream.
    TIMA_PARAMS p{};
    const int32_t n = channels == 1 ? WMDVITOPCM(data.data(), out.data(), int32_t(data.size()), p)
                                    : WSDVITOPCM(data.data(), out.data(), int32_t(data.size()), p);
    out.resize(size_t(n));
    return out;
}

Bytes random_bytes(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed;
    // A fixed-seed congruential sequence keeps the data repeatable; each byte is the top 8 bits of
    // the 32-bit state.
    for (auto& v : b) v = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    return b;
}

// ---- formats ----------------------------------------------------------------

TEST(ADPCMConverter, FormatTable) {
    struct Case {
        const char* name;
        Bytes record;
        TMMBits bits;
        bool enabled;
        bool converts;  // a PCM target
        bool can;       // GetCanConvert
        uint16_t out_bits, out_channels;
        uint32_t out_rate;
    };
    // Samples per block 1, which makes the record unconvertible.
    Bytes bad_spb = adpcm_record(1, 8000, 256, 1);
    // Where conversion is impossible or the converter is disabled, the expected output is the
    // input format echoed unchanged, e.g. 4 bits with the source's channels and rate.
    const Case cases[] = {
        {"PCM passes through", plain_record(1, 2, 44100, 16, 4), TMMBits::b16Bit, true, false, true, 16, 2,
         44100},
        {"MS ADPCM 16", adpcm_record(2, 11025, 512, 500), TMMBits::b16Bit, true, true, true, 16, 2, 11025},
        {"MS ADPCM 8", adpcm_record(1, 8000, 256, 500), TMMBits::b8Bit, true, true, true, 8, 1, 8000},
        {"MS ADPCM keeps 96000", adpcm_record(2, 96000, 4096, 4084), TMMBits::b16Bit, true, true, true, 16, 2,
         96000},
        {"MS ADPCM bad spb", bad_spb, TMMBits::b16Bit, true, false, false, 4, 1, 8000},
        {"IMA tag 3 at 4 bits", plain_record(3, 2, 22050, 4), TMMBits::b8Bit, true, true, true, 8, 2, 22050},
        {"float tag 3", plain_record(3, 2, 44100, 32, 8), TMMBits::b16Bit, true, false, false, 32, 2, 44100},
        {"DVI 0x33 mono", plain_record(0x33, 1, 8000, 4), TMMBits::b16Bit, true, true, true, 16, 1, 8000},
        {"DVI 0x206 stereo", plain_record(0x206, 2, 8000, 4), TMMBits::b16Bit, true, true, true, 16, 2, 8000},
        {"DVI three channels", plain_record(0x33, 3, 8000, 4), TMMBits::b16Bit, true, false, false, 4, 3,
         8000},
        {"MPEG layer 3", plain_record(0x55, 2, 44100, 0), TMMBits::b16Bit, true, false, false, 0, 2, 44100},
        {"disabled", adpcm_record(1, 8000, 256, 500), TMMBits::b16Bit, false, false, true, 4, 1, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built unstarted so that the result of Opened can be checked for each case.
        Rig rig(c.record, {}, c.bits, false);
        if (!c.enabled) {
            rig.conv->SetEnabled(false);
            // PrepareConversion after disabling rebuilds the output format, which then echoes the
            // input.
            rig.conv->PrepareConversion();
        }
        EXPECT_EQ(rig.conv->GetCanConvert(), c.can);
        const WAVEFORMATEX* out = rig.conv->GetPWaveFormat();
        ASSERT_NE(out, nullptr);
        // A conversion happened only when the output is PCM but the input was not, so PCM
        // pass-through counts as not converting.
        EXPECT_EQ(out->wFormatTag == WAVE_FORMAT_PCM && fmt(c.record)->wFormatTag != WAVE_FORMAT_PCM,
                  c.converts);
        EXPECT_EQ(out->wBitsPerSample, c.out_bits);
        EXPECT_EQ(out->nChannels, c.out_channels);
        EXPECT_EQ(out->nSamplesPerSec, c.out_rate);
        if (c.can) {
            EXPECT_NO_THROW(rig.conv->Opened());
            EXPECT_TRUE(rig.conv->IsOpen());
        } else {
            // Unconvertible input makes Opened throw and leaves the converter closed.
            EXPECT_THROW(rig.conv->Opened(), EMMADPCMError);
            EXPECT_FALSE(rig.conv->IsOpen());
        }
        rig.conv->Closed();
    }
}

TEST(ADPCMConverter, BitLengthChangesTheTarget) {
    Rig rig(adpcm_record(1, 8000, 256, 500), {}, TMMBits::b16Bit, false);
    EXPECT_EQ(rig.conv->GetPWaveFormat()->wBitsPerSample, 16);
    rig.conv->SetBitLength(TMMBits::b8Bit);
    EXPECT_EQ(rig.conv->GetPWaveFormat()->wBitsPerSample, 8);
    // An 8-bit mono frame is a single byte.
    EXPECT_EQ(rig.conv->GetPWaveFormat()->nBlockAlign, 1);
}

// ---- decoding in pieces -------------------------------------------------------

TEST(ADPCMConverter, PiecesAndBufferSizesChangeNoByte) {
    struct Case {
        const char* name;
        Bytes record;
        Bytes data;
        Bytes want;
    };
    // big has 8192-byte mono blocks of (8192 − 7) × 2 + 2 = 16372 samples, larger than the 1000-
    // and 4096-byte buffers.
    const Bytes ms = adpcm_record(2, 11025, 512, 500), big = adpcm_record(1, 8000, 8192, 16372);
    // 500 × 9 + 37 frames make nine full blocks and a 37-frame last block; big gets two full
    // blocks and 100 frames.
    const Bytes ms_data = encoded(ms, 500 * 9 + 37), big_data = encoded(big, 16372 * 2 + 100);
    const Bytes dvi = random_bytes(5001, 5);
    const Case cases[] = {
        {"MS ADPCM, short last block", ms, ms_data, decode_at_once(ms, ms_data)},
        {"MS ADPCM, 8192-byte blocks", big, big_data, decode_at_once(big, big_data)},
        {"DVI stereo, odd length", plain_record(0x33, 2, 8000, 4), dvi, dvi_at_once(dvi, 2)},
        {"DVI mono", plain_record(0x206, 1, 8000, 4), dvi, dvi_at_once(dvi, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.want.empty());
        // Pieces of 1 and 7 bytes split headers and codes across loads, so the converter must
        // carry partial blocks. Every piece and buffer size must give the same bytes.
        for (size_t piece : {size_t(1), size_t(7), size_t(1000), size_t(4096), SIZE_MAX}) {
            for (uint32_t buffer : {1000u, 4096u, 65536u}) {
                SCOPED_TRACE(testing::Message() << piece << " / " << buffer);
                // A fresh rig for each combination, so no state carries over between runs.
                Rig rig(c.record, c.data);
                rig.source->piece = piece;
                EXPECT_EQ(play(*rig.conv, buffer), c.want);
            }
        }
    }
}

TEST(ADPCMConverter, ImaFamilyHalvesToEightBits) {
    const Bytes dvi = random_bytes(3000, 9);
    for (uint16_t tag : {uint16_t(3), uint16_t(0x33), uint16_t(0x206)}) {
        SCOPED_TRACE(tag);
        Rig rig(plain_record(tag, 1, 8000, 4), dvi, TMMBits::b8Bit);
        Bytes want(dvi.size() * 4);
        TIMA_PARAMS p{};
        // Tag 3 uses the IMA decoder and the DVI tags use the DVI one. The 16-bit result is then
        // reduced in place to 8 bits, which the converter must match.
        want.resize(size_t(tag == 3 ? WMIMATOPCM(dvi.data(), want.data(), int32_t(dvi.size()), p)
                                    : WMDVITOPCM(dvi.data(), want.data(), int32_t(dvi.size()), p)));
        want.resize(pcmBitsPerSampleAlign(8, want.data(), 16, want.data(), uint32_t(want.size())));
        EXPECT_EQ(play(*rig.conv, 4096), want);
    }
}

// At the loop the short last block is the file's own, and a raw stream starts
// again from a clean state: two passes equal two separate decodes.
TEST(ADPCMConverter, LoopMarksChangeNoByteAndTheEndComesOnce) {
    struct Case {
        const char* name;
        Bytes record;
        Bytes data;
        Bytes once;
    };
    const Bytes ms = adpcm_record(1, 8000, 256, 500);
    // Five full 500-frame blocks and a 99-frame last block, so the loop falls right after a short
    // block.
    const Bytes ms_data = encoded(ms, 500 * 5 + 99);
    const Bytes dvi = random_bytes(3001, 1);
    const Case cases[] = {
        {"MS ADPCM", ms, ms_data, decode_at_once(ms, ms_data)},
        {"DVI stereo", plain_record(0x33, 2, 8000, 4), dvi, dvi_at_once(dvi, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 999-byte pieces make loads end off block boundaries; SIZE_MAX lets the buffer alone set
        // the load size.
        for (size_t piece : {size_t(999), SIZE_MAX}) {
            Rig rig(c.record, c.data);
            rig.source->piece = piece;
            Bytes want = c.once;
            want.insert(want.end(), c.once.begin(), c.once.end());
            // loops 1 gives two passes, so the output is the single decode twice.
            EXPECT_EQ(play(*rig.conv, 3000, 1), want);
            Buffer after(3000);
            // Once the end is reached, a further load reports no more and records nothing, so the
            // end is signalled once and does not restart.
            EXPECT_FALSE(after.load(*rig.conv));
            EXPECT_EQ(after.hdr->WaveHdr.dwBytesRecorded, 0u);
        }
    }
}

TEST(ADPCMConverter, ResetDropsWhatWasPendingOrCarried) {
    const Bytes rec = adpcm_record(1, 8000, 256, 500);
    const Bytes data = encoded(rec, 500 * 40);
    Rig rig(rec, data);
    rig.source->piece = 300;  // leaves a partial block carried
    // A 100-byte buffer ends the load with decoded samples still pending.
    Buffer b(100);
    ASSERT_TRUE(b.load(*rig.conv));
    // Reseting must drop both the pending output and the carried 300 − 256 = 44 bytes of the
    // second block.
    rig.conv->Reseting();
    // Restarts the source on the boundary of block 10 (256 × 10 bytes), so the expected output is
    // a fresh decode of the remainder alone.
    rig.source->pos = 256 * 10;
    const Bytes rest(data.begin() + 256 * 10, data.end());
    EXPECT_EQ(play(*rig.conv, 4096), decode_at_once(rec, rest));
}

// ---- the chain against sox ----------------------------------------------------

class ADPCMConverterSox : public ::testing::Test {
  protected:
    // Runs the sox check before each test in this fixture.
    void SetUp() override { REQUIRE_SOX(); }

    // Writes the two-tone fixture and has sox encode it as MS ADPCM, then returns the encoded
    // file's path; each call rewrites both files in the fixture's temporary directory.
    std::string sox_ms(int rate, int channels) {
        const std::string ref = dir_.file("ref.wav"), ms = dir_.file("ms.wav");
        adpcm_test::make_two_tone(ref, rate, channels);
        adpcm_test::run("sox -D " + adpcm_test::quoted(ref) + " -e ms-adpcm " + adpcm_test::quoted(ms) +
                        " 2>&1");
        return ms;
    }
    // Opens and starts the wave file before the converter and closes it after, so the converter
    // always has an open input; GetCanConvert is checked before anything is opened.
    static Bytes through_chain(const std::string& path, uint32_t buffer, TMMBits bits = TMMBits::b16Bit) {
        auto file = MakeComponent<TMMWaveFile>();
        auto conv = MakeComponent<TMMADPCMConverter>();
        conv->SetBitLength(bits);
        file->SetFileName(path);
        conv->SetInput(file.get());
        EXPECT_TRUE(conv->GetCanConvert());
        file->Opened();
        conv->Opened();
        file->Started();
        conv->Started();
        Bytes out = play(*conv, buffer);
        conv->Stopped();
        file->Stopped();
        conv->Closed();
        file->Closed();
        return out;
    }
    TempDir dir_;
};

TEST_F(ADPCMConverterSox, WaveFileThroughTheConverterEqualsSox) {
    struct Shape {
        int rate, channels;
    };
    for (Shape s : {Shape{8000, 1}, Shape{11025, 2}, Shape{44100, 2}}) {
        SCOPED_TRACE(s.rate);
        const std::string ms = sox_ms(s.rate, s.channels);
        const Bytes want = adpcm_test::sox_decode(ms);
        ASSERT_FALSE(want.empty());
        // Both buffer sizes must reproduce sox's decode byte for byte.
        for (uint32_t buffer : {1000u, 8192u}) EXPECT_EQ(through_chain(ms, buffer), want);
        Bytes want8;
        // Integer division truncates toward zero, so −300 becomes −1 + 128 = 127 and 300 becomes
        // 129.
        for (int16_t v : samples16(want)) want8.push_back(uint8_t(v / 256 + 128));
        EXPECT_EQ(through_chain(ms, 4096, TMMBits::b8Bit), want8);
    }
}

// Legal blocks larger than the 4096 bytes of a pull.
TEST_F(ADPCMConverterSox, LargeBlocksDecodeAsSox) {
    for (uint16_t align : {uint16_t(1536), uint16_t(8192)}) {
        SCOPED_TRACE(align);
        // A mono block holds two header samples plus two codes per remaining byte: align 1536
        // gives 3060 samples and 8192 gives 16372.
        const uint16_t spb = uint16_t((align - 7) * 2 + 2);
        const Bytes rec = adpcm_record(1, 8000, align, spb);
        const Bytes data = encoded(rec, spb * 5);
        // The encoder fills exactly five blocks, with no short block at the end.
        ASSERT_EQ(data.size(), size_t(align) * 5);
        const std::string path = dir_.file("large.wav");
        fixtures::write_file(path, fixtures::riff_image("WAVE", {{"fmt ", rec}, {"data", data}}));
        const Bytes want = adpcm_test::sox_decode(path);
        // Five blocks of 16-bit mono samples, two bytes each.
        ASSERT_EQ(want.size(), size_t(spb) * 5 * 2);
        EXPECT_EQ(through_chain(path, 4096), want);
    }
}

// sox takes a bad predictor as pair 0; we play the block as silence.
TEST_F(ADPCMConverterSox, BadPredictorBlockIsSilenceAndTheRestPlays) {
    const std::string ms = sox_ms(11025, 2);
    Bytes image = fixtures::read_file(ms);
    const auto parts = adpcm_test::wav_parts(image);
    const size_t align = fmt(parts.fmt)->nBlockAlign, spb = size_t(adpcmSamplesPerBlock(fmt(parts.fmt)));
    ASSERT_GT(parts.data.size(), 4 * align);
    // Overwrites the first byte of block 2, its first channel's predictor, with an index the
    // decoder does not accept.
    image[parts.data_offset + 2 * align] = 9;
    const std::string bad = dir_.file("bad.wav");
    fixtures::write_file(bad, image);
    const Bytes want = adpcm_test::sox_decode(bad), got = through_chain(bad, 4096);
    ASSERT_EQ(got.size(), want.size());
    // One block decodes to spb stereo frames of four bytes each.
    const size_t block_bytes = spb * 4;
    for (size_t b = 0; b * block_bytes < got.size(); ++b) {
        SCOPED_TRACE(b);
        const size_t from = b * block_bytes, to = std::min(got.size(), from + block_bytes);
        const Bytes g(got.begin() + long(from), got.begin() + long(to));
        // Only the damaged block may differ from sox: ours must be silence, and every block after
        // it must still match.
        if (b == 2) {
            EXPECT_EQ(g, Bytes(g.size(), 0));
        } else {
            EXPECT_EQ(g, Bytes(want.begin() + long(from), want.begin() + long(to)));
        }
    }
}

// ---- lifecycle ----------------------------------------------------------------

TEST(ADPCMConverter, PassThroughStopAndClose) {
    const Bytes pcm = random_bytes(3000, 4);
    // PCM input passes through unconverted, byte for byte.
    Rig rig(plain_record(1, 1, 8000, 16, 2), pcm);
    EXPECT_EQ(play(*rig.conv, 1024), pcm);
    // Stopped and Closed are each called twice; the second calls must do no harm, and the
    // converter must end closed.
    rig.conv->Stopped();
    rig.conv->Stopped();
    rig.conv->Closed();
    rig.conv->Closed();
    EXPECT_FALSE(rig.conv->IsOpen());
}

TEST(ADPCMConverter, DisabledConverterStaysClosedAndPassesThrough) {
    const Bytes data = random_bytes(1000, 8);
    Rig rig(adpcm_record(1, 8000, 256, 500), data, TMMBits::b16Bit, false);
    rig.conv->SetEnabled(false);
    rig.conv->PrepareConversion();
    rig.conv->Opened();
    rig.conv->Started();
    // Disabled, the output format stays the ADPCM input and the raw code bytes come out unchanged.
    EXPECT_EQ(rig.conv->GetPWaveFormat()->wFormatTag, WAVE_FORMAT_ADPCM);
    EXPECT_EQ(play(*rig.conv, 4096), data);
}

// Setters on one thread while another loads: the flags they change are read by
// the loads.
TEST(ADPCMConverter, SettersDuringLoads) {
    const Bytes rec = adpcm_record(2, 11025, 512, 500);
    Rig rig(rec, encoded(rec, 500 * 20));
    std::atomic<bool> setters_done{false};
    std::atomic<int> loads{0};
    // The loader restarts the converter before every load, because a format change made by the
    // setters stops it. It rewinds the source at its end so loads never run dry, and 200000 bounds
    // the loop.
    std::thread loader([&] {
        Buffer b(2048);
        while (!setters_done && loads < 200000) {
            rig.conv->Start();  // a setter's format change stops the converter
            b.load(*rig.conv);
            if (rig.source->pos >= rig.source->data.size()) rig.source->pos = 0;
            ++loads;
        }
    });
    while (loads == 0) std::this_thread::yield();
    // Enabled repeats every 3 rounds and bit length every 2, so all four combinations occur within
    // each run of six rounds.
    for (int i = 0; i < 300; ++i) {
        rig.conv->SetEnabled(i % 3 != 0);
        rig.conv->SetBitLength(i % 2 ? TMMBits::b8Bit : TMMBits::b16Bit);
        (void)rig.conv->GetCanConvert();
    }
    setters_done = true;
    loader.join();
    // Passing needs only that both threads finish and that more than one load ran.
    EXPECT_GT(loads, 1);
}

}  // namespace
}  // namespace mm
