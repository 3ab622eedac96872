// A load that the device cancels halfway (a stop, close or reset while a long
// buffer is read from a slow file): the wave file reader, the MPEG reader and
// the audio-file component over either give up after the read in progress,
// say that more is to come (a dropped refill is not the end), and the next
// load goes on where the cancelled one stopped.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/chain/mmrefill.h"
#include "engine/chain/mmwavehdr.h"
#include "engine/convert/mmacm.h"
#include "engine/files/mmaudio.h"
#include "engine/files/mmaudreg.h"
#include "engine/files/mmmpeg.h"
#include "engine/files/mmwavefile.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/wave_fixtures.h"

namespace mm {
namespace {

int16_t ramp(uint32_t frame, uint16_t channel) {
    return static_cast<int16_t>(frame * 3 + channel);
}

// One chain buffer of the given size.
struct Buffer {
    explicit Buffer(uint32_t size) : data(size, 0) {
        hdr.WaveHdr.lpData = data.data();
        hdr.WaveHdr.dwBufferLength = size;
    }
    uint32_t load(TMMDSPComponent& c, bool& more) {
        hdr.WaveHdr.dwBytesRecorded = 0;
        more = false;
        c.BufferLoad(&hdr, more);
        return hdr.WaveHdr.dwBytesRecorded;
    }
    TMMWaveHdr hdr{};
    std::vector<char> data;
};

// A started source over a file, and what tells that it has read from it.
struct Source {
    TMMDSPComponent* chain;          // what the device would pull
    std::function<int64_t()> where;  // grows as the file is read
    std::function<void()> stop;
    std::vector<ComponentPtr<TMMComponent>> keep;
};

class CancelledRefill : public ::testing::TestWithParam<const char*> {
  protected:
    CancelledRefill() {
        RegisterStandardAudioFiles();
        acmBind();
    }
    std::string wave_path() {
        const std::string path = dir.file("ramp.wav");
        fixtures::write_file(path, fixtures::pcm_wave(16, 2, 44100, fixtures::pcm16(44100 * 4, 2, ramp)));
        return path;
    }
    std::string mpeg_path() {
        const std::string path = dir.file("tone.mp2");
        EXPECT_TRUE(::fixtures::write_file(path, ::fixtures::make_mp2_tone({}, 4.0)));
        return path;
    }
    Source make(const std::string& kind) {
        Source s;
        if (kind == "wave") {
            auto r = MakeComponent<TMMWaveFile>();
            r->LoadFromFile(wave_path());
            r->Opened();
            r->Started();
            TMMWaveFile* p = r.get();
            s.chain = p;
            s.where = [p] { return -int64_t{p->Wave()->GetBytesLeft()}; };
            s.stop = [p] {
                p->Stopped();
                p->Closed();
            };
            s.keep.emplace_back(r.release());
        } else if (kind == "mpeg") {
            auto r = MakeComponent<TMMMPEGFile>();
            r->SetFileName(mpeg_path());
            r->Opened();
            r->Started();
            TMMMPEGFile* p = r.get();
            s.chain = p;
            s.where = [p] { return int64_t{p->GetPosition()}; };
            s.stop = [p] {
                p->Stopped();
                p->Closed();
            };
            s.keep.emplace_back(r.release());
        } else {
            auto f = MakeComponent<TMMAudioFile>();
            f->LoadFromFile(kind == "audio-file wave" ? wave_path() : mpeg_path());
            f->OpenFile(2048);
            f->StartFile();
            TMMAudioFile* p = f.get();
            s.chain = p;
            s.where = [p] {
                TMMCustomFile* r = p->Reader();
                if (auto* w = dynamic_cast<TMMWaveFile*>(r)) return -int64_t{w->Wave()->GetBytesLeft()};
                return int64_t{r->GetPosition()};
            };
            s.stop = [p] {
                p->StopFile();
                p->CloseFile();
            };
            s.keep.emplace_back(f.release());
        }
        return s;
    }
    fixtures::TempDir dir;
};

TEST_P(CancelledRefill, GivesUpAfterTheReadInProgressAndGoesOnFromThere) {
    constexpr uint32_t kBuffer = 128 * 1024;
    // What the same source hands out when nothing is cancelled: the bytes
    // every load below must match.
    std::vector<char> whole;
    {
        Source r = make(GetParam());
        ASSERT_NE(r.chain, nullptr);
        Buffer b(kBuffer);
        bool more = true;
        for (int i = 0; i < 3 && more; ++i) {
            const uint32_t n = b.load(*r.chain, more);
            whole.insert(whole.end(), b.data.begin(), b.data.begin() + n);
        }
        r.stop();
    }
    ASSERT_GE(whole.size(), 3 * size_t{kBuffer});
    auto matches = [&](const Buffer& b, size_t at, uint32_t n) {
        return std::equal(b.data.begin(), b.data.begin() + n, whole.begin() + long(at));
    };

    Source s = make(GetParam());
    ASSERT_NE(s.chain, nullptr);
    Buffer b(kBuffer);
    bool more = false;
    // One full load first: past the start, every later load reads the file.
    ASSERT_EQ(b.load(*s.chain, more), kBuffer);
    ASSERT_TRUE(more);
    EXPECT_TRUE(matches(b, 0, kBuffer));

    uint32_t cancelled_bytes = 0;
    {
        const int64_t before = s.where();
        // The device drops the refill as soon as the file has been read from.
        const TMMRefillScope scope([&] { return s.where() != before; });
        cancelled_bytes = b.load(*s.chain, more);
    }
    EXPECT_GT(cancelled_bytes, 0u);
    EXPECT_LE(cancelled_bytes, static_cast<uint32_t>(std::max(WaveReadPiece, MpegReadPiece)));
    EXPECT_TRUE(more);  // not the end of the file
    EXPECT_TRUE(matches(b, kBuffer, cancelled_bytes));

    // Outside the refill the source goes on in full, from where the cancelled load stopped.
    EXPECT_EQ(b.load(*s.chain, more), kBuffer);
    EXPECT_TRUE(more);
    EXPECT_TRUE(matches(b, kBuffer + cancelled_bytes, kBuffer));
    s.stop();
}

INSTANTIATE_TEST_SUITE_P(Sources, CancelledRefill,
                         ::testing::Values("wave", "mpeg", "audio-file wave", "audio-file mpeg"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == ' ' || c == '-') c = '_';
                             return n;
                         });

}  // namespace
}  // namespace mm
