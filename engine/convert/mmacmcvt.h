// Chain links that convert their input's wave format through the ACM.
//
// TMMACMConverter converts what passes through it from its input's format to
// a target format (the format given with SetPWaveFormat), directly or through
// intermediate PCM streams. When nothing needs converting, or the component is
// disabled, or the conversion is impossible (its output format is then the
// input's), buffers pass through untouched. TMMPCMConverter chooses its
// target itself: the ACM's PCM suggestion for the input (AutoConvert), or PCM
// built from its BitLength, Mode and SampleRate.
//
// The component never labels bytes with a format they are not in: while its
// output format is the converted one but no conversion runs (closed, stopped,
// after a failed conversion, or after the target changed under an open
// conversion), loads give no bytes and MoreBuffers false, and pushed buffers
// go nowhere. Reopening (or the next PrepareConversion, after a failure)
// brings conversion back.
//
// Thread contract: formats, settings, PrepareConversion and the state
// notifications run on the thread that owns the chain (the user-interface
// thread). BufferLoad and BufferReady run on the thread that loads or hands
// on buffers. The must-convert, can-convert and output flags are atomics, so
// setters may run while loads do; the conversion record, its buffers and the
// started and input-ended flags are guarded by the component's work lock,
// which a load holds while it pulls from its input and a push while it hands
// pieces on. Stop, Close and Reseting take that lock, so they must not be
// called from inside this component's own load or push (an input's or
// output's buffer handler). The lock is never held while the format is passed
// downstream. An owner that reads the formats from its load thread (the
// audio-file component) swaps them under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/chain/mmdsp.h"
#include "engine/chain/mmexcept.h"
#include "engine/chain/mmtypes.h"
#include "engine/convert/mmacmsup.h"

namespace mm {

class EMMConverterError : public Exception {
  public:
    using Exception::Exception;
};

enum class TMMConvertQuality : uint8_t { cqHigh, cqLow };

class TMMACMConverter : public TMMDSPComponent {
  public:
    explicit TMMACMConverter(TMMComponent* AOwner = nullptr);
    ~TMMACMConverter() override;

    // Changing it does not re-evaluate the conversion (PrepareConversion does).
    bool GetEnabled() const { return FEnabled; }
    void SetEnabled(bool Value) { FEnabled = Value; }
    TMMConvertQuality GetQuality() const { return FQuality; }
    void SetQuality(TMMConvertQuality Value) { FQuality = Value; }

    // Re-evaluates the target and the flags; the output format becomes the
    // target when the conversion is needed and possible, else the input's.
    void PrepareConversion();
    // True when no conversion is needed or when it is possible.
    bool GetCanConvert() const;

    void Open();
    void Close();
    void Start();
    void Stop();

    // A new target (the caller's wanted format); null is ignored.
    void SetPWaveFormat(const WAVEFORMATEX* Value) override;
    // The input announces its format.
    void ChangePWaveFormat(const WAVEFORMATEX* Value) override;

    void Opened() override;
    void Closed() override;
    void Started() override;
    void Stopped() override;
    void Reseting() override;
    void BufferReady(TMMWaveHdr* lpWaveHdr) override;
    void BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) override;

    bool ExposesInput() const override { return true; }
    bool ExposesOutput() const override { return true; }

    const WAVEFORMATEX* InputFormat() const { return FInputFormat; }
    const WAVEFORMATEX* WantedFormat() const { return FWantedFormat; }
    const WAVEFORMATEX* TargetFormat() const { return FTargetFormat; }
    bool MustConvert() const { return FMustConvert; }
    bool IsConverterOpen() const { return FOpen; }
    bool IsConverterStarted() const { return FStarted; }
    // The stages of the running conversion (0 without one).
    int ConversionStages();

  protected:
    void Loaded() override;
    void BeforeDestruction() override;
    // Replaces the target: here a copy of the wanted format when enabled.
    virtual void SuggestFormat();
    // Takes ownership of a global-heap format copy (null allowed).
    void ReplaceTarget(WAVEFORMATEX* Value);

    WAVEFORMATEX* FInputFormat = nullptr;
    WAVEFORMATEX* FWantedFormat = nullptr;
    WAVEFORMATEX* FTargetFormat = nullptr;

  private:
    bool Converting() const;
    void EndOfStream(bool& MoreBuffers);
    [[noreturn]] void Fail();

    bool FEnabled = true;
    TMMConvertQuality FQuality = TMMConvertQuality::cqLow;
    std::atomic<bool> FOpen{false};
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FMustConvert{false};
    std::atomic<bool> FCanConvert{false};
    // The output format is the target (not the input's).
    std::atomic<bool> FOutputConverted{false};
    // The running record was built for the present input and output formats.
    std::atomic<bool> FRecordMatches{false};

    std::mutex FWork;  // guards everything below
    TACMConvert* FConvert = nullptr;
    WAVEFORMATEX FRecordSrc{};
    WAVEFORMATEX FRecordDst{};
    bool FMoreFromInput = false;
    bool FInputEnded = false;
    TMMWaveHdr FLoadHdr{};
};

enum TMMRequiredParam : uint8_t { rpBits = 1, rpChannels = 2, rpSampleRate = 4 };
using TMMRequiredParams = uint8_t;  // a set of TMMRequiredParam
inline constexpr TMMRequiredParams rpAll = rpBits | rpChannels | rpSampleRate;

class TMMPCMConverter : public TMMACMConverter {
  public:
    explicit TMMPCMConverter(TMMComponent* AOwner = nullptr);

    bool GetAutoConvert() const { return FAutoConvert; }
    void SetAutoConvert(bool Value);
    int32_t GetSampleRate() const { return FSampleRate; }
    // Clamped to 8000 .. 88200 Hz.
    void SetSampleRate(int32_t Value);
    TMMBits GetBitLength() const { return FBitLength; }
    void SetBitLength(TMMBits Value);
    TMMMode GetMode() const { return FMode; }
    // Only mono and stereo; mMultiChannel is ignored.
    void SetMode(TMMMode Value);
    TMMRequiredParams GetRequired() const { return FRequired; }
    void SetRequired(TMMRequiredParams Value);

    // Suggests the target and sets it (the input format when there is none).
    void SetWaveParams();

    // Only valid PCM; anything else raises EMMConverterError "Invalid WaveFormat"
    // (not in design mode).
    void SetPWaveFormat(const WAVEFORMATEX* Value) override;

  protected:
    void SuggestFormat() override;

  private:
    bool FAutoConvert = true;
    int32_t FSampleRate = 11025;
    TMMBits FBitLength = TMMBits::b8Bit;
    TMMMode FMode = TMMMode::mMono;
    TMMRequiredParams FRequired = rpAll;
};

}  // namespace mm
