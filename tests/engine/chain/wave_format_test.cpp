// Size and copy of wave format records.
#include "engine/files/wave_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/chain/mmglobalmem.h"

using namespace mm;

namespace {

// wioSizeOfWaveFormat gives 0 for null. A PCM record is always 18 bytes whatever cbSize says. Any
// other tag gives 18 + cbSize, for example 32 gives 50 and 0xFFFF gives 65553.
TEST(WaveFormat, SizeTable) {
    WAVEFORMATEX f{};
    EXPECT_EQ(wioSizeOfWaveFormat(nullptr), 0u);
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.cbSize = 40;
    EXPECT_EQ(wioSizeOfWaveFormat(&f), 18u);  // PCM ignores cbSize
    f.wFormatTag = WAVE_FORMAT_ADPCM;
    f.cbSize = 32;
    EXPECT_EQ(wioSizeOfWaveFormat(&f), 50u);
    f.cbSize = 0xFFFF;
    EXPECT_EQ(wioSizeOfWaveFormat(&f), 18u + 0xFFFF);
}

// The copy is a new GlobalAllocMem block to be released with GlobalFreeMem. A PCM copy is 18 bytes
// with cbSize set to 0 although the source had 7. A non-PCM copy takes the record and its cbSize
// extra bytes, 18 + 4 = 22, byte for byte.
TEST(WaveFormat, CopyIsSeparateAndPcmLosesCbSize) {
    EXPECT_EQ(wioCopyWaveFormat(nullptr), nullptr);
    WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 7};
    WAVEFORMATEX* c = wioCopyWaveFormat(&pcm);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, &pcm);
    EXPECT_EQ(GlobalMemSize(c), 18u);
    EXPECT_EQ(c->nSamplesPerSec, 44100u);
    EXPECT_EQ(c->nBlockAlign, 4);
    EXPECT_EQ(c->cbSize, 0);
    GlobalFreeMem(c);

    std::vector<uint8_t> adpcm(18 + 4);
    WAVEFORMATEX head{WAVE_FORMAT_ADPCM, 1, 22050, 11155, 512, 4, 4};
    std::memcpy(adpcm.data(), &head, 18);
    adpcm[18] = 0xF4;
    adpcm[21] = 0x07;
    c = wioCopyWaveFormat(reinterpret_cast<WAVEFORMATEX*>(adpcm.data()));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(GlobalMemSize(c), 22u);
    EXPECT_EQ(std::memcmp(c, adpcm.data(), 22), 0);
    GlobalFreeMem(c);
}

// With a length given, the copy never takes more than that length. cbSize is cut to what fits, 20
// - 18 = 2. A 16-byte PCM record is widened to a full record with cbSize 0, and a length below 16
// gives null.
TEST(WaveFormat, BoundedCopyNeverReadsPastTheRecord) {
    // A non-PCM record whose cbSize claims far more than the 20 bytes there are.
    std::vector<uint8_t> bytes(20, 0x11);
    WAVEFORMATEX head{WAVE_FORMAT_IMA_ADPCM, 1, 8000, 4055, 256, 4, 0xFFFF};
    std::memcpy(bytes.data(), &head, 18);
    WAVEFORMATEX* c = wioCopyWaveFormat(reinterpret_cast<WAVEFORMATEX*>(bytes.data()), bytes.size());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->cbSize, 2);
    EXPECT_EQ(wioSizeOfWaveFormat(c), 20u);
    GlobalFreeMem(c);

    // A 16-byte PCM record (no cbSize field) copies into a full record.
    std::vector<uint8_t> pcm16(16);
    PCMWAVEFORMAT p{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16};
    std::memcpy(pcm16.data(), &p, 16);
    c = wioCopyWaveFormat(reinterpret_cast<WAVEFORMATEX*>(pcm16.data()), pcm16.size());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->wBitsPerSample, 16);
    EXPECT_EQ(c->cbSize, 0);
    GlobalFreeMem(c);

    EXPECT_EQ(wioCopyWaveFormat(reinterpret_cast<WAVEFORMATEX*>(pcm16.data()), 15), nullptr);
}

}  // namespace
