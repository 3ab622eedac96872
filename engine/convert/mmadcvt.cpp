#include "engine/convert/mmadcvt.h"

#include <algorithm>
#include <cstring>

#include "engine/chain/mmglobalmem.h"
#include "engine/chain/mmrefill.h"
#include "engine/convert/mmadpcm.h"
#include "engine/files/wave_format.h"
#include "engine/pcm/mmpcmsup.h"

namespace mm {

namespace {

constexpr int32_t kPullBytes = 4096;
// Tag 3 carries the IMA layout only at 4 bits per sample; otherwise it is
// IEEE float, which goes elsewhere.
constexpr uint16_t kTagIma = 0x0003;

bool is_ima_family(const WAVEFORMATEX* f) {
    return (f->wFormatTag == kTagIma && f->wBitsPerSample == 4) ||
           f->wFormatTag == WAVE_FORMAT_ANTEX_ADPCME || f->wFormatTag == WAVE_FORMAT_ANTEX_DVI_OKI;
}

uint16_t bits_of(TMMBits b) {
    return b == TMMBits::b8Bit ? 8 : 16;
}

}  // namespace

TMMADPCMConverter::TMMADPCMConverter(TMMComponent* AOwner) : TMMDSPComponent(AOwner) {}

TMMADPCMConverter::~TMMADPCMConverter() {
    Close();
    GlobalFreeMem(input_);
    GlobalFreeMem(target_);
}

void TMMADPCMConverter::Loaded() {
    TMMDSPComponent::Loaded();
    PrepareConversion();
}

void TMMADPCMConverter::SetBitLength(TMMBits Value) {
    if (Value == bits_) return;
    bits_ = Value;
    PrepareConversion();
}

void TMMADPCMConverter::ChangePWaveFormat(const WAVEFORMATEX* Value) {
    if (Value == input_) return;
    WAVEFORMATEX* copy = wioCopyWaveFormat(Value);
    GlobalFreeMem(input_);
    input_ = copy;
    PrepareConversion();
}

void TMMADPCMConverter::SuggestFormat() {
    GlobalFreeMem(target_);
    if (!input_ || !enabled_) return;
    const uint16_t bits = bits_of(bits_);
    auto* t = static_cast<WAVEFORMATEX*>(GlobalAllocMem(sizeof(WAVEFORMATEX)));
    bool ok = false;
    if (input_->wFormatTag == WAVE_FORMAT_ADPCM) {
        ok = adpcmBuildFormatHeader(input_, t, bits, -1, -1);
    } else if (is_ima_family(input_) && (input_->nChannels == 1 || input_->nChannels == 2) &&
               input_->nSamplesPerSec > 0 && input_->nSamplesPerSec <= INT32_MAX) {
        // The raw-stream decoders know mono and stereo only.
        pcmBuildWaveHeader(t, bits, input_->nChannels, int32_t(input_->nSamplesPerSec));
        ok = true;
    }
    if (ok)
        target_ = t;
    else
        GlobalFreeMem(t);
}

void TMMADPCMConverter::PrepareConversion() {
    bool must = false, can = false;
    if (input_ && enabled_ && input_->wFormatTag != WAVE_FORMAT_PCM) {
        must = true;
        SuggestFormat();
        can = target_ && target_->wFormatTag == WAVE_FORMAT_PCM;
    }
    // Each flag changes once, so a load in between never sees a false
    // "nothing to convert" on its way from one conversion to the next.
    must_convert_ = must;
    can_convert_ = can;
    failed_ = false;
    TMMDSPComponent::SetPWaveFormat(can ? target_ : input_);
}

// ---- lifecycle ------------------------------------------------------------

void TMMADPCMConverter::FreeDecoding() {
    decoding_ = false;
    GlobalFreeMem(src_);
    GlobalFreeMem(out_);
    GlobalFreeMem(in_fmt_);
    GlobalFreeMem(out_fmt_);
    out_size_ = pull_size_ = 0;
}

void TMMADPCMConverter::Open() {
    if (open_ || !enabled_) return;
    if (must_convert_) {
        if (can_convert_ && input_ && target_) {
            try {
                in_fmt_ = wioCopyWaveFormat(input_);
                out_fmt_ = wioCopyWaveFormat(target_);
                tag_ = in_fmt_->wFormatTag;
                channels_ = in_fmt_->nChannels;
                eight_ = out_fmt_->wBitsPerSample == 8;
                if (tag_ == WAVE_FORMAT_ADPCM) {
                    unit_ = in_fmt_->nBlockAlign;
                    // At least one block per pull, however large the blocks.
                    pull_size_ = unit_ * std::max(1, kPullBytes / unit_);
                    out_size_ = pull_size_ / unit_ * adpcmSamplesPerBlock(in_fmt_) * out_fmt_->nBlockAlign;
                } else {
                    const bool dvi_stereo = tag_ != kTagIma && channels_ == 2;
                    unit_ = dvi_stereo ? 2 : 1;
                    pull_size_ = kPullBytes;
                    out_size_ = kPullBytes * 4;
                }
                src_ = static_cast<uint8_t*>(GlobalAllocMem(size_t(pull_size_)));
                out_ = static_cast<uint8_t*>(GlobalAllocMem(size_t(out_size_)));
                decoding_ = true;
            } catch (...) {
                FreeDecoding();
                throw;
            }
        } else {
            can_convert_ = false;
        }
        if (!can_convert_) {
            FreeDecoding();
            throw EMMADPCMError();
        }
    }
    open_ = true;
}

void TMMADPCMConverter::Close() {
    if (!open_) return;
    Stop();
    open_ = false;
    FreeDecoding();
}

void TMMADPCMConverter::Start() {
    if (!open_ || started_) return;
    more_from_input_ = false;
    input_ended_ = false;
    decoded_ = taken_ = carry_ = 0;
    params_ = TIMA_PARAMS{};
    started_ = true;
}

// Pending output is dropped by the next Start; a stopped converter reads none
// of it, and in pass-through there is nothing to drop.
void TMMADPCMConverter::Stop() {
    started_ = false;
}

void TMMADPCMConverter::Opened() {
    Open();
    TMMDSPComponent::Opened();
}

void TMMADPCMConverter::Closed() {
    Close();
    TMMDSPComponent::Closed();
}

void TMMADPCMConverter::Started() {
    TMMDSPComponent::Started();
    Start();
}

void TMMADPCMConverter::Stopped() {
    Stop();
    TMMDSPComponent::Stopped();
}

void TMMADPCMConverter::Reseting() {
    TMMDSPComponent::Reseting();
    decoded_ = taken_ = carry_ = 0;
    params_ = TIMA_PARAMS{};
    input_ended_ = false;
}

// ---- decoding -------------------------------------------------------------

// Microsoft ADPCM, block by block, so that one bad block costs only itself.
int32_t TMMADPCMConverter::DecodeBlocks(int32_t bytes) {
    const int32_t frame_bytes = out_fmt_->nBlockAlign;
    int32_t written = 0;
    for (int32_t at = 0; at < bytes; at += unit_) {
        const int32_t n = std::min(unit_, bytes - at);
        const int32_t frames = adpcmBlockFrames(in_fmt_, n);
        if (frames == 0) break;
        int32_t got = adpcmDecode4Bit(in_fmt_, out_fmt_, src_ + at, out_ + written, n, out_size_ - written);
        if (got <= 0) {
            got = std::min(frames * frame_bytes, out_size_ - written);
            pcmFillSilence(out_fmt_, out_ + written, got);
        }
        written += got;
    }
    return written;
}

// Decodes the first `bytes` bytes of the source buffer: whole units, and with
// `flush` also what a partial block holds. Returns the PCM bytes; the carried
// rest moves to the start of the source buffer.
int32_t TMMADPCMConverter::Decode(int32_t bytes, bool flush) {
    const int32_t whole = bytes - bytes % unit_;
    const int32_t decode = tag_ == WAVE_FORMAT_ADPCM && flush ? bytes : whole;
    int32_t n = 0;
    if (tag_ == WAVE_FORMAT_ADPCM) {
        n = DecodeBlocks(decode);
    } else {
        switch (tag_) {
            case kTagIma:
                n = channels_ == 1 ? WMIMATOPCM(src_, out_, decode, params_)
                                   : WSIMATOPCM(src_, out_, decode, params_);
                break;
            default:
                n = channels_ == 1 ? WMDVITOPCM(src_, out_, decode, params_)
                                   : WSDVITOPCM(src_, out_, decode, params_);
                break;
        }
        if (eight_ && n > 0) n = int32_t(pcmBitsPerSampleAlign(8, out_, 16, out_, uint32_t(n)));
    }
    // At the end the lone byte of a DVI pair has no partner: it is dropped.
    carry_ = flush ? 0 : bytes - whole;
    if (carry_ > 0) std::memmove(src_, src_ + whole, size_t(carry_));
    return n;
}

void TMMADPCMConverter::BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) {
    if (!open_ || !started_) {
        TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
        return;
    }
    if (!GetInput()) return;
    WAVEHDR& h = lpWaveHdr->WaveHdr;
    h.dwBytesRecorded = 0;
    if (failed_) {
        MoreBuffers = false;
        return;
    }
    if (!decoding_ || !must_convert_ || !can_convert_) {
        TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
        return;
    }

    const uint32_t wanted = h.dwBufferLength;
    for (;;) {
        const int32_t pending = decoded_ - taken_;
        if (pending > 0) {
            const uint32_t n = std::min<uint32_t>(uint32_t(pending), wanted - h.dwBytesRecorded);
            std::memcpy(h.lpData + h.dwBytesRecorded, out_ + taken_, n);
            taken_ += int32_t(n);
            h.dwBytesRecorded += n;
        }
        if (lpWaveHdr->LoopRec.LoopedMark != 0 || !started_ || h.dwBytesRecorded >= wanted) break;
        if (input_ended_ || RefillCancelled()) break;

        TMMWaveHdr load{};
        load.WaveHdr.lpData = reinterpret_cast<char*>(src_ + carry_);
        load.WaveHdr.dwBufferLength = uint32_t(pull_size_ - carry_);
        load.LoopRec = lpWaveHdr->LoopRec;
        more_from_input_ = false;
        TMMDSPComponent::BufferLoad(&load, more_from_input_);
        const int32_t got = int32_t(std::min(load.WaveHdr.dwBytesRecorded, load.WaveHdr.dwBufferLength));
        lpWaveHdr->LoopRec = load.LoopRec;
        if (got <= 0 && RefillCancelled()) {
            // An input that gave up on a dropped refill has not ended.
            more_from_input_ = true;
            break;
        }
        if (!more_from_input_ || got <= 0) input_ended_ = true;
        if (!started_) break;

        // A loop mark ends the file's data: its last partial block belongs to
        // it, and a raw stream starts again from a clean state.
        const bool looped = load.LoopRec.LoopedMark != 0;
        const int32_t bytes = carry_ + got;
        const bool whole_unit = bytes >= unit_;
        const int32_t n = Decode(bytes, input_ended_ || looped);
        if (looped) params_ = TIMA_PARAMS{};
        if (n <= 0 && whole_unit && !input_ended_) {
            // Decoded nothing from whole data: end the stream rather than pass
            // compressed bytes on under a PCM format.
            can_convert_ = false;
            failed_ = true;
            MoreBuffers = false;
            return;
        }
        decoded_ = std::max(n, 0);
        taken_ = 0;
    }
    MoreBuffers = !input_ended_ || decoded_ > taken_;
}

}  // namespace mm
