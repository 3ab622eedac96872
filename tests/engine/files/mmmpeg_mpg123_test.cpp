// The MPEG reader against an outside decoder: Debian's mpg123 program. Carts
// of Layer II (libtwolame) and Layer III (Debian's lame program), mono and
// stereo, behind a cart header, are read through the reader as the player
// reads them and must equal mpg123's raw output of the bare stream sample for
// sample. mpg123 runs without gapless trimming, as the reader hands out every
// decoded frame.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "engine/chain/mmwavehdr.h"
#include "engine/files/mmmpeg.h"
#include "tests/support/mpeg_fixtures.h"

namespace mm {
namespace {

bool have(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; its standard output, ok false on a failed run.
std::string run(const std::string& cmd, bool& ok) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ok = p != nullptr;
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

std::vector<int16_t> as_samples(const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

struct Cart {
    const char* name;
    int layer;
    int rate;
    int channels;
    int kbps;
};

std::string describe(const testing::TestParamInfo<Cart>& info) {
    return info.param.name;
}
void PrintTo(const Cart& c, std::ostream* os) {
    *os << c.name;
}

class Mpg123Compare : public testing::TestWithParam<Cart> {
  protected:
    Mpg123Compare() {
        dir_ = std::filesystem::temp_directory_path() / ("quelmo_mpg123_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    ~Mpg123Compare() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The bare stream: Layer II from libtwolame, Layer III from lame.
    std::vector<uint8_t> encode(const Cart& c) {
        const std::vector<int16_t> pcm = fixtures::tone_pcm(c.rate, c.channels, 1.3, 523.25, 0.6);
        if (c.layer == 2) {
            fixtures::Mp2Options o;
            o.rate = c.rate;
            o.channels = c.channels;
            o.kbps = c.kbps;
            return fixtures::encode_mp2(pcm, o);
        }
        const std::string raw = path("in.raw"), mp3 = path("out.mp3");
        std::vector<uint8_t> bytes(pcm.size() * 2);
        std::memcpy(bytes.data(), pcm.data(), bytes.size());
        EXPECT_TRUE(fixtures::write_file(raw, bytes));
        char cmd[1024];
        std::snprintf(
            cmd, sizeof cmd,
            "lame --quiet -r -s %g --bitwidth 16 --signed --little-endian -m %s -b %d '%s' '%s' 2>&1",
            c.rate / 1000.0, c.channels == 1 ? "m" : "j", c.kbps, raw.c_str(), mp3.c_str());
        bool ok = false;
        const std::string said = run(cmd, ok);
        EXPECT_TRUE(ok) << cmd << ": " << said;
        std::FILE* f = std::fopen(mp3.c_str(), "rb");
        std::vector<uint8_t> out;
        if (f) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
            std::fclose(f);
        }
        return out;
    }

    // Writes the cart's stream bare and behind a cart header (returned in
    // `cart`), and returns mpg123's decode of the bare stream (empty where
    // either step failed).
    std::vector<int16_t> write_cart_and_decode(const Cart& c, std::string& cart) {
        const std::vector<uint8_t> stream = encode(c);
        EXPECT_FALSE(stream.empty());
        if (stream.empty()) return {};
        const std::string bare = path("bare.mp" + std::to_string(c.layer));
        EXPECT_TRUE(fixtures::write_file(bare, stream));
        cart = path("cart.daf");
        EXPECT_TRUE(fixtures::write_file(cart, fixtures::concat(fixtures::filler_header(), stream)));
        bool ok = false;
        std::vector<int16_t> want = as_samples(run("mpg123 -q -s --no-gapless '" + bare + "' 2>/dev/null", ok));
        EXPECT_TRUE(ok) << "mpg123 failed on " << bare;
        return ok ? want : std::vector<int16_t>{};
    }

    std::filesystem::path dir_;
};

TEST_P(Mpg123Compare, ReaderOutputEqualsTheMpg123Program) {
    const Cart& c = GetParam();
    ASSERT_TRUE(have("mpg123")) << "the mpg123 program (Debian package mpg123) is needed for this comparison";
    if (c.layer == 3) {
        ASSERT_TRUE(have("lame")) << "the lame program (Debian package lame) makes the Layer III carts";
    }
    std::string cart;
    const std::vector<int16_t> want = write_cart_and_decode(c, cart);
    ASSERT_FALSE(want.empty());
    ASSERT_GT(want.size(), size_t(c.rate / 2 * c.channels)) << "mpg123 decoded too little";

    // The player's road: the cart header skipped, the chain opened and started.
    auto r = MakeComponent<TMMMPEGFile>();
    r->SetFileOffset(256, 0);
    r->SetFileName(cart);
    ASSERT_FALSE(r->GetEmpty());
    EXPECT_EQ(r->GetLayer(), c.layer);
    EXPECT_EQ(r->GetSampleRate(), c.rate);
    ASSERT_NE(r->GetPWaveFormat(), nullptr);
    EXPECT_EQ(r->GetPWaveFormat()->nChannels, c.channels);
    r->Opened();
    r->Started();
    std::vector<char> data(4096 + 2 * c.channels * 7);  // not a whole frame's worth
    TMMWaveHdr hdr{};
    hdr.WaveHdr.lpData = data.data();
    hdr.WaveHdr.dwBufferLength = static_cast<uint32_t>(data.size());
    std::vector<int16_t> got;
    bool more = true;
    for (int loads = 0; more && loads < 10000; ++loads) {
        hdr.WaveHdr.dwBytesRecorded = 0;
        more = false;
        r->BufferLoad(&hdr, more);
        const auto* s = reinterpret_cast<const int16_t*>(data.data());
        got.insert(got.end(), s, s + hdr.WaveHdr.dwBytesRecorded / 2);
    }
    r->Stopped();
    r->Closed();
    ASSERT_EQ(got.size(), want.size());
    size_t first_difference = got.size();
    for (size_t i = 0; i < got.size() && first_difference == got.size(); ++i)
        if (got[i] != want[i]) first_difference = i;
    EXPECT_EQ(first_difference, got.size()) << "first different sample";
}

// A cart played from a point, in each way the player sets one: cued before
// the stream opens (LoadFromFile, SetPositionMs, then the chain opens and
// starts, as a cart plays from a point), set after the start, and set while
// it plays. The audio from the point equals mpg123's decode of the whole
// stream at the same place within 1: Layer II from every frame, Layer III
// (one bit rate) from frame 4 on.
TEST_P(Mpg123Compare, PlayingFromAPointEqualsTheWholeDecodeThere) {
    const Cart& c = GetParam();
    ASSERT_TRUE(have("mpg123")) << "the mpg123 program (Debian package mpg123) is needed for this comparison";
    std::string cart;
    const std::vector<int16_t> want = write_cart_and_decode(c, cart);
    ASSERT_FALSE(want.empty());
    const size_t spf = c.layer == 3 && c.rate < 32000 ? 576 : 1152;
    const size_t frame_samples = spf * static_cast<size_t>(c.channels);
    const int32_t frames = static_cast<int32_t>(want.size() / frame_samples);
    ASSERT_GT(frames, 24);

    enum class Way { CuedBeforeTheOpen, AfterTheStart, WhilePlaying };
    std::vector<char> data(frame_samples * 2 * 2);  // two frames a load
    TMMWaveHdr hdr{};
    hdr.WaveHdr.lpData = data.data();
    hdr.WaveHdr.dwBufferLength = static_cast<uint32_t>(data.size());
    const auto load = [&](TMMMPEGFile& r) {
        hdr.WaveHdr.dwBytesRecorded = 0;
        bool more = false;
        r.BufferLoad(&hdr, more);
        const auto* s = reinterpret_cast<const int16_t*>(data.data());
        return std::vector<int16_t>(s, s + hdr.WaveHdr.dwBytesRecorded / 2);
    };
    const int32_t first = c.layer == 3 ? 4 : 0;
    for (const int32_t frame : {first, first + 1, first + 2, 9, 13, 20, frames - 3}) {
        for (const Way way : {Way::CuedBeforeTheOpen, Way::AfterTheStart, Way::WhilePlaying}) {
            SCOPED_TRACE(testing::Message() << "frame " << frame << ", way " << static_cast<int>(way));
            auto r = MakeComponent<TMMMPEGFile>();
            r->SetFileOffset(256, 0);
            r->LoadFromFile(cart);
            const double per_frame = r->GetFileInfo().TimePerFrame;
            const auto ms = static_cast<int32_t>(std::lround(frame * per_frame));
            if (way == Way::CuedBeforeTheOpen) r->SetPositionMs(ms);
            r->Opened();
            r->Started();
            if (way == Way::WhilePlaying) {
                for (int i = 0; i < 3; ++i) load(*r);
            }
            if (way != Way::CuedBeforeTheOpen) r->SetPositionMs(ms);
            EXPECT_EQ(r->GetPosition(), frame);
            const std::vector<int16_t> got = load(*r);
            ASSERT_EQ(got.size(), 2 * frame_samples);
            const size_t at = static_cast<size_t>(frame) * frame_samples;
            int most = 0;
            for (size_t i = 0; i < got.size(); ++i) most = std::max(most, std::abs(got[i] - want[at + i]));
            EXPECT_LE(most, 1);
            r->Stopped();
            r->Closed();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Carts, Mpg123Compare,
    testing::Values(Cart{"LayerIIStereo44k", 2, 44100, 2, 192}, Cart{"LayerIIMono48k", 2, 48000, 1, 96},
                    Cart{"LayerIIStereo22kLsf", 2, 22050, 2, 96}, Cart{"LayerIIIStereo44k", 3, 44100, 2, 128},
                    Cart{"LayerIIIMono32k", 3, 32000, 1, 64}, Cart{"LayerIIIStereo22kLsf", 3, 22050, 2, 64},
                    Cart{"LayerIIIMono22kLsf", 3, 22050, 1, 64}),
    describe);

}  // namespace
}  // namespace mm
