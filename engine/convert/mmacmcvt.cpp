/*
 * Converts audio between formats inside a processing chain. PrepareConversion decides whether the
 * input must be converted and can be, and publishes either the target or the input format to the
 * chain; Open then creates the ACM stream record that all conversion goes through. Pulled buffers
 * (BufferLoad) refill the record's source buffer from the input and copy converted bytes out;
 * pushed buffers (BufferReady) are fed in pieces and converted pieces go on downstream. FWork
 * guards the record, and WorkScope counts nested work so a reset asked from inside it waits until
 * the outermost work ends. TMMPCMConverter builds its target PCM format from its own rate, bits
 * and channels.
 */
#include "engine/convert/mmacmcvt.h"

#include <algorithm>
#include <cstring>

#include "engine/chain/mmglobalmem.h"
#include "engine/chain/mmmessages.h"
#include "engine/chain/mmrefill.h"
#include "engine/files/wave_format.h"
#include "engine/pcm/mmpcmsup.h"

namespace mm {

namespace {

constexpr const char* kCannotConvert = "Unable to convert to destination format";
constexpr const char* kCloseInsideWork = "The converter cannot close inside its own buffer work";
// Source bytes converted per step; a larger block still makes one step.
constexpr int32_t kWorkingSize = 8192;
// Conversions in one load that take nothing before the load gives up.
constexpr int kMaxEmptyConversions = 5;

// Copying before freeing keeps value readable even when it is the buffer field already points to.
void replace_copy(WAVEFORMATEX*& field, const WAVEFORMATEX* value) {
    WAVEFORMATEX* copy = wioCopyWaveFormat(value);
    GlobalFreeMem(field);
    field = copy;
}

// Converted bytes not yet handed out.
int32_t pending_output(const TACMConvert* c) {
    return c->DstBytes - c->DstRead;
}

}  // namespace

// ---- TMMACMConverter ------------------------------------------------------

TMMACMConverter::TMMACMConverter(TMMComponent* AOwner) : TMMDSPComponent(AOwner) {}

TMMACMConverter::~TMMACMConverter() {
    // Close runs before the formats are freed, since an open record was made from them.
    Close();
    GlobalFreeMem(FInputFormat);
    GlobalFreeMem(FWantedFormat);
    GlobalFreeMem(FTargetFormat);
}

void TMMACMConverter::BeforeDestruction() {
    Close();
    TMMDSPComponent::BeforeDestruction();
}

void TMMACMConverter::Loaded() {
    TMMDSPComponent::Loaded();
    PrepareConversion();
}

void TMMACMConverter::ReplaceTarget(WAVEFORMATEX* Value) {
    GlobalFreeMem(FTargetFormat);
    FTargetFormat = Value;
}

void TMMACMConverter::SuggestFormat() {
    ReplaceTarget(nullptr);
    // A disabled converter has no target, so PrepareConversion decides on nothing to convert.
    if (FEnabled) ReplaceTarget(wioCopyWaveFormat(FWantedFormat));
}

void TMMACMConverter::PrepareConversion() {
    bool must = false, can = false;
    if (FInputFormat && FEnabled) {
        SuggestFormat();
        // Quality low is passed to the query, so the answer can differ between the two qualities.
        if (acmMustConvert(FInputFormat, FTargetFormat)) {
            must = true;
            can = acmQueryConvert(FInputFormat, FTargetFormat, FQuality == TMMConvertQuality::cqLow);
        }
    }
    // Published together at the end, so that a load never sees a half-made
    // decision.
    FMustConvert = must;
    FCanConvert = can;
    FOutputConverted = must && can;
    // The record and its formats change only on this thread (Open, Close).
    FRecordMatches = FConvert && must && can && !acmMustConvert(FInputFormat, &FRecordSrc) &&
                     !acmMustConvert(FTargetFormat, &FRecordDst);
    // What the chain sees: the target only when conversion is both needed and possible.
    TMMDSPComponent::SetPWaveFormat(must && can ? FTargetFormat : FInputFormat);
}

bool TMMACMConverter::GetCanConvert() const {
    // A converter that need not convert counts as able to.
    return !FMustConvert || FCanConvert;
}

void TMMACMConverter::SetPWaveFormat(const WAVEFORMATEX* Value) {
    // Ignored while loading or destroying; Loaded calls PrepareConversion afterwards.
    if (!Value || (ComponentState() & (csLoading | csDestroying))) return;
    replace_copy(FWantedFormat, Value);
    PrepareConversion();
}

void TMMACMConverter::ChangePWaveFormat(const WAVEFORMATEX* Value) {
    if (Value == FInputFormat) return;
    replace_copy(FInputFormat, Value);
    PrepareConversion();
}

int TMMACMConverter::ConversionStages() {
    std::lock_guard lock(FWork);
    return FConvert ? static_cast<int>(FConvert->Stages.size()) : 0;
}

// ---- state ----------------------------------------------------------------

void TMMACMConverter::Open() {
    // Already open or disabled changes nothing; with no conversion needed it opens as pass-through
    // without a record.
    if (FOpen || !FEnabled) return;
    std::lock_guard lock(FWork);
    if (FMustConvert) {
        if (FCanConvert) {
            const WAVEFORMATEX* out = GetPWaveFormat();
            const int32_t size = std::max<int32_t>(kWorkingSize, FInputFormat->nBlockAlign);
            FConvert =
                acmBeginConvert(FInputFormat, out, nullptr, size, FQuality == TMMConvertQuality::cqLow);
            if (FConvert) {
                std::memcpy(&FRecordSrc, FInputFormat, sizeof FRecordSrc);
                std::memcpy(&FRecordDst, out, sizeof FRecordDst);
                FRecordMatches = true;
            } else {
                // A record that could not be made marks conversion impossible, and the throw below
                // follows.
                FCanConvert = false;
            }
        }
        if (!FCanConvert) throw EMMConverterError(kCannotConvert);
    }
    FOpen = true;
}

void TMMACMConverter::Close() {
    if (!FOpen) return;
    std::lock_guard lock(FWork);
    // The load or push on this thread's stack still converts with the record.
    if (FWorkDepth > 0) throw EMMConverterError(kCloseInsideWork);
    // Pending output is dropped before the record goes.
    Stop();
    FOpen = false;
    FRecordMatches = false;
    acmDoneConvert(FConvert);
}

void TMMACMConverter::Start() {
    std::lock_guard lock(FWork);
    if (!FOpen || FStarted) return;
    FStarted = true;
    // A new run pulls from the input afresh, even after an earlier end of input.
    FMoreFromInput = false;
    FInputEnded = false;
}

void TMMACMConverter::Stop() {
    std::lock_guard lock(FWork);
    if (!FStarted) return;
    FStarted = false;
    // Pass-through runs without a record.
    if (FConvert) FConvert->DstRead = FConvert->DstBytes;
}

void TMMACMConverter::Opened() {
    Open();
    TMMDSPComponent::Opened();
}

void TMMACMConverter::Closed() {
    Close();
    TMMDSPComponent::Closed();
}

void TMMACMConverter::Started() {
    TMMDSPComponent::Started();
    Start();
}

void TMMACMConverter::Stopped() {
    Stop();
    TMMDSPComponent::Stopped();
}

void TMMACMConverter::Reseting() {
    TMMDSPComponent::Reseting();
    std::lock_guard lock(FWork);
    if (FWorkDepth > 0) {
        // Asked from inside this component's own load or push (a handler up
        // or down the chain): the running step still uses the streams, so
        // the flush comes when it returns.
        FResetPending = true;
        return;
    }
    // Nothing is running on the record, so the streams can be flushed now.
    Flush();
}

void TMMACMConverter::Flush() {
    FResetPending = false;
    // Pass-through has no streams to flush.
    if (!FConvert) return;
    acmFlushConvert(FConvert);
    FInputEnded = false;
}

TMMACMConverter::WorkScope::WorkScope(TMMACMConverter& c) : c_(c) {
    ++c_.FWorkDepth;
}

TMMACMConverter::WorkScope::~WorkScope() {
    // Only the outermost scope runs a flush deferred by Reseting, once all nested work on the
    // record has returned.
    if (--c_.FWorkDepth == 0 && c_.FResetPending) c_.Flush();
}

// ---- buffers --------------------------------------------------------------

bool TMMACMConverter::Converting() const {
    return FConvert && FMustConvert && FCanConvert && FRecordMatches;
}

void TMMACMConverter::EndOfStream(bool& MoreBuffers) {
    MoreBuffers = false;
}

void TMMACMConverter::Fail() {
    FCanConvert = false;
    // GetCanConvert reports false from now on, until PrepareConversion decides again.
    throw EMMConverterError(kCannotConvert);
}

void TMMACMConverter::BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) {
    std::unique_lock lock(FWork);
    // Whatever cannot be converted now must not reach the output under the
    // converted format.
    auto not_converting = [&] {
        // The chain is called without the lock held; if the format announced is the converted one,
        // raw input bytes must not follow, so the stream ends instead.
        const bool converted = FOutputConverted;
        lock.unlock();
        if (converted)
            EndOfStream(MoreBuffers);
        else
            TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
    };
    if (!FOpen || !FStarted) return not_converting();
    // Without an input the buffer and MoreBuffers are left as they came.
    if (!GetInput()) return;
    if (!Converting()) return not_converting();

    WAVEHDR& h = lpWaveHdr->WaveHdr;
    const WorkScope work(*this);
    TACMConvert* c = FConvert;
    // Kept so a load whose conversion turns stale can be undone.
    const uint32_t recorded_before = h.dwBytesRecorded;
    // Free space left in the buffer: length 4096 with 1000 recorded gives 3096.
    int64_t wanted = int64_t{h.dwBufferLength} - h.dwBytesRecorded;
    int empty = 0;
    for (;;) {
        // Pending output first: 5000 pending and 3096 wanted copies 3096 and keeps 1904 for the
        // next load.
        const int32_t take =
            static_cast<int32_t>(std::clamp<int64_t>(pending_output(c), 0, std::max<int64_t>(wanted, 0)));
        if (take > 0) {
            std::memcpy(h.lpData + h.dwBytesRecorded, c->lpDstBuffer + c->DstRead, static_cast<size_t>(take));
            c->DstRead += take;
            h.dwBytesRecorded += static_cast<uint32_t>(take);
            wanted -= take;
        }
        // A loop mark stops the fill, so one buffer never carries bytes from both sides of a jump
        // back to the start.
        if (lpWaveHdr->LoopRec.LoopedMark != 0 || !FStarted || wanted <= 0 || RefillCancelled()) break;

        int32_t got = 0;
        if (!FInputEnded) {
            // The source buffer is loaded through a fresh header that carries the loop record up
            // and back, so the reader's loop counting goes on across the conversion.
            FLoadHdr = TMMWaveHdr{};
            FLoadHdr.WaveHdr.lpData = reinterpret_cast<char*>(c->lpSrcBuffer);
            FLoadHdr.WaveHdr.dwBufferLength = static_cast<uint32_t>(c->SrcBufSize);
            FLoadHdr.LoopRec = lpWaveHdr->LoopRec;
            FMoreFromInput = false;
            bool more = false;
            TMMDSPComponent::BufferLoad(&FLoadHdr, more);
            FMoreFromInput = more;
            got = static_cast<int32_t>(
                std::min<uint32_t>(FLoadHdr.WaveHdr.dwBytesRecorded, static_cast<uint32_t>(c->SrcBufSize)));
            lpWaveHdr->LoopRec = FLoadHdr.LoopRec;
            if (got <= 0 && RefillCancelled()) {
                // An input that gave up on a dropped refill has not ended.
                FMoreFromInput = true;
                break;
            }
            // No more buffers, or an empty one, ends the input; the loop then drains the streams.
            if (!more || got <= 0) FInputEnded = true;
            // A handler on the way up may have stopped this component or
            // changed its formats: what this load converted was for the
            // old output format and must not go out under the new one.
            if (!Converting()) {
                h.dwBytesRecorded = recorded_before;
                MoreBuffers = false;
                return;
            }
            if (!FStarted) break;
        }

        int32_t result;
        if (got > 0) {
            result = acmDoConvert(c, got);
            if (result > 0) continue;
            if (!FInputEnded) {
                // A call that only parked a partial block took its bytes.
                if ((result < 0 || !c->SrcPending) && ++empty >= kMaxEmptyConversions) Fail();
                continue;
            }
        } else if (!FStarted) {
            break;
        }
        // The input has ended: drain what the streams hold. The bytes of this
        // load are inside the streams already, so the end pass gets none.
        result = acmEndConvert(c, 0);
        if (result <= 0) break;
    }
    // More is reported while running and the input may have more, converted bytes wait, or a
    // partial block is parked.
    MoreBuffers = FStarted && (FMoreFromInput || pending_output(c) > 0 || c->SrcPending);
}

void TMMACMConverter::BufferReady(TMMWaveHdr* lpWaveHdr) {
    std::unique_lock lock(FWork);
    // Not converting: unconverted bytes pass on only while the announced format is the unconverted
    // one.
    if (!FOpen || !FStarted || !Converting()) {
        const bool converted = FOutputConverted;
        lock.unlock();
        // Unconverted bytes under the converted format go nowhere.
        if (!converted) TMMDSPComponent::BufferReady(lpWaveHdr);
        return;
    }
    // Without an output the bytes go nowhere.
    if (!GetOutput()) return;

    const WorkScope work(*this);
    TACMConvert* c = FConvert;
    const char* data = lpWaveHdr->WaveHdr.lpData;
    int64_t left = lpWaveHdr->WaveHdr.dwBytesRecorded;
    try {
        while (FStarted && left > 0) {
            // The input goes in source-buffer pieces: 20000 bytes with a buffer of 8192 gives
            // 8192, 8192 and 3616.
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(left, c->SrcBufSize));
            std::memcpy(c->lpSrcBuffer, data, static_cast<size_t>(n));
            data += n;
            left -= n;
            // A conversion that gave nothing, parked nothing and has NoOutput unset counts as a
            // failure.
            if (acmDoConvert(c, n) <= 0 && !c->SrcPending && !c->NoOutput) Fail();
            while (FStarted && Converting() && pending_output(c) > 0) {
                // Pieces of the buffer size, at least one byte so the loop always advances: 10000
                // pending with a size of 4096 gives 4096, 4096 and 1808.
                const int32_t piece = std::min(pending_output(c), std::max<int32_t>(GetBufferSize(), 1));
                FLoadHdr = TMMWaveHdr{};
                FLoadHdr.WaveHdr.lpData = reinterpret_cast<char*>(c->lpDstBuffer + c->DstRead);
                FLoadHdr.WaveHdr.dwBufferLength = static_cast<uint32_t>(piece);
                FLoadHdr.WaveHdr.dwBytesRecorded = static_cast<uint32_t>(piece);
                // Advanced before the hand-down, so work re-entered from downstream sees these
                // bytes as taken.
                c->DstRead += piece;
                TMMDSPComponent::BufferReady(&FLoadHdr);
            }
        }
    } catch (...) {
        // Any error on the way down, the chain's included, leaves the converter marked unable to
        // convert.
        FCanConvert = false;
        throw;
    }
}

// ---- TMMPCMConverter ------------------------------------------------------

TMMPCMConverter::TMMPCMConverter(TMMComponent* AOwner) : TMMACMConverter(AOwner) {}

void TMMPCMConverter::SetAutoConvert(bool Value) {
    if (Value == FAutoConvert) return;
    FAutoConvert = Value;
    SetWaveParams();
}

void TMMPCMConverter::SetSampleRate(int32_t Value) {
    // Clamped before the comparison: 96000 becomes 88200 and 4000 becomes 8000.
    Value = std::clamp<int32_t>(Value, 8000, 88200);
    if (Value == FSampleRate) return;
    FSampleRate = Value;
    SetWaveParams();
}

void TMMPCMConverter::SetBitLength(TMMBits Value) {
    if (Value == FBitLength) return;
    FBitLength = Value;
    SetWaveParams();
}

void TMMPCMConverter::SetMode(TMMMode Value) {
    // Only mono and stereo are taken; any other mode is ignored.
    if (Value == FMode || (Value != TMMMode::mMono && Value != TMMMode::mStereo)) return;
    FMode = Value;
    SetWaveParams();
}

void TMMPCMConverter::SetRequired(TMMRequiredParams Value) {
    // Bits outside rpAll are dropped, so they never count as a change.
    Value &= rpAll;
    if (Value == FRequired) return;
    FRequired = Value;
    SetWaveParams();
}

void TMMPCMConverter::SetWaveParams() {
    SuggestFormat();
    // Without a target (disabled, or no format could be built) the input format is offered
    // instead.
    SetPWaveFormat(FTargetFormat ? FTargetFormat : FInputFormat);
}

void TMMPCMConverter::SetPWaveFormat(const WAVEFORMATEX* Value) {
    if (!Value || (ComponentState() & (csLoading | csDestroying))) return;
    // Outside design time a format that pcmIsValidFormat rejects raises an error and is not
    // applied.
    if (!IsDesigning() && !pcmIsValidFormat(Value)) throw EMMConverterError(LoadResStr(62));
    TMMACMConverter::SetPWaveFormat(Value);
}

void TMMPCMConverter::SuggestFormat() {
    ReplaceTarget(nullptr);
    if (!GetEnabled()) return;
    // 8-bit gives 8 and 16-bit gives 16; mono gives one channel and stereo two.
    const uint16_t own_bits = static_cast<uint16_t>((static_cast<int>(FBitLength) + 1) * 8);
    const uint16_t own_channels = static_cast<uint16_t>(static_cast<int>(FMode) + 1);
    WAVEFORMATEX result{};
    if (FInputFormat) {
        result = acmSuggestPCMFormat(FInputFormat);
        // Only the required parameters replace the suggestion: a suggested 44100 Hz, 16-bit stereo
        // with only the rate required at 22050 gives 22050 Hz, 16-bit stereo.
        if (!FAutoConvert) {
            uint16_t bits = result.wBitsPerSample, channels = result.nChannels;
            int32_t rate = static_cast<int32_t>(result.nSamplesPerSec);
            if (FRequired & rpBits) bits = own_bits;
            if (FRequired & rpChannels) channels = own_channels;
            if (FRequired & rpSampleRate) rate = FSampleRate;
            pcmBuildWaveHeader(&result, bits, channels, rate);
        }
    } else {
        // With no input the target comes wholly from the component's own settings.
        pcmBuildWaveHeader(&result, own_bits, own_channels, FSampleRate);
    }
    // A format tag of 0 leaves no target.
    if (result.wFormatTag != 0) ReplaceTarget(wioCopyWaveFormat(&result));
}

}  // namespace mm
