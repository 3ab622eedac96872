// ADPCM from untrusted bytes: a format record (built from fields, so that the
// checks are passed often, or taken raw) and data into the Microsoft ADPCM
// check, decoder and encoder with exact-size buffers; the IMA and DVI decoders
// with any record; and the ADPCM converter pulling the data in pieces of any
// size into buffers of any size. Nothing may crash, overflow or touch memory
// outside its buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/convert/mmadcvt.h"
#include "engine/convert/mmadpcm.h"
#include "engine/convert/mmantex.h"
#include "engine/pcm/mmpcmsup.h"

namespace {

// Once the bytes run out, take returns zero, or a value padded with zeros past the last bytes, so
// building from short input never fails.
struct Reader {
    const uint8_t* p;
    size_t n;
    template <class T>
    T take() {
        T v{};
        const size_t k = n < sizeof(T) ? n : sizeof(T);
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }
};

// Writes little-endian, the byte order of the format record's fields.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v & 0xFF);
    b[at + 1] = uint8_t(v >> 8);
}

// A record as large as its cbSize says, never larger.
std::vector<uint8_t> make_record(Reader& r) {
    // Bit 0 picks a raw record. Otherwise bits 1-3 pick the tag, bit 4 takes bits per sample from
    // the input, bit 5 flips a coefficient byte, bit 6 truncates the record and bit 7 picks the
    // truncated size.
    const uint8_t mode = r.take<uint8_t>();
    if (mode & 1) {
        std::vector<uint8_t> b(18);
        for (auto& v : b) v = r.take<uint8_t>();
        // Capping cbSize at the bytes left, and below 64, makes the extra bytes come from the
        // input, and cbSize is written to match the record's length.
        const uint16_t cb = std::min<uint16_t>(r.take<uint16_t>() % 64, uint16_t(std::min<size_t>(r.n, 64)));
        put16(b, 16, cb);
        for (uint16_t i = 0; i < cb; ++i) b.push_back(r.take<uint8_t>());
        return b;
    }
    std::vector<uint8_t> b(mm::ADPCMFormatBytes);
    static const uint16_t tags[] = {mm::WAVE_FORMAT_ADPCM, 3, 0x33, 0x206, mm::WAVE_FORMAT_PCM};
    // Five tags are chosen from, so the ADPCM tag, the PCM tag and three others all reach the
    // checks.
    put16(b, 0, tags[(mode >> 1) % 5]);
    // Channel counts 0..5, so both zero and counts above stereo are tried.
    put16(b, 2, uint16_t(r.take<uint8_t>() % 6));
    b[4] = 0x40;
    b[5] = 0x1F;  // 8000 Hz
    // Block align comes straight from the input and can be 0 or disagree with the other fields.
    put16(b, 12, r.take<uint16_t>());
    put16(b, 14, (mode & 0x10) ? r.take<uint8_t>() : 4);
    put16(b, 16, mm::ADPCMExtraBytes);
    // Samples per block at offset 18, then the coefficient count and the standard table, so built
    // records pass the format check often.
    put16(b, 18, r.take<uint16_t>());
    put16(b, 20, mm::ADPCMNumCoef);
    for (int i = 0; i < mm::ADPCMNumCoef; ++i) {
        put16(b, 22 + 4 * i, uint16_t(mm::ADPCMStandardCoef[i].iCoef1));
        put16(b, 24 + 4 * i, uint16_t(mm::ADPCMStandardCoef[i].iCoef2));
    }
    // Since C++17 the right operand of ^= is evaluated first, so the mask byte is taken before the
    // index byte; the index stays within the first 28 coefficient bytes.
    if (mode & 0x20) b[22 + r.take<uint8_t>() % 28] ^= r.take<uint8_t>();
    if (mode & 0x40) {
        // mode >> 7 is 0 or 1, so the record shrinks to 18 or 34 bytes, and cbSize is rewritten to
        // the new extra length.
        b.resize(18 + (mode >> 7) * 16);
        put16(b, 16, uint16_t(b.size() - 18));
    }
    return b;
}

// An input serving the data in pieces of a chosen size.
class Source : public mm::TMMDSPComponent {
  public:
    std::vector<uint8_t> data;
    size_t pos = 0, piece = 1;
    bool ExposesOutput() const override { return true; }
    void BufferLoad(mm::TMMWaveHdr* h, bool& more) override {
        // Serves the smallest of the buffer's length, the piece size and the data left; more turns
        // false once the last byte is served, which ends the loop in run_converter.
        const size_t n = std::min({size_t(h->WaveHdr.dwBufferLength), piece, data.size() - pos});
        if (n) std::memcpy(h->WaveHdr.lpData, data.data() + pos, n);
        pos += n;
        h->WaveHdr.dwBytesRecorded = uint32_t(n);
        more = pos < data.size();
    }
};

void run_converter(const std::vector<uint8_t>& record, const std::vector<uint8_t>& data, Reader& r) {
    auto source = mm::MakeComponent<Source>();
    auto conv = mm::MakeComponent<mm::TMMADPCMConverter>();
    conv->SetBitLength(r.take<uint8_t>() & 1 ? mm::TMMBits::b8Bit : mm::TMMBits::b16Bit);
    source->data = data;
    source->piece = 1 + r.take<uint16_t>() % 5000;
    source->SetPWaveFormat(reinterpret_cast<const mm::WAVEFORMATEX*>(record.data()));
    conv->SetInput(source.get());
    // Formats the converter refuses end here, and Opened may still throw the ADPCM error, which
    // also ends the run.
    if (!conv->GetCanConvert()) return;
    try {
        conv->Opened();
    } catch (const mm::EMMADPCMError&) {
        return;
    }
    conv->Started();
    const uint32_t size = 1 + r.take<uint16_t>() % 20000;
    // The header and its data share one vector, with lpData just past the header, so writes past
    // size go outside the vector's memory.
    std::vector<uint8_t> block(mm::WaveHdrDataOffset + size);
    auto* h = reinterpret_cast<mm::TMMWaveHdr*>(block.data());
    bool more = true;
    // At most 4000 loads, so a converter that keeps reporting more data still ends.
    for (int i = 0; more && i < 4000; ++i) {
        *h = mm::TMMWaveHdr{};
        h->WaveHdr.lpData = mm::WaveHdrData(h);
        h->WaveHdr.dwBufferLength = size;
        more = false;
        conv->BufferLoad(h, more);
        if (h->WaveHdr.dwBytesRecorded > size) std::abort();
    }
    conv->Stopped();
    conv->Closed();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    Reader r{bytes, size};
    const std::vector<uint8_t> record = make_record(r);
    const auto* fmt = reinterpret_cast<const mm::WAVEFORMATEX*>(record.data());
    const bool eight = r.take<uint8_t>() & 1;
    // The decode buffer is exactly capacity bytes (0..65535), so any write past it leaves the
    // vector.
    const int32_t capacity = r.take<uint16_t>();
    const std::vector<uint8_t> data(r.p, r.p + r.n);

    const bool valid = mm::adpcmIsValidFormat(fmt);
    mm::WAVEFORMATEX pcm{};
    // The PCM target takes the record's channel count only when the record is valid; otherwise it
    // is mono.
    mm::pcmBuildWaveHeader(&pcm, eight ? 8 : 16, valid ? fmt->nChannels : 1, 8000);
    std::vector<uint8_t> out(static_cast<size_t>(capacity));
    const int32_t n = mm::adpcmDecode4Bit(fmt, &pcm, data.data(), out.data(), int32_t(data.size()), capacity);
    // The decoded count must lie in 0..capacity and be a whole number of PCM frames.
    if (n < 0 || n > capacity || (n > 0 && n % pcm.nBlockAlign != 0)) std::abort();

    if (valid) {
        const int32_t bound = mm::adpcmEncodeBound(&pcm, fmt, int32_t(data.size()));
        std::vector<uint8_t> codes(static_cast<size_t>(bound));
        const int32_t m = mm::adpcmEncode4Bit(&pcm, fmt, data.data(), codes.data(), int32_t(data.size()));
        if (m < 0 || m > bound) std::abort();
    }

    // The raw-stream decoders with whatever record the bytes give.
    mm::TIMA_PARAMS params{};
    // The params take the record's first bytes, and stay zero beyond a shorter record.
    std::memcpy(&params, record.data(), std::min(sizeof params, record.size()));
    std::vector<uint8_t> pcm_out(data.size() * 4);
    using Decoder = int32_t (*)(const void*, void*, int32_t, mm::TIMA_PARAMS&);
    for (Decoder d : {Decoder(mm::WMIMATOPCM), Decoder(mm::WSIMATOPCM), Decoder(mm::WMDVITOPCM),
                      Decoder(mm::WSDVITOPCM)}) {
        // Each decoder gets a fresh copy, so one decoder's changes to the params do not feed the
        // next.
        mm::TIMA_PARAMS p = params;
        if (d(data.data(), pcm_out.data(), int32_t(data.size()), p) > int32_t(pcm_out.size())) std::abort();
    }

    // The converter's choices come from the first 8 data bytes, while it still receives the whole
    // data.
    Reader rest{data.data(), std::min<size_t>(data.size(), 8)};
    run_converter(record, data, rest);
    return 0;
}
