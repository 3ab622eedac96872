// The ACM converter components: how they choose their target, the G.711 and
// IMA ADPCM roads against sox (TMMWaveFile -> ADPCM converter, disabled ->
// converter -> sink), what piece
// sizes, loop marks and cut data do to the stream, failure, push and reset,
// and setters that run while another thread loads.
#include "engine/convert/mmacmcvt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/chain/mmdspinterface.h"
#include "engine/convert/mmadcvt.h"
#include "engine/files/mmwavefile.h"
#include "engine/pcm/mmpcmsup.h"
#include "tests/support/fake_acm.h"
#include "tests/support/sox_oracle.h"
#include "tests/support/wave_fixtures.h"

namespace mm {
namespace {

using fixtures::Bytes;
using fixtures::TempDir;
namespace acm = quelmo::platform;

// The program binds the ACM at start-up, before any component exists.
const bool kAcmBound = [] {
    acmBind();
    return true;
}();

WAVEFORMATEX pcm(uint16_t bits, uint16_t ch, uint32_t rate) {
    WAVEFORMATEX w{};
    pcmBuildWaveHeader(&w, bits, ch, static_cast<int32_t>(rate));
    return w;
}

WAVEFORMATEX g711(uint16_t tag, uint16_t ch, uint32_t rate) {
    WAVEFORMATEX w{tag, ch, rate, rate * ch, ch, 8, 0};
    return w;
}

// A format record with its extra bytes behind it.
struct Format {
    Bytes bytes;
    explicit Format(const WAVEFORMATEX& w, const Bytes& extra = {}) : bytes(sizeof w + extra.size()) {
        WAVEFORMATEX head = w;
        head.cbSize = static_cast<uint16_t>(extra.size());
        std::memcpy(bytes.data(), &head, sizeof head);
        std::copy(extra.begin(), extra.end(), bytes.begin() + sizeof head);
    }
    // A file's "fmt " body (18 bytes or more).
    static Format from_fmt_body(const Bytes& body) {
        Format f(WAVEFORMATEX{});
        f.bytes = body;
        return f;
    }
    WAVEFORMATEX* get() { return reinterpret_cast<WAVEFORMATEX*>(bytes.data()); }
};

Format ima_format(uint16_t ch, uint32_t rate) {
    const uint16_t align = ch == 1 ? 256 : 512;
    WAVEFORMATEX w{WAVE_FORMAT_IMA_ADPCM, ch, rate, rate * align / 505, align, 4, 0};
    return Format(w, {0xF9, 0x01});  // 505 samples per block
}

Format extensible_format(uint16_t bits, uint16_t ch, uint32_t rate) {
    TWaveFormatExtensible x{};
    pcmBuildWaveFormatExtensible(&x, bits, ch, rate, 3);
    Bytes all(sizeof x);
    std::memcpy(all.data(), &x, sizeof x);
    const Bytes tail(all.begin() + sizeof(WAVEFORMATEX), all.end());
    return Format(x.Format, tail);
}

// One chain buffer, loaded as the wave output loads it: nothing recorded,
// MoreBuffers cleared, the loop mark read and cleared afterwards.
struct Buffer {
    std::vector<uint8_t> block;
    TMMWaveHdr* hdr;
    explicit Buffer(uint32_t size) : block(WaveHdrDataOffset + size, 0xAB) {
        hdr = reinterpret_cast<TMMWaveHdr*>(block.data());
        *hdr = TMMWaveHdr{};
        hdr->WaveHdr.lpData = WaveHdrData(hdr);
        hdr->WaveHdr.dwBufferLength = size;
    }
    bool load(TMMDSPComponent& c, Bytes& into) {
        bool more = false;
        hdr->WaveHdr.dwBytesRecorded = 0;
        c.BufferLoad(hdr, more);
        const auto* p = reinterpret_cast<const uint8_t*>(hdr->WaveHdr.lpData);
        into.insert(into.end(), p, p + hdr->WaveHdr.dwBytesRecorded);
        hdr->LoopRec.LoopedMark = 0;
        return more;
    }
};

// Every byte the component gives until it says no more.
Bytes pull_all(TMMDSPComponent& c, uint32_t buffer_size = 4096) {
    Buffer b(buffer_size);
    Bytes out;
    for (int loads = 0; loads < 100000; ++loads)
        if (!b.load(c, out)) return out;
    ADD_FAILURE() << "the stream never ended";
    return out;
}

// The head of a test chain: serves its bytes in pieces of at most `piece`
// bytes and can set the loop mark on one load.
class ByteSource : public TMMDSPComponent {
  public:
    ByteSource(Format f, Bytes data, uint32_t piece = 0xFFFFFFFF, int mark_on_load = -1)
        : format_(std::move(f)), data_(std::move(data)), piece_(piece), mark_on_load_(mark_on_load) {
        SetPWaveFormat(format_.get());
    }
    bool ExposesOutput() const override { return true; }
    void BufferLoad(TMMWaveHdr* h, bool& more) override {
        const size_t n = std::min<size_t>({piece_, h->WaveHdr.dwBufferLength, data_.size() - at_});
        std::memcpy(h->WaveHdr.lpData, data_.data() + at_, n);
        h->WaveHdr.dwBytesRecorded = static_cast<uint32_t>(n);
        at_ += n;
        if (endless_ && at_ == data_.size()) at_ = 0;
        more = at_ < data_.size();
        if (loads_++ == mark_on_load_) h->LoopRec.LoopedMark = -1;
        if (on_load) on_load(loads_);
    }
    void set_endless() { endless_ = true; }
    // Called after each load with the number of loads so far.
    std::function<void(int)> on_load;
    size_t served() const { return at_; }

  private:
    Format format_;
    Bytes data_;
    size_t piece_;
    int mark_on_load_;
    int loads_ = 0;
    size_t at_ = 0;
    bool endless_ = false;
};

// Input -> [ADPCM converter, disabled ->] converter -> sink, opened and
// started the way the wave output spreads the notifications (head first).
// The audio-file component's chain has the ADPCM converter in front; for the
// formats it leaves to the ACM it is disabled and passes buffers through.
struct Chain {
    TMMDSPComponent* input;
    ComponentPtr<TMMADPCMConverter> adpcm;
    ComponentPtr<TMMPCMConverter> conv = MakeComponent<TMMPCMConverter>();
    ComponentPtr<TMMDSPInterface> sink = MakeComponent<TMMDSPInterface>();
    explicit Chain(TMMDSPComponent* in, bool with_adpcm = false) : input(in) {
        if (with_adpcm) {
            adpcm = MakeComponent<TMMADPCMConverter>();
            adpcm->SetEnabled(false);
            adpcm->SetInput(in);
            conv->SetInput(adpcm.get());
        } else {
            conv->SetInput(in);
        }
        sink->SetInput(conv.get());
    }
    void open_and_start() {
        input->Opened();
        if (adpcm) adpcm->Opened();
        conv->Opened();
        sink->Opened();
        input->Started();
        if (adpcm) adpcm->Started();
        conv->Started();
        sink->Started();
    }
    void close() {
        conv->Stopped();
        conv->Closed();
        if (adpcm) {
            adpcm->Stopped();
            adpcm->Closed();
        }
    }
};

bool same_format(const WAVEFORMATEX* a, const WAVEFORMATEX& b) {
    return a && a->wFormatTag == b.wFormatTag && a->nChannels == b.nChannels &&
           a->nSamplesPerSec == b.nSamplesPerSec && a->wBitsPerSample == b.wBitsPerSample &&
           a->nBlockAlign == b.nBlockAlign;
}

// ---- the target -------------------------------------------------------------

TEST(MMACMConverter, FormatTable) {
    struct Case {
        const char* name;
        Format input;
        bool enabled, autoconvert;
        TMMBits bits;
        TMMMode mode;
        int32_t rate;
        WAVEFORMATEX output;  // the converter's own format afterwards
        bool must;            // false: buffers pass through
        bool can;
    };
    const WAVEFORMATEX cd = pcm(16, 2, 44100);
    const Case cases[] = {
        {"PCM with AutoConvert", Format(cd), true, true, TMMBits::b8Bit, TMMMode::mMono, 11025, cd, false,
         true},
        {"disabled", Format(g711(WAVE_FORMAT_MULAW, 1, 8000)), false, true, TMMBits::b8Bit, TMMMode::mMono,
         11025, g711(WAVE_FORMAT_MULAW, 1, 8000), false, true},
        {"8/1/22050 target", Format(cd), true, false, TMMBits::b8Bit, TMMMode::mMono, 22050, pcm(8, 1, 22050),
         true, true},
        {"5000 becomes 8000", Format(cd), true, false, TMMBits::b16Bit, TMMMode::mStereo, 5000,
         pcm(16, 2, 8000), true, true},
        {"96000 becomes 88200", Format(cd), true, false, TMMBits::b16Bit, TMMMode::mStereo, 96000,
         pcm(16, 2, 88200), true, true},
        {"multichannel ignored", Format(cd), true, false, TMMBits::b16Bit, TMMMode::mMultiChannel, 22050,
         pcm(16, 1, 22050), true, true},
        {"mu-law", Format(g711(WAVE_FORMAT_MULAW, 1, 8000)), true, true, TMMBits::b8Bit, TMMMode::mMono,
         11025, pcm(16, 1, 8000), true, true},
        {"IMA ADPCM", ima_format(2, 22050), true, true, TMMBits::b8Bit, TMMMode::mMono, 11025,
         pcm(16, 2, 22050), true, true},
        {"IMA ADPCM to 8/1/11025", ima_format(2, 22050), true, false, TMMBits::b8Bit, TMMMode::mMono, 11025,
         pcm(8, 1, 11025), true, true},
        {"extensible PCM", extensible_format(16, 2, 44100), true, true, TMMBits::b8Bit, TMMMode::mMono, 11025,
         cd, true, true},
        {"MPEG layer 3: no target", Format(WAVEFORMATEX{WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16000, 1, 0, 0}),
         true, true, TMMBits::b8Bit, TMMMode::mMono, 11025,
         WAVEFORMATEX{WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16000, 1, 0, 0}, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Format input = k.input;
        auto conv = MakeComponent<TMMPCMConverter>();
        conv->SetEnabled(k.enabled);
        conv->SetAutoConvert(k.autoconvert);
        conv->SetBitLength(k.bits);
        conv->SetMode(k.mode);
        conv->SetSampleRate(k.rate);
        conv->ChangePWaveFormat(input.get());
        EXPECT_TRUE(same_format(conv->GetPWaveFormat(), k.output));
        EXPECT_EQ(conv->MustConvert(), k.must);
        EXPECT_EQ(conv->GetCanConvert(), k.can);
        EXPECT_NE(conv->GetMode(), TMMMode::mMultiChannel);
        EXPECT_GE(conv->GetSampleRate(), 8000);
        EXPECT_LE(conv->GetSampleRate(), 88200);
        if (!k.enabled) {
            EXPECT_EQ(conv->TargetFormat(), nullptr);
        }
    }
}

TEST(MMACMConverter, SetterWithoutATargetForANonPcmInputRaisesInvalidWaveFormat) {
    Format mp3(WAVEFORMATEX{WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16000, 1, 0, 0});
    auto conv = MakeComponent<TMMPCMConverter>();
    conv->ChangePWaveFormat(mp3.get());
    EXPECT_EQ(conv->TargetFormat(), nullptr);
    try {
        conv->SetSampleRate(22050);
        ADD_FAILURE() << "no exception";
    } catch (const EMMConverterError& e) {
        EXPECT_STREQ(e.what(), "Invalid WaveFormat");
    }
    // A non-PCM target is refused the same way.
    const WAVEFORMATEX alaw = g711(WAVE_FORMAT_ALAW, 1, 8000);
    EXPECT_THROW(conv->SetPWaveFormat(&alaw), EMMConverterError);
    // Enabled changes nothing until the conversion is prepared again.
    Format cd(pcm(16, 2, 44100));
    conv->ChangePWaveFormat(cd.get());
    conv->SetAutoConvert(false);
    ASSERT_TRUE(conv->MustConvert());
    conv->SetEnabled(false);
    EXPECT_TRUE(conv->MustConvert());
    conv->PrepareConversion();
    EXPECT_FALSE(conv->MustConvert());
    EXPECT_TRUE(same_format(conv->GetPWaveFormat(), pcm(16, 2, 44100)));
}

TEST(MMACMConverter, PassThroughLeavesBytesUntouchedAndStopsAndClosesWithoutARecord) {
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
    ByteSource src(Format(pcm(16, 2, 44100)), data, 1000);
    {
        Chain chain(&src);
        chain.open_and_start();
        EXPECT_FALSE(chain.conv->MustConvert());
        EXPECT_EQ(chain.conv->ConversionStages(), 0);
        EXPECT_EQ(pull_all(*chain.conv), data);
        // Stop and close with no conversion record, twice, then destroy.
        chain.conv->Stopped();
        chain.conv->Stopped();
        chain.conv->Closed();
        chain.conv->Closed();
        chain.conv->Opened();
        chain.conv->Started();
    }
}

// ---- the roads against sox --------------------------------------------------

struct Road {
    const char* encoding;  // sox's -e
    int rate, channels;
};

// The data chunk cut to whole blocks plus a tail, or left whole (-1).
struct Cut {
    int blocks, extra;
};

class SoxRoads : public testing::Test {
  protected:
    // sox's reference tone, encoded; returns the file's path.
    std::string encode(const Road& r) {
        const std::string ref = dir_.file("ref.wav");
        const std::string out = dir_.file(std::string(r.encoding) + ".wav");
        EXPECT_TRUE(fixtures::run_sox("-n -r " + std::to_string(r.rate) + " -c " +
                                      std::to_string(r.channels) + " -b 16 -e signed '" + ref +
                                      "' synth 0.5 sine 440 sine 1234 vol 0.9"));
        EXPECT_TRUE(fixtures::run_sox("'" + ref + "' -e " + r.encoding + " '" + out + "'"));
        return out;
    }
    // The same file with its data cut to `blocks` blocks of `align` bytes and
    // `extra` bytes more.
    std::string cut(const std::string& file, uint16_t align, const Cut& c) {
        const fixtures::WaveParts parts = fixtures::split_wave(fixtures::read_file(file));
        const size_t keep = std::min(parts.data.size(), size_t(c.blocks) * align + size_t(c.extra));
        const std::string out = dir_.file("cut.wav");
        fixtures::write_file(
            out, fixtures::join_wave(parts.fmt, Bytes(parts.data.begin(), parts.data.begin() + long(keep))));
        return out;
    }
    // TMMWaveFile -> TMMADPCMConverter (disabled) -> TMMPCMConverter
    // (AutoConvert) -> sink.
    Bytes through_chain(const std::string& file, uint32_t buffer_size = 4096, int* stages = nullptr) {
        auto wave = MakeComponent<TMMWaveFile>();
        wave->Wave()->SetFileName(file);
        Chain chain(wave.get(), true);
        EXPECT_TRUE(chain.conv->MustConvert());
        EXPECT_TRUE(chain.conv->GetCanConvert());
        EXPECT_TRUE(same_format(chain.sink->GetPWaveFormat(), *chain.conv->GetPWaveFormat()));
        chain.open_and_start();
        if (stages) *stages = chain.conv->ConversionStages();
        Bytes out = pull_all(*chain.conv, buffer_size);
        chain.close();
        return out;
    }
    TempDir dir_;
};

TEST_F(SoxRoads, G711DecodesAsSoxDoes) {
    ASSERT_TRUE(fixtures::require_sox());
    const Road roads[] = {{"a-law", 8000, 1}, {"u-law", 8000, 1}, {"a-law", 22050, 2}, {"u-law", 44100, 2}};
    for (const Road& r : roads) {
        SCOPED_TRACE(testing::Message() << r.encoding << " " << r.rate << "/" << r.channels);
        const std::string file = encode(r);
        const Bytes expected = fixtures::sox_decode_s16(file);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(through_chain(file), expected);
    }
}

// A cut data chunk: the wave file reader gives whole blocks only (the data's
// extent is cut to whole blocks), so through it the result is sox's decode
// of those blocks; a source that hands on the cut block too gets sox's decode
// of the whole cut chunk, cut block included.
TEST_F(SoxRoads, ImaAdpcmDecodesAsSoxDoesAlsoWithCutData) {
    ASSERT_TRUE(fixtures::require_sox());
    const Road roads[] = {{"ima-adpcm", 22050, 1}, {"ima-adpcm", 44100, 2}, {"ima-adpcm", 8000, 2}};
    const Cut cuts[] = {{-1, 0}, {2, 9}, {2, 24}, {2, 100}, {1, 60}};
    for (const Road& r : roads) {
        const std::string file = encode(r);
        const uint16_t align = r.channels == 1 ? 256 : 512;
        for (const Cut& c : cuts) {
            SCOPED_TRACE(testing::Message()
                         << r.rate << "/" << r.channels << " cut " << c.blocks << "+" << c.extra);
            const std::string f = c.blocks < 0 ? file : cut(file, align, c);
            const Bytes expected = fixtures::sox_decode_s16(f);
            const fixtures::WaveParts parts = fixtures::split_wave(fixtures::read_file(f));
            const size_t whole_blocks = parts.data.size() / align;
            const size_t whole_bytes = whole_blocks * 505 * 2 * r.channels;
            if (c.blocks < 0) {
                ASSERT_GT(expected.size(), 10000u);
            } else {
                ASSERT_GT(expected.size(), whole_bytes);
            }
            const Bytes from_reader(expected.begin(),
                                    expected.begin() + long(std::min(whole_bytes, expected.size())));
            EXPECT_EQ(through_chain(f), c.blocks < 0 ? expected : from_reader);
            EXPECT_EQ(through_chain(f, 1001), c.blocks < 0 ? expected : from_reader);

            ByteSource src(Format::from_fmt_body(parts.fmt), parts.data);
            Chain chain(&src);
            chain.open_and_start();
            EXPECT_EQ(pull_all(*chain.conv, 1001), expected);
        }
    }
}

// 0x11 to 8-bit mono 22050 takes two stages (the IMA driver decodes only to
// its own layout); the result equals our PCM stream run over sox's decode in
// one END call.
TEST_F(SoxRoads, TwoStageChainEqualsStageByStage) {
    ASSERT_TRUE(fixtures::require_sox());
    const std::string file = encode({"ima-adpcm", 44100, 2});
    Bytes decoded = fixtures::sox_decode_s16(file);
    ASSERT_FALSE(decoded.empty());

    const WAVEFORMATEX from = pcm(16, 2, 44100), to = pcm(8, 1, 22050);
    HACMSTREAM h = nullptr;
    ASSERT_EQ(acm::acm_stream_open(&h, nullptr, &from, &to, nullptr, 0, 0, 0), MMSYSERR_NOERROR);
    Bytes expected(decoded.size());
    ACMSTREAMHEADER hdr{};
    hdr.cbStruct = sizeof hdr;
    hdr.pbSrc = decoded.data();
    hdr.cbSrcLength = static_cast<uint32_t>(decoded.size());
    hdr.pbDst = expected.data();
    hdr.cbDstLength = static_cast<uint32_t>(expected.size());
    ASSERT_EQ(acm::acm_stream_prepare_header(h, &hdr, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(acm::acm_stream_convert(h, &hdr, ACM_STREAMCONVERTF_END), MMSYSERR_NOERROR);
    expected.resize(hdr.cbDstLengthUsed);
    acm::acm_stream_unprepare_header(h, &hdr, 0);
    acm::acm_stream_close(h, 0);

    auto wave = MakeComponent<TMMWaveFile>();
    wave->Wave()->SetFileName(file);
    Chain chain(wave.get(), true);
    chain.conv->SetAutoConvert(false);
    chain.conv->SetBitLength(TMMBits::b8Bit);
    chain.conv->SetMode(TMMMode::mMono);
    chain.conv->SetSampleRate(22050);
    ASSERT_TRUE(same_format(chain.sink->GetPWaveFormat(), to));
    chain.open_and_start();
    EXPECT_EQ(chain.conv->ConversionStages(), 2);
    EXPECT_EQ(pull_all(*chain.conv, 3000), expected);
}

// Pieces of any size and a loop mark in the middle change no byte, and the
// end (also in the middle of a block) comes once.
TEST_F(SoxRoads, PiecesAndLoopMarksChangeNoByteAndTheEndComesOnce) {
    ASSERT_TRUE(fixtures::require_sox());
    const std::string file = encode({"ima-adpcm", 22050, 2});
    const std::string cut_file = cut(file, 512, {5, 100});
    for (const std::string& f : {file, cut_file}) {
        const Bytes expected = fixtures::sox_decode_s16(f);
        const fixtures::WaveParts parts = fixtures::split_wave(fixtures::read_file(f));
        struct Case {
            const char* name;
            uint32_t piece;
            int mark_on_load;
            uint32_t buffer;
        };
        const Case cases[] = {{"8192-byte pieces", 8192, -1, 4096},
                              {"1000-byte pieces", 1000, -1, 4096},
                              {"100-byte pieces", 100, -1, 777},
                              {"loop mark", 1000, 3, 4096},
                              {"loop mark, small buffers", 700, 2, 500}};
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            ByteSource src(Format::from_fmt_body(parts.fmt), parts.data, k.piece, k.mark_on_load);
            Chain chain(&src);
            chain.open_and_start();
            Buffer b(k.buffer);
            Bytes out;
            int loads = 0;
            while (b.load(*chain.conv, out) && ++loads < 100000) {
            }
            EXPECT_EQ(out, expected);
            // Once ended, it stays ended: no byte comes twice.
            Bytes after;
            EXPECT_FALSE(b.load(*chain.conv, after));
            EXPECT_TRUE(after.empty());
        }
    }
}

// ---- failure, push, reset, threads -----------------------------------------

class ConverterWithFake : public testing::Test {
  protected:
    void TearDown() override { fixtures::restore_acm(); }
    fixtures::FakeAcm fake_;
};

TEST_F(ConverterWithFake, FailedConversionEndsTheStreamUntilPreparedAgain) {
    fixtures::install_fake_acm(fake_);
    Bytes data(40000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    ByteSource src(Format(pcm(16, 1, 8000)), data, 1000);
    Chain chain(&src);
    chain.conv->SetAutoConvert(false);
    chain.conv->SetBitLength(TMMBits::b8Bit);
    chain.conv->SetSampleRate(8000);
    chain.open_and_start();
    fake_.swallow_from_call = 0;  // every conversion takes its bytes and gives nothing
    Buffer b(4096);
    Bytes out;
    try {
        b.load(*chain.conv, out);
        ADD_FAILURE() << "no exception";
    } catch (const EMMConverterError& e) {
        EXPECT_STREQ(e.what(), "Unable to convert to destination format");
    }
    EXPECT_EQ(fake_.converts, 5);
    EXPECT_FALSE(chain.conv->GetCanConvert());
    // No compressed or unconverted byte goes on under the converted format.
    out.clear();
    EXPECT_FALSE(b.load(*chain.conv, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(src.served(), 5000u);

    fake_.swallow_from_call = -1;
    chain.conv->PrepareConversion();
    EXPECT_TRUE(chain.conv->GetCanConvert());
    // A new output format stops the link (the chain's rule); started again,
    // it converts.
    EXPECT_FALSE(chain.conv->IsConverterStarted());
    chain.conv->Started();
    EXPECT_TRUE(b.load(*chain.conv, out));
    EXPECT_EQ(out.size(), 4096u);
}

// Pieces that only park a partial block are not empty conversions.
TEST(MMACMConverter, ParkedPartialBlocksAreNotEmptyConversions) {
    Format f = ima_format(1, 8000);
    Bytes data(256 * 4, 0);
    ByteSource src(f, data, 50);  // 50-byte pieces: five of them before a block is whole
    Chain chain(&src);
    chain.open_and_start();
    EXPECT_EQ(pull_all(*chain.conv, 2020).size(), 4u * 505 * 2);
}

TEST(MMACMConverter, OpenRefusesAnImpossibleConversionAndABlockAboveTheWorkingSizeStillConverts) {
    // A block of 8196 bytes (more than the 8192 converted per step).
    WAVEFORMATEX w{WAVE_FORMAT_IMA_ADPCM, 1, 8000, 4000, 8196, 4, 0};
    const uint16_t spb = (8196 - 4) * 2 + 1;
    Format big(w, {static_cast<uint8_t>(spb & 0xFF), static_cast<uint8_t>(spb >> 8)});
    ByteSource src(big, Bytes(8196 * 2 + 100, 0x11));
    Chain chain(&src);
    chain.open_and_start();
    EXPECT_EQ(pull_all(*chain.conv).size(), (2u * spb + 1 + 96 / 4 * 8) * 2);

    // A target the ACM cannot reach: the output is the input, and the open
    // fails there.
    auto conv = MakeComponent<TMMACMConverter>();
    Format cd(pcm(16, 2, 44100));
    conv->ChangePWaveFormat(cd.get());
    WAVEFORMATEX far = pcm(16, 2, 44100);
    far.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
    conv->SetPWaveFormat(&far);
    EXPECT_TRUE(conv->MustConvert());
    EXPECT_FALSE(conv->GetCanConvert());
    EXPECT_TRUE(same_format(conv->GetPWaveFormat(), cd.get()[0]));
    EXPECT_THROW(conv->Opened(), EMMConverterError);
    EXPECT_FALSE(conv->IsConverterOpen());
}

TEST(MMACMConverter, PushGivesPiecesOfAtMostTheBufferSizeAndResetDropsCarriedBytes) {
    const Format f = ima_format(2, 22050);
    Bytes data(512 * 7 + 200);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 29 + 3);
    for (size_t b = 0; b < data.size(); b += 512) data[b + 2] = data[b + 6] = 20;  // step indexes

    // The pull road's bytes for the whole blocks.
    ByteSource whole(f, Bytes(data.begin(), data.begin() + 512 * 7));
    Chain pull(&whole);
    pull.open_and_start();
    const Bytes expected = pull_all(*pull.conv);

    Format input = f;
    auto conv = MakeComponent<TMMPCMConverter>();
    auto sink = MakeComponent<TMMDSPInterface>();
    conv->ChangePWaveFormat(input.get());
    conv->SetOutput(sink.get());
    Bytes pushed;
    uint32_t largest = 0;
    sink->OnBufferReady = [&](TObject*, TMMWaveHdr* h) {
        const auto* p = reinterpret_cast<const uint8_t*>(h->WaveHdr.lpData);
        pushed.insert(pushed.end(), p, p + h->WaveHdr.dwBytesRecorded);
        largest = std::max(largest, h->WaveHdr.dwBytesRecorded);
    };
    conv->SetBufferSize(1500);
    conv->Opened();
    conv->Started();
    auto push = [&](size_t from, size_t n) {
        Buffer b(static_cast<uint32_t>(n));
        std::memcpy(b.hdr->WaveHdr.lpData, data.data() + from, n);
        b.hdr->WaveHdr.dwBytesRecorded = static_cast<uint32_t>(n);
        conv->BufferReady(b.hdr);
    };
    // A partial block, then a reset: its bytes never come out.
    push(512 * 7, 200);
    EXPECT_TRUE(pushed.empty());
    conv->Reseting();
    for (size_t at = 0; at < 512 * 7; at += 1000) push(at, std::min<size_t>(1000, 512 * 7 - at));
    EXPECT_EQ(pushed, expected);
    EXPECT_LE(largest, static_cast<uint32_t>(conv->GetBufferSize()));
    EXPECT_GT(largest, 0u);
}

// A handler on the converter's own load or push path (the input's load
// handler, the output's push handler) that stops it, resets it, changes its
// input's format or closes it: nothing deadlocks, a stop ends the load, a
// reset comes when the load or push has returned, a changed format gives no
// bytes under the new one, and a close is refused with an error.
TEST(MMACMConverter, HandlersOnItsOwnPathNeitherDeadlockNorBreakTheConversion) {
    enum class Act { Stop, Reset, Format, Close };
    const struct {
        Act act;
        const char* name;
    } acts[] = {
        {Act::Stop, "Stop"}, {Act::Reset, "Reseting"}, {Act::Format, "input format"}, {Act::Close, "Close"}};
    Bytes data(64 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    for (const bool push : {false, true}) {
        for (const auto& a : acts) {
            SCOPED_TRACE(std::string(push ? "push, " : "load, ") + a.name);
            ByteSource src(Format(pcm(16, 2, 22050)), data, 3000);
            src.set_endless();
            Chain chain(&src);
            TMMPCMConverter& conv = *chain.conv;
            conv.SetAutoConvert(false);
            conv.SetBitLength(TMMBits::b8Bit);
            conv.SetMode(TMMMode::mStereo);
            conv.SetSampleRate(22050);
            conv.SetBufferSize(256);
            chain.open_and_start();
            ASSERT_GT(conv.ConversionStages(), 0);
            Format other(pcm(16, 1, 11025));
            bool refused = false;
            auto act = [&] {
                switch (a.act) {
                    case Act::Stop:
                        conv.Stopped();
                        break;
                    case Act::Reset:
                        conv.Reseting();
                        break;
                    case Act::Format:
                        conv.ChangePWaveFormat(other.get());
                        break;
                    case Act::Close:
                        try {
                            conv.Closed();
                        } catch (const EMMConverterError&) {
                            refused = true;
                        }
                        break;
                }
            };
            Bytes out;
            bool more = false;
            int acted = 0;
            // Run on a thread of its own, so that a deadlock fails the test.
            auto run = std::async(std::launch::async, [&] {
                if (push) {
                    chain.sink->OnBufferReady = [&](TObject*, TMMWaveHdr* h) {
                        if (++acted == 1) act();
                        const auto* p = reinterpret_cast<const uint8_t*>(h->WaveHdr.lpData);
                        out.insert(out.end(), p, p + h->WaveHdr.dwBytesRecorded);
                    };
                    Buffer b(8192);
                    std::memcpy(b.hdr->WaveHdr.lpData, data.data(), 8192);
                    b.hdr->WaveHdr.dwBytesRecorded = 8192;
                    conv.BufferReady(b.hdr);
                } else {
                    src.on_load = [&](int loads) {
                        if (loads == 2) {
                            ++acted;
                            act();
                        }
                    };
                    Buffer b(8192);
                    more = b.load(conv, out);
                }
            });
            if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << "deadlocked";
                std::_Exit(1);
            }
            run.get();
            EXPECT_GE(acted, 1);
            switch (a.act) {
                case Act::Stop:
                    EXPECT_FALSE(conv.IsConverterStarted());
                    EXPECT_FALSE(more);
                    if (push) {
                        EXPECT_EQ(out.size(), 256u);  // the piece being handed on, then nothing
                    }
                    break;
                case Act::Reset:
                    EXPECT_EQ(out.size(), push ? 4096u : 8192u);  // whole: the flush waited
                    break;
                case Act::Format:
                    EXPECT_TRUE(out.empty() || push);
                    if (!push) {
                        EXPECT_FALSE(more);
                    }
                    break;
                case Act::Close:
                    EXPECT_TRUE(refused);
                    EXPECT_TRUE(conv.IsConverterOpen());
                    break;
            }
            chain.sink->OnBufferReady = nullptr;
            src.on_load = nullptr;
            chain.close();
        }
    }
}

// Setters on this thread while another thread loads: the flags the load
// reads are safe (run under TSan), and a load never hands on unconverted
// bytes under the converted format.
TEST(MMACMConverter, SettersWhileAnotherThreadLoads) {
    Bytes data(64 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    ByteSource src(Format(pcm(16, 2, 22050)), data, 3000);
    src.set_endless();
    Chain chain(&src);
    chain.conv->SetAutoConvert(false);
    chain.conv->SetBitLength(TMMBits::b8Bit);
    chain.conv->SetMode(TMMMode::mStereo);
    chain.conv->SetSampleRate(22050);
    chain.open_and_start();

    std::atomic<bool> done{false};
    std::atomic<int> wrong_size{0}, loads{0}, converted{0};
    std::thread loader([&] {
        Buffer b(2048);
        while (!done) {
            Bytes out;
            b.load(*chain.conv, out);
            // 8-bit stereo output is 2048 bytes while converting; anything else
            // is the end of the stream (0 bytes).
            if (!out.empty() && out.size() != 2048) ++wrong_size;
            if (!out.empty()) ++converted;
            ++loads;
        }
    });
    for (int i = 0; i < 200; ++i) {
        chain.conv->SetSampleRate(i % 2 ? 22050 : 11025);
        // Every target differs from the input: a load converts or ends.
        chain.conv->SetMode(i % 3 ? TMMMode::mStereo : TMMMode::mMono);
        chain.conv->SetMode(TMMMode::mStereo);
        (void)chain.conv->GetCanConvert();
        chain.conv->Started();
        if (i % 50 == 0) chain.conv->Reseting();
    }
    // The last settings convert again: wait for such a load (bounded).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((converted == 0 || loads < 50) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    done = true;
    loader.join();
    EXPECT_EQ(wrong_size, 0);
    EXPECT_GT(converted, 0);
    chain.close();
}

}  // namespace
}  // namespace mm
