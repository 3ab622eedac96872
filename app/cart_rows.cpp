#include "app/cart_rows.h"

#include "app/cart_list_fields.h"
#include "app/cp1252.h"
#include "app/display_text.h"
#include "store/cart_header.h"

namespace quelmo {

int32_t rowBitRate(const CartHeader& h, int32_t previous) {
    const int32_t khz = h.sample_rate() / 1000;  // 44100 Hz counts as 44 kHz
    switch (CartAudioType(h)) {
        case CartAudioCode::PCM:
            return 16 * h.channels() * khz;
        case CartAudioCode::AptX:
            return 4 * h.channels() * khz;
        case CartAudioCode::MPEG: {
            const int32_t rate = h.mpeg_bit_rate();
            return rate > 0 ? rate : previous;
        }
    }
    return previous;
}

ReportRow folderRow(const CartHeader* h, const QString& fileName, const QString& path, int32_t& bitRate) {
    ReportRow row(kCartFieldCount);
    row.setAsString(kCartNumber, fileName);
    row.setAsString(kFileLocation, path);
    if (!h) return row;

    if (h->is_multi_cut())
        row.setUtf8(kType, "M");
    else if (h->is_single())
        row.setUtf8(kType, "S");
    bitRate = rowBitRate(*h, bitRate);
    row.setUtf8(kDescription, cp1252ToUtf8(h->description()));
    row.setUtf8(kAgency, cp1252ToUtf8(h->agency()));
    row.setUtf8(kLogLength, cp1252ToUtf8(h->log_length()));
    const int32_t length = BlocksToMs(h->length_blocks(), bitRate);
    // The aux mark is read as a block count whatever the cart's kind.
    const int32_t aux = BlocksToMs(static_cast<int32_t>(h->aux_mark()), bitRate);
    row.setUtf8(kActualLength, hmsBytes(length));
    row.setValue(kActualLength, length);
    row.setUtf8(kAuxMark, hmsBytes(aux));
    row.setValue(kAuxMark, aux);
    row.setUtf8(kStartDate, headerDateBytes(h->start_date()));
    row.setValue(kStartDate, cart_day_number(h->start_date()));
    row.setUtf8(kStopDate, headerDateBytes(h->end_date()));
    row.setValue(kStopDate, cart_day_number(h->end_date()));
    return row;
}

}  // namespace quelmo
