// TMMADPCMConverter: a chain link that decodes the ADPCM formats the engine
// knows itself into PCM: Microsoft ADPCM (tag 2) with the block codec, IMA
// (tag 3 at 4 bits) and DVI (tags 0x33, 0x206) with the raw-stream routines,
// each for 1 or 2 channels. Anything else, PCM included, passes through; a
// tag it cannot decode leaves GetCanConvert false, and its owner disables it.
//
// Pulls are whole blocks: the input is asked for nBlockAlign x max(1, 4096 div
// nBlockAlign) bytes, a partial block is carried to the next pull and decoded
// only at the end of the input or at a loop mark. A Microsoft ADPCM block with
// a bad predictor plays as silence. Pushed buffers pass through unconverted.
//
// Thread contract: properties, formats and the state notifications run on the
// user-interface thread; BufferLoad on the thread that loads buffers, which
// sees the settings through atomics only: it decodes with the copies of the
// formats taken at Open, so that setters while open change the flags and the
// output format and never what a running load reads. The owner serialises
// loads with Open, Close, Start and Reseting. A load gives up between pulls
// from its input once its refill is cancelled (RefillCancelled).
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/chain/mmdsp.h"
#include "engine/chain/mmexcept.h"
#include "engine/chain/mmtypes.h"
#include "engine/convert/mmantex.h"

namespace mm {

class EMMADPCMError : public Exception {
  public:
    EMMADPCMError() : Exception("Unable to convert to destination format") {}
};

// The format tags this converter decodes (besides WAVE_FORMAT_ADPCM).
inline constexpr uint16_t WAVE_FORMAT_ANTEX_ADPCME = 0x0033;
inline constexpr uint16_t WAVE_FORMAT_ANTEX_DVI_OKI = 0x0206;

class TMMADPCMConverter : public TMMDSPComponent {
  public:
    explicit TMMADPCMConverter(TMMComponent* AOwner = nullptr);
    ~TMMADPCMConverter() override;

    bool ExposesInput() const override { return true; }
    bool ExposesOutput() const override { return true; }

    // Takes effect at the next PrepareConversion or Open.
    bool GetEnabled() const { return enabled_; }
    void SetEnabled(bool Value) { enabled_ = Value; }
    TMMBits GetBitLength() const { return bits_; }
    void SetBitLength(TMMBits Value);

    // The output format follows only from the input.
    void SetPWaveFormat(const WAVEFORMATEX*) override {}
    void ChangePWaveFormat(const WAVEFORMATEX* Value) override;

    void Opened() override;
    void Closed() override;
    void Started() override;
    void Stopped() override;
    void Reseting() override;
    void BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) override;

    virtual void SuggestFormat();

    void PrepareConversion();
    void Open();
    void Close();
    void Start();
    void Stop();
    // Nothing to convert, or a conversion that can be done.
    bool GetCanConvert() const { return !must_convert_ || can_convert_; }

    const WAVEFORMATEX* TargetFormat() const { return target_; }

  protected:
    void Loaded() override;

  private:
    int32_t Decode(int32_t bytes, bool flush);
    int32_t DecodeBlocks(int32_t bytes);
    void FreeDecoding();

    std::atomic<bool> enabled_{true};
    std::atomic<TMMBits> bits_{TMMBits::b16Bit};
    std::atomic<bool> open_{false};
    std::atomic<bool> started_{false};
    std::atomic<bool> must_convert_{false};
    std::atomic<bool> can_convert_{false};
    // A conversion failed while playing: loads end the stream until the next
    // PrepareConversion.
    std::atomic<bool> failed_{false};
    WAVEFORMATEX* input_ = nullptr;
    WAVEFORMATEX* target_ = nullptr;

    // The running decode, set up by Open and used by loads only.
    bool decoding_ = false;
    WAVEFORMATEX* in_fmt_ = nullptr;
    WAVEFORMATEX* out_fmt_ = nullptr;
    uint16_t tag_ = 0;
    uint16_t channels_ = 0;
    bool eight_ = false;
    int32_t unit_ = 1;  // bytes that decode only together: a block, a DVI byte pair
    int32_t pull_size_ = 0;
    uint8_t* src_ = nullptr;
    uint8_t* out_ = nullptr;
    int32_t out_size_ = 0;
    int32_t carry_ = 0;
    int32_t decoded_ = 0;
    int32_t taken_ = 0;
    bool more_from_input_ = false;
    bool input_ended_ = false;
    TIMA_PARAMS params_{};
};

}  // namespace mm
