// Fade lists and cut lists built from untrusted bytes: fade points at any
// positions (off the frame grid too), any gains, any PCM format, buffers split
// at any length; cut regions added, located and deleted in any order. Nothing
// may crash, divide by zero or touch memory outside the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/pcm/mmcutlist.h"
#include "engine/pcm/mmfade.h"
#include "fuzz/fuzz_reader.h"

namespace {

using fuzz_input::Reader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    mm::WAVEFORMATEX f{};
    f.wFormatTag = mm::WAVE_FORMAT_PCM;
    f.nChannels = r.take<uint8_t>() % 4;
    f.wBitsPerSample = (r.take<uint8_t>() & 1) ? 16 : 8;
    f.nSamplesPerSec = 8000;

    mm::TMMFadeList fades;
    const int points = r.take<uint8_t>() % 12;
    for (int i = 0; i < points; ++i) {
        mm::TMMFadePoint p{};
        p.Position = r.take<int16_t>();
        p.Volume = r.take<int16_t>();
        p.LeftGain = r.take<int16_t>() * 2;
        p.RightGain = r.take<int16_t>() * 2;
        fades.Add(p);
    }
    fades.Sort();
    fades.CurrentPosition = r.take<int16_t>();
    fades.CurrentLeft = r.take<int16_t>();
    fades.CurrentRight = r.take<int16_t>();
    (void)fades.CalcFadeVolume(r.take<int16_t>());

    std::vector<uint8_t> buf(r.take<uint8_t>() * 4u + 1u);
    size_t at = 0;
    while (at < buf.size()) {
        size_t piece = r.take<uint8_t>() % 97 + 1;
        if (piece > buf.size() - at) piece = buf.size() - at;
        mm::pcmVolumeFade(&f, buf.data() + at, static_cast<int32_t>(piece), &fades);
        at += piece;
    }

    mm::TMMCutList cuts;
    while (r.n > 0) {
        const uint8_t op = r.take<uint8_t>() % 4;
        const int32_t a = r.take<int16_t>();
        const int32_t b = r.take<uint8_t>();
        switch (op) {
            case 0:
                cuts.AddRegion(mm::TMMCutRegion{a, 0, b, 0});
                break;
            case 1:
                (void)cuts.FindRegion(a);
                break;
            case 2:
                if (cuts.Count() > 0) cuts.Delete(static_cast<int32_t>(static_cast<uint32_t>(a) % uint32_t(cuts.Count())));
                break;
            default:
                (void)cuts.LocateRegion(a);
                break;
        }
    }
    return 0;
}
