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
// started and input-ended flags are guarded by the component's work lock
// (re-entrant), which a load holds while it pulls from its input and a push
// while it hands pieces on; Stop, Close and Reseting on another thread wait
// for the load or push to return. A handler on this component's own load or
// push path (an input's or output's buffer handler) may call Stop (the load
// ends at its next step), Reseting (the flush comes when the load or push
// returns) or change the formats (that load gives no bytes, as above); Close
// there raises EMMConverterError, since the running step uses the record.
// An owner that reads the formats from its load thread (the audio-file
// component) swaps them under its own lock. A load gives up between pulls
// from its input once its refill is cancelled (RefillCancelled).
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
    // Drops what the streams hold (FWork held, no load or push running).
    void Flush();
    // Marks a load or push that uses the record (FWork held).
    class WorkScope {
      public:
        explicit WorkScope(TMMACMConverter& c);
        ~WorkScope();
        WorkScope(const WorkScope&) = delete;
        WorkScope& operator=(const WorkScope&) = delete;

      private:
        TMMACMConverter& c_;
    };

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

    // Re-entrant: a handler on the load or push path (the input's or the
    // output's) may call Stop or Reseting on this thread.
    std::recursive_mutex FWork;  // guards everything below
    // Loads and pushes of this component on the thread that holds FWork.
    int FWorkDepth = 0;
    // A Reseting asked inside a load or push, done when it returns.
    bool FResetPending = false;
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
