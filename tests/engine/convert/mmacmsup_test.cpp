// The ACM binding and the conversion helpers, over our ACM and over a fake
// driver installed through the binding's routine variables.
#include "engine/convert/mmacmsup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/support/fake_acm.h"

namespace {

using namespace mm;

// Builds a format whose nBlockAlign and nAvgBytesPerSec come from the other fields, with cbSize
// left zero by value-initialisation; 16 bits, 2 channels and 44100 Hz give a 4-byte block and
// 176400 bytes per second.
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

using Fake = fixtures::FakeAcm;

class AcmSupport : public testing::Test {
  protected:
    // Unbinding before binding gives every test a fresh binding of the routines, whatever an
    // earlier test left in the routine variables.
    void SetUp() override {
        acmUnbind();
        acmBind();
    }
    // restore_acm runs after every test, including those that called install_fake.
    void TearDown() override { fixtures::restore_acm(); }
    void install_fake() { fixtures::install_fake_acm(fake_); }
    // Tests set the fake's hooks (can_open, suggest, version and the failure switches) after
    // install_fake, then read its counters: opens, closes, converts, prepared, streams and
    // suggest_flags.
    Fake fake_;
};

// After acmBind, the stream and suggestion routines must be bound, while acmDriverEnum,
// acmFormatChoose and acmStreamReset stay null.
TEST_F(AcmSupport, BindingBindsTheEightAndLeavesTheRestNull) {
    EXPECT_TRUE(acmDLLLoaded);
    EXPECT_TRUE(acmAvailable());
    // The upper 16 bits hold the major and minor version, so 0x0200 or more means version 2.0 or
    // later.
    EXPECT_GE(acmGetVersion() >> 16, 0x0200u);
    EXPECT_TRUE(acmFormatSuggest && acmStreamOpen && acmStreamClose && acmStreamSize && acmStreamConvert &&
                acmStreamPrepareHeader && acmStreamUnprepareHeader);
    EXPECT_EQ(acmDriverEnum, nullptr);
    EXPECT_EQ(acmFormatChoose, nullptr);
    EXPECT_EQ(acmStreamReset, nullptr);
}

TEST_F(AcmSupport, MustConvertComparesTagBitsChannelsAndRateOnly) {
    const WAVEFORMATEX base = pcm(16, 2, 44100);
    struct Case {
        const char* name;
        std::function<void(WAVEFORMATEX&)> change;
        bool must;
    };
    // Only changes to the tag, bits, channels or rate count; a different block align, byte rate or
    // cbSize alone still reports no conversion.
    const Case cases[] = {
        {"same", [](WAVEFORMATEX&) {}, false},
        {"tag", [](WAVEFORMATEX& w) { w.wFormatTag = WAVE_FORMAT_ALAW; }, true},
        {"bits", [](WAVEFORMATEX& w) { w.wBitsPerSample = 8; }, true},
        {"channels", [](WAVEFORMATEX& w) { w.nChannels = 1; }, true},
        {"rate", [](WAVEFORMATEX& w) { w.nSamplesPerSec = 22050; }, true},
        {"block align", [](WAVEFORMATEX& w) { w.nBlockAlign = 7; }, false},
        {"bytes per second", [](WAVEFORMATEX& w) { w.nAvgBytesPerSec = 1; }, false},
        {"extra size", [](WAVEFORMATEX& w) { w.cbSize = 22; }, false},
    };
    for (const Case& c : cases) {
        WAVEFORMATEX other = base;
        c.change(other);
        EXPECT_EQ(acmMustConvert(&base, &other), c.must) << c.name;
    }
    // A null format on either side gives false rather than a demand to convert.
    EXPECT_FALSE(acmMustConvert(nullptr, &base));
    EXPECT_FALSE(acmMustConvert(&base, nullptr));
}

// ACM counts as unavailable in two ways: the loaded flag cleared, or a version whose upper half is
// 0x01FF, just under 2.0. In both, every helper returns its failure value and the fake sees no
// opens or converts.
TEST_F(AcmSupport, UnavailableAcmGivesEveryFailureValue) {
    const WAVEFORMATEX a = pcm(16, 2, 44100), b = pcm(8, 1, 22050), alaw = fmt(WAVE_FORMAT_ALAW, 8, 1, 8000);
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant ? "version 1.x" : "not loaded");
        install_fake();
        if (variant)
            fake_.version = 0x01FF0000;
        else
            acmDLLLoaded = false;
        EXPECT_FALSE(acmQueryConvert(&a, &b, true));
        EXPECT_EQ(acmBeginConvert(&a, &b, nullptr, 4096, true), nullptr);
        EXPECT_EQ(acmSizeOutputData(&a, &b, 100), -1);
        // A non-PCM input gets a zero tag, meaning no suggestion, while a PCM input comes back
        // unchanged even without ACM.
        EXPECT_EQ(acmSuggestPCMFormat(&alaw).wFormatTag, 0);
        const WAVEFORMATEX same = acmSuggestPCMFormat(&a);
        EXPECT_EQ(std::memcmp(&same, &a, sizeof a), 0);
        // With ACM unavailable, the Ex form also returns a copy of its PCM input, whatever bits
        // and channels are asked for.
        const WAVEFORMATEX copy = acmSuggestPCMFormatEx(&a, 8, 1, 0);
        EXPECT_EQ(std::memcmp(&copy, &a, sizeof a), 0);
        EXPECT_EQ(fake_.opens + fake_.converts, 0);
    }
}

// Formats that differ only in nAvgBytesPerSec count as equal, so the query succeeds while
// acmBeginConvert returns nullptr, because no stream is needed.
TEST_F(AcmSupport, EqualFormatsNeedNoConversion) {
    const WAVEFORMATEX a = pcm(16, 2, 44100);
    WAVEFORMATEX b = a;
    b.nAvgBytesPerSec = 0;
    EXPECT_TRUE(acmQueryConvert(&a, &b, true));
    EXPECT_EQ(acmBeginConvert(&a, &b, nullptr, 4096, true), nullptr);
}

TEST_F(AcmSupport, SuggestionsOverOurAcm) {
    const WAVEFORMATEX mulaw = fmt(WAVE_FORMAT_MULAW, 8, 2, 8000);
    // Mu-law at 8 bits stereo 8000 Hz gives 16-bit PCM with the same channels and rate; IMA ADPCM
    // gets no suggestion from our ACM.
    const WAVEFORMATEX s = acmSuggestPCMFormat(&mulaw);
    const WAVEFORMATEX want = pcm(16, 2, 8000);
    EXPECT_EQ(std::memcmp(&s, &want, sizeof s), 0);
    const WAVEFORMATEX ima = fmt(WAVE_FORMAT_IMA_ADPCM, 4, 1, 22050);
    EXPECT_EQ(acmSuggestPCMFormat(&ima).wFormatTag, 0);

    const WAVEFORMATEX p = pcm(16, 2, 44100);
    // A zero argument keeps the input's value, so bits 16, channels 0 and rate 44100 reproduce the
    // input exactly.
    const WAVEFORMATEX same = acmSuggestPCMFormatEx(&p, 16, 0, 44100);
    EXPECT_EQ(std::memcmp(&same, &p, sizeof p), 0);
    const WAVEFORMATEX narrow = acmSuggestPCMFormatEx(&p, 8, 1, 0);
    const WAVEFORMATEX want8 = pcm(8, 1, 44100);
    EXPECT_EQ(std::memcmp(&narrow, &want8, sizeof narrow), 0);
    // A suggestion our ACM cannot make leaves the copy of the input.
    const WAVEFORMATEX refused = acmSuggestPCMFormatEx(&p, 24, 0, 0);
    EXPECT_EQ(std::memcmp(&refused, &p, sizeof p), 0);

    const WAVEFORMATEX low = pcm(16, 1, 8000), high = pcm(16, 1, 16000), adpcm = fmt(WAVE_FORMAT_ADPCM, 4, 1, 8000);
    // 100 bytes of 16-bit mono at 8000 Hz, raised to 16000 Hz, need at least 200 output bytes; a
    // null or ADPCM source gives -1.
    EXPECT_GE(acmSizeOutputData(&low, &high, 100), 200);
    EXPECT_EQ(acmSizeOutputData(nullptr, &p, 100), -1);
    EXPECT_EQ(acmSizeOutputData(&adpcm, &p, 100), -1);
}

// Our fake offers streams that change one thing only: the bits, or the
// channels and rate.
bool one_change(const WAVEFORMATEX& s, const WAVEFORMATEX& d) {
    // For example, 8-bit 11025 Hz to 16-bit 22050 Hz changes both the bits and the rate, so the
    // fake refuses it and forces a two-stage chain.
    const bool bits = s.wBitsPerSample != d.wBitsPerSample;
    const bool layout = s.nChannels != d.nChannels || s.nSamplesPerSec != d.nSamplesPerSec;
    return s.wFormatTag == d.wFormatTag && !(bits && layout);
}

TEST_F(AcmSupport, TwoStagesRateFirstWhenNoSingleStreamExists) {
    install_fake();
    fake_.can_open = one_change;
    const WAVEFORMATEX src = pcm(8, 1, 11025), dst = pcm(16, 1, 22050);
    EXPECT_TRUE(acmQueryConvert(&src, &dst, true));
    TACMConvert* c = acmBeginConvert(&src, &dst, nullptr, 1000, true);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->Stages.size(), 2u);
    ASSERT_EQ(fake_.streams.size(), 2u);
    // The middle format changes the rate first and keeps 8 bits, leaving the bit change for the
    // second stream.
    const WAVEFORMATEX mid = pcm(8, 1, 22050);
    EXPECT_EQ(std::memcmp(&fake_.streams[0].second, &mid, sizeof mid), 0);
    EXPECT_EQ(std::memcmp(&fake_.streams[1].second, &dst, sizeof dst), 0);
    // The chain shares its buffers: stage 0 reads the source buffer, stage 1 reads stage 0's
    // output, and stage 1's output is the destination.
    EXPECT_EQ(c->SrcBufSize, 1000);
    EXPECT_EQ(c->lpSrcBuffer, c->Stages[0]->pbSrc);
    EXPECT_EQ(c->Stages[1]->pbSrc, c->Stages[0]->pbDst);
    EXPECT_EQ(c->lpDstBuffer, c->Stages[1]->pbDst);

    // A steady tone at 8 bits: twice as many 16-bit frames come out.
    std::memset(c->lpSrcBuffer, 128 + 10, 500);
    // 500 bytes of 8-bit mono are 500 frames; doubling the rate gives about 1000 frames of 2 bytes
    // each, and the tolerance of 8 allows for the resampler's edges.
    const int32_t n = acmDoConvert(c, 500);
    EXPECT_NEAR(n, 2 * 1000, 8);
    const auto* out = reinterpret_cast<const int16_t*>(c->lpDstBuffer);
    // 138 sits 10 above the unsigned 8-bit midpoint of 128, so the signed 16-bit sample is 10 ×
    // 256 = 2560.
    EXPECT_EQ(out[4], 10 * 256);
    // acmDoneConvert nulls the caller's pointer, closes every opened stream and leaves no header
    // prepared.
    acmDoneConvert(c);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(fake_.closes, fake_.opens);
    EXPECT_EQ(fake_.prepared, 0);
}

TEST_F(AcmSupport, NonPcmSuggestionIsRetriedWithTheTagAlone) {
    install_fake();
    // A codec that offers PCM only at its own channels and rate.
    const WAVEFORMATEX codec = fmt(WAVE_FORMAT_ALAW, 8, 1, 8000);
    // The codec refuses any suggestion that pins channels or rate, so only the tag-only retry
    // yields 16-bit PCM at the codec's own 1 channel and 8000 Hz.
    fake_.suggest = [](const WAVEFORMATEX* s, WAVEFORMATEX* d, uint32_t flags) -> MMRESULT {
        if (flags & (ACM_FORMATSUGGESTF_NCHANNELS | ACM_FORMATSUGGESTF_NSAMPLESPERSEC)) return ACMERR_NOTPOSSIBLE;
        *d = pcm(16, s->nChannels, s->nSamplesPerSec);
        return MMSYSERR_NOERROR;
    };
    // Streams out of the codec must keep channels and rate, so a second, PCM-to-PCM stage must
    // reach stereo at 22050 Hz.
    fake_.can_open = [](const WAVEFORMATEX& s, const WAVEFORMATEX& d) {
        return s.wFormatTag == WAVE_FORMAT_PCM || (d.nChannels == s.nChannels && d.nSamplesPerSec == s.nSamplesPerSec);
    };
    const WAVEFORMATEX dst = pcm(16, 2, 22050);
    EXPECT_TRUE(acmQueryConvert(&codec, &dst, true));
    ASSERT_GE(fake_.suggest_flags.size(), 2u);
    EXPECT_EQ(fake_.suggest_flags[0], ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                                          ACM_FORMATSUGGESTF_NSAMPLESPERSEC);
    EXPECT_EQ(fake_.suggest_flags[1], ACM_FORMATSUGGESTF_WFORMATTAG);
    TACMConvert* c = acmBeginConvert(&codec, &dst, nullptr, 800, false);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Stages.size(), 2u);
    acmDoneConvert(c);
}

TEST_F(AcmSupport, ChainsThatNeverMeetTheTargetEndAfterThreeSteps) {
    install_fake();
    // Every suggestion is a new rate; no stream reaches the target directly.
    const WAVEFORMATEX dst = pcm(16, 2, 48000);
    // Each suggestion adds 1 Hz, and no stream may end at 48000 Hz, so no chain ever reaches the
    // target.
    fake_.can_open = [](const WAVEFORMATEX&, const WAVEFORMATEX& d) { return d.nSamplesPerSec != 48000; };
    fake_.suggest = [](const WAVEFORMATEX* s, WAVEFORMATEX* d, uint32_t) -> MMRESULT {
        *d = pcm(s->wBitsPerSample, s->nChannels, s->nSamplesPerSec + 1);
        return MMSYSERR_NOERROR;
    };
    const WAVEFORMATEX src = pcm(16, 1, 8000);
    EXPECT_FALSE(acmQueryConvert(&src, &dst, true));
    EXPECT_EQ(acmBeginConvert(&src, &dst, nullptr, 400, true), nullptr);
    EXPECT_EQ(fake_.closes, fake_.opens);
    // The number of suggestions tried stays within two per step in each direction, times
    // ACMMaxChainDepth, and every stream opened while searching is closed again.
    EXPECT_LE(fake_.suggest_flags.size(), 2u * 2 * ACMMaxChainDepth);
}

TEST_F(AcmSupport, BlockSizeZeroOrBufferBelowOneBlockGivesNoConversion) {
    WAVEFORMATEX src = pcm(16, 2, 44100);
    const WAVEFORMATEX dst = pcm(8, 2, 44100);
    // A 16-bit stereo block is 4 bytes, so buffers of 3 or 0 bytes hold no whole block; a zero
    // nBlockAlign is refused even with 4096 bytes.
    EXPECT_EQ(acmBeginConvert(&src, &dst, nullptr, 3, true), nullptr);
    EXPECT_EQ(acmBeginConvert(&src, &dst, nullptr, 0, true), nullptr);
    src.nBlockAlign = 0;
    EXPECT_EQ(acmBeginConvert(&src, &dst, nullptr, 4096, true), nullptr);
}

// 16-bit stereo (4-byte blocks) to 8-bit stereo: the frame split over two
// calls comes out whole.
TEST_F(AcmSupport, PartialBlockIsCarriedToTheNextCall) {
    const WAVEFORMATEX src = pcm(16, 2, 8000), dst = pcm(8, 2, 8000);
    // Passing nullptr makes the conversion allocate its own source buffer.
    TACMConvert* c = acmBeginConvert(&src, &dst, nullptr, 16, true);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->OwnSrcBuffer);
    const int16_t frames[] = {256, 512, 768, 1024, 1280, 1536, 1792, 2048};
    const auto* bytes = reinterpret_cast<const uint8_t*>(frames);
    // 10 bytes are 2.5 four-byte frames; the 2 whole frames give 4 output bytes (256 → 1 + 128 =
    // 129), and the 2 leftover bytes are carried.
    std::memcpy(c->lpSrcBuffer, bytes, 10);  // two frames and a half
    EXPECT_EQ(acmDoConvert(c, 10), 4);
    EXPECT_TRUE(c->SrcPending);
    EXPECT_EQ(c->Stages[0]->Carry, 2);
    const uint8_t first[] = {129, 130, 131, 132};
    EXPECT_EQ(std::memcmp(c->lpDstBuffer, first, 4), 0);
    std::memcpy(c->lpSrcBuffer, bytes + 10, 6);
    // The 2 carried bytes and 6 new ones make frames 4 to 7 (1280 to 2048), which give 133 to 136.
    EXPECT_EQ(acmDoConvert(c, 6), 4);
    EXPECT_FALSE(c->SrcPending);
    const uint8_t second[] = {133, 134, 135, 136};
    EXPECT_EQ(std::memcmp(c->lpDstBuffer, second, 4), 0);

    // The end pass takes a trailing partial block as well.
    std::memcpy(c->lpSrcBuffer, bytes, 6);
    // 6 bytes hold one whole frame, which gives 2 bytes; after the end pass nothing is carried or
    // pending, and a second end with no input gives 0.
    EXPECT_EQ(acmEndConvert(c, 6), 2);
    EXPECT_FALSE(c->SrcPending);
    EXPECT_EQ(c->Stages[0]->Carry, 0);
    EXPECT_EQ(acmEndConvert(c, 0), 0);
    acmDoneConvert(c);
}

TEST_F(AcmSupport, CarryThatWouldNotFitTheCallersBufferIsRefused) {
    const WAVEFORMATEX src = pcm(16, 2, 8000), dst = pcm(8, 2, 8000);
    std::vector<uint8_t> buffer(16, 0);
    // The caller's 16-byte buffer is used directly, so carried bytes and new input must fit in it
    // together.
    TACMConvert* c = acmBeginConvert(&src, &dst, buffer.data(), 16, true);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->OwnSrcBuffer);
    EXPECT_EQ(c->lpSrcBuffer, buffer.data());
    // 14 bytes are 3 frames, giving 6 bytes, with 2 bytes left over.
    EXPECT_EQ(acmDoConvert(c, 14), 6);  // 2 bytes parked at the buffer's end
    const int32_t before = c->DstBytes;
    EXPECT_EQ(acmDoConvert(c, 16), -1);  // 16 + 2 > 16: refused, nothing written past the end
    EXPECT_EQ(c->DstBytes, before);
    EXPECT_EQ(acmDoConvert(c, 14), 8);  // 14 + 2 fits: the parked half frame joins
    acmDoneConvert(c);
}

// A two-stage chain over the fake: 62 bytes of 16-bit stereo are 15 frames plus 2 carried bytes,
// which leaves source input pending.
TEST_F(AcmSupport, FlushDropsPendingOutputAndCarriedBytes) {
    install_fake();
    fake_.can_open = one_change;
    const WAVEFORMATEX src = pcm(16, 2, 11025), dst = pcm(8, 2, 22050);
    TACMConvert* c = acmBeginConvert(&src, &dst, nullptr, 64, true);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->Stages.size(), 2u);
    std::memset(c->lpSrcBuffer, 0, 64);
    ASSERT_GT(acmDoConvert(c, 62), 0);
    EXPECT_TRUE(c->SrcPending);
    // DstRead of 1 makes some converted output count as unread before the flush.
    c->DstRead = 1;
    EXPECT_TRUE(acmFlushConvert(c));
    EXPECT_EQ(c->DstBytes - c->DstRead, 0);
    EXPECT_FALSE(c->SrcPending);
    for (const TACMConvertStage* st : c->Stages) EXPECT_EQ(st->Carry, 0);
    EXPECT_FALSE(acmFlushConvert(nullptr));
    acmDoneConvert(c);
    // The first call nulled c, so the second gets nullptr.
    acmDoneConvert(c);  // nil: no effect
    EXPECT_EQ(fake_.closes, fake_.opens);
}

TEST_F(AcmSupport, FailureInsideTheChainGivesMinusOne) {
    const WAVEFORMATEX src = pcm(8, 1, 11025), dst = pcm(16, 1, 22050);
    struct Case {
        const char* name;
        int fail_call;
        bool not_done;
    };
    // fail_convert_call picks which stage's convert fails; the third case instead leaves the
    // header not marked done.
    const Case cases[] = {{"first stage fails", 0, false}, {"second stage fails", 1, false},
                          {"never done", -1, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        install_fake();
        // Resetting the fake after install_fake clears the settings and counters left by the
        // previous case.
        fake_ = Fake{};
        fake_.can_open = one_change;
        TACMConvert* c = acmBeginConvert(&src, &dst, nullptr, 100, true);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->Stages.size(), 2u);
        std::memset(c->lpSrcBuffer, 128, 100);
        ASSERT_GT(acmDoConvert(c, 100), 0);
        const int32_t before = c->DstBytes;
        // With the counter reset, fail_convert_call counts from this call's first stage, after a
        // first call that succeeded.
        fake_.converts = 0;
        fake_.fail_convert_call = k.fail_call;
        fake_.leave_not_done = k.not_done;
        EXPECT_EQ(acmDoConvert(c, 100), -1);
        // A failing call returns -1 and adds nothing to DstBytes.
        EXPECT_EQ(c->DstBytes, before);
        // leave_not_done is cleared before acmDoneConvert, which must then close every stream and
        // leave no header prepared.
        fake_.leave_not_done = false;
        acmDoneConvert(c);
        EXPECT_EQ(fake_.closes, fake_.opens);
        EXPECT_EQ(fake_.prepared, 0);
    }
    // A null conversion gives -1 from both acmDoConvert and acmEndConvert.
    EXPECT_EQ(acmDoConvert(nullptr, 10), -1);
    EXPECT_EQ(acmEndConvert(nullptr, 10), -1);
}

TEST_F(AcmSupport, FailedStageReleasesEverything) {
    install_fake();
    // The first stage opens, the second cannot.
    fake_.can_open = [](const WAVEFORMATEX& s, const WAVEFORMATEX& d) {
        return s.nSamplesPerSec != d.nSamplesPerSec && s.wBitsPerSample == d.wBitsPerSample;
    };
    fake_.suggest = [](const WAVEFORMATEX* s, WAVEFORMATEX* d, uint32_t) -> MMRESULT {
        *d = pcm(s->wBitsPerSample, s->nChannels, 22050);
        return MMSYSERR_NOERROR;
    };
    const WAVEFORMATEX src = pcm(8, 1, 11025), dst = pcm(16, 1, 22050);
    // The failed second stage makes acmBeginConvert return nullptr after closing the one stream it
    // opened, with no header left prepared.
    EXPECT_EQ(acmBeginConvert(&src, &dst, nullptr, 100, true), nullptr);
    EXPECT_EQ(fake_.opens, 1);
    EXPECT_EQ(fake_.closes, 1);
    EXPECT_EQ(fake_.prepared, 0);
}

}  // namespace
