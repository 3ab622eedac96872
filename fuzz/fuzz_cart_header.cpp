// Cart header reading over arbitrary file contents: the reader must stay inside
// its fields and the view must be the file's bytes (zero past the end).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_file.h"
#include "store/cart_header.h"

using fuzz_file::put;
using fuzz_file::temp_path;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quelmo;
    // The scratch file now holds exactly the input, which may be empty.
    put(data, size);
    CartHeader h;
    // Reading must succeed for any contents, even an empty file.
    if (!ReadCartFileHeader(h, temp_path())) std::abort();
    // The first 252 header bytes must be the file's bytes, zero where the file is shorter.
    for (size_t i = 0; i < 252; ++i)
        if (h.bytes[i] != (i < size ? data[i] : 0)) std::abort();
    const int version = cart_version_of(std::span<const uint8_t>(data, size < 256 ? size : 256));
    // The version taken from the raw first 256 bytes must agree with the header's and with the one
    // read from the file.
    if (version != cart_version_of(h) || version != CartFileVersion(temp_path())) std::abort();
    if (version == kCartVersion14) {
        // For version 14 the last four header bytes come from file offset 2044, zero past the end.
        for (size_t i = 0; i < 4; ++i)
            if (h.bytes[252 + i] != (2044 + i < size ? data[2044 + i] : 0)) std::abort();
    }
    const auto type = static_cast<int>(CartAudioType(h));
    if (type < 0 || type > 2) std::abort();
    // The volatile sink keeps these calls from being dropped; each accessor, the cut names of four
    // slots and both millisecond conversions only have to run without crashing.
    volatile size_t sink = h.version_text().size() + h.description().size() + h.agency().size() +
                           h.log_length().size() + static_cast<size_t>(h.sample_rate()) +
                           static_cast<size_t>(h.channels());
    for (size_t slot = 0; slot < 4; ++slot) sink = sink + CutFileName(temp_path(), h.cut_number(slot)).size();
    sink = sink + CutFileName(h.description(), h.next_cut()).size();
    const int32_t ms = BlocksToMs(h.length_blocks(), h.mpeg_bit_rate());
    const int32_t ms2 = BlocksToMs(h.length_blocks(), static_cast<int32_t>(h.u32(cart_field::kAuxMark)));
    const CivilDate d = cart_day_to_date(h.start_date());
    sink = sink + static_cast<size_t>(ms) + static_cast<size_t>(ms2) + static_cast<size_t>(d.day);
    (void)sink;
    return 0;
}
