/*
 * Builds the folder road's cart-list rows from a cart header. Names and paths go in as host bytes,
 * the header's text fields are converted to UTF-8, and lengths and dates get both a display text
 * and a sortable value. The caller carries the bit rate from row to row by reference.
 */
#include "app/cart_rows.h"

#include <algorithm>
#include <string_view>

#include "app/cart_list_fields.h"
#include "app/cp1252.h"
#include "app/display_text.h"
#include "app/path_bytes.h"
#include "store/cart_header.h"

namespace quelmo {

// "????.daf": four characters, then ".daf" in any letter case.
bool isCartFileName(const QString& name) {
    // The size of 8 is the four-character stem plus ".daf": 1234.DAF passes, while 12345.daf and
    // 12.daf fail.
    return name.size() == 8 && name.endsWith(QStringLiteral(".daf"), Qt::CaseInsensitive);
}

int32_t rowBitRate(const CartHeader& h, int32_t previous) {
    // Integer division truncates, so PCM at 44100 Hz stereo gives 16 * 2 * 44 = 1408.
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
    // Reached for an audio type that no case names; the previous rate is kept.
    return previous;
}

ReportRow folderRow(const CartHeader* h, const QString& fileName, const QString& path, int32_t& bitRate) {
    ReportRow row(kCartFieldCount);
    fillFolderRow(row, h, pathBytes(fileName), pathBytes(path), bitRate);
    return row;
}

namespace {

// A text field of the header as it stands (up to its first NUL).
std::string_view headerText(const CartHeader& h, std::size_t at, std::size_t width) {
    const auto* begin = reinterpret_cast<const char*>(h.bytes.data() + at);
    // This is a view into the header's own bytes, valid only while the header lives. A field with
    // no NUL spans its full width.
    return std::string_view(begin, static_cast<std::size_t>(std::find(begin, begin + width, '\0') - begin));
}

}  // namespace

void fillFolderRow(ReportRow& row, const CartHeader* h, std::string_view fileName, std::string_view path,
                   int32_t& bitRate) {
    row.resetUtf8(kCartNumber).append(fileName);
    row.resetUtf8(kFileLocation).append(path);
    // Every field is set again because one row is refilled for each cart. Without a header, Type
    // through StopDate are blanked with no sort value, and bitRate stays as passed in.
    if (!h) {
        for (int f = kType; f <= kStopDate; ++f) {
            row.resetUtf8(f);
            row.setValue(f, ReportRow::kNoValue);
        }
        return;
    }
    row.resetUtf8(kType).append(h->is_multi_cut() ? "M" : h->is_single() ? "S" : "");
    // This must come before the BlocksToMs calls below, which convert block counts using this
    // row's rate.
    bitRate = rowBitRate(*h, bitRate);
    appendCp1252AsUtf8(row.resetUtf8(kDescription),
                       headerText(*h, cart_field::kDescription, cart_field::kDescriptionLen));
    appendCp1252AsUtf8(row.resetUtf8(kAgency), headerText(*h, cart_field::kAgency, cart_field::kAgencyLen));
    appendCp1252AsUtf8(row.resetUtf8(kLogLength),
                       headerText(*h, cart_field::kLogLength, cart_field::kLogLengthLen));
    const int32_t length = BlocksToMs(h->length_blocks(), bitRate);
    appendHms(row.resetUtf8(kActualLength), length);
    // Both text and number are set so that SortKind::Value sorts by milliseconds rather than by
    // text.
    row.setValue(kActualLength, length);
    if (h->is_multi_cut()) {
        // Its bytes 132 on hold the next cut and the cut table, not an aux
        // mark: a time made of them would be no time of the cart.
        row.resetUtf8(kAuxMark);
        row.setValue(kAuxMark, ReportRow::kNoValue);
    } else {
        const int32_t aux = BlocksToMs(static_cast<int32_t>(h->aux_mark()), bitRate);
        appendHms(row.resetUtf8(kAuxMark), aux);
        row.setValue(kAuxMark, aux);
    }
    appendHeaderDate(row.resetUtf8(kStartDate), h->start_date());
    row.setValue(kStartDate, cart_day_number(h->start_date()));
    appendHeaderDate(row.resetUtf8(kStopDate), h->end_date());
    row.setValue(kStopDate, cart_day_number(h->end_date()));
}

}  // namespace quelmo
