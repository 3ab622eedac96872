#include "app/cart_rows.h"

#include "app/cart_list_fields.h"
#include "app/cp1252.h"
#include "app/display_text.h"
#include "store/cart_header.h"

namespace quelmo {

int32_t rowBitRate(const CartHeader& h, int32_t previous) {
    const int32_t khz = h.sample_rate() / 1000;  // 44100 Hz counts as 44 kHz
    switch (CartAudioType(h)) {
        case CartAudioCode::PCM: return 16 * h.channels() * khz;
        case CartAudioCode::AptX: return 4 * h.channels() * khz;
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
        row.setAsString(kType, QStringLiteral("M"));
    else if (h->is_single())
        row.setAsString(kType, QStringLiteral("S"));
    bitRate = rowBitRate(*h, bitRate);
    row.setAsString(kDescription, fromCp1252(h->description()));
    row.setAsString(kAgency, fromCp1252(h->agency()));
    row.setAsString(kLogLength, fromCp1252(h->log_length()));
    const int32_t length = BlocksToMs(h->length_blocks(), bitRate);
    // The aux mark is read as a block count whatever the cart's kind.
    const int32_t aux = BlocksToMs(static_cast<int32_t>(h->aux_mark()), bitRate);
    row.setAsString(kActualLength, hmsText(length));
    row.setValue(kActualLength, length);
    row.setAsString(kAuxMark, hmsText(aux));
    row.setValue(kAuxMark, aux);
    row.setAsString(kStartDate, headerDateText(h->start_date()));
    row.setValue(kStartDate, cart_day_number(h->start_date()));
    row.setAsString(kStopDate, headerDateText(h->end_date()));
    row.setValue(kStopDate, cart_day_number(h->end_date()));
    return row;
}

}  // namespace quelmo
