/*
 * Reads and writes report-list column widths in a settings file through the profile calls, using
 * the list's section name and each column position as the key.
 */
#include "app/column_width_store.h"

#include "platform/profile.h"

namespace quelmo {

std::optional<int> ProfileWidthStore::readWidth(const QString& section, int position) {
    const std::optional<std::string> v =
        profile::read_raw(path_, section.toStdString(), std::to_string(position));
    if (!v) return std::nullopt;
    bool ok = false;
    // Surrounding spaces are trimmed, so " 120 " reads as 120. A missing key or a text that is not
    // a number gives no width.
    const int w = QString::fromStdString(*v).trimmed().toInt(&ok);
    return ok ? std::optional<int>(w) : std::nullopt;
}

bool ProfileWidthStore::writeWidths(const QString& section, const std::vector<int>& widths) {
    std::vector<profile::Entry> entries;
    entries.reserve(widths.size());
    for (std::size_t i = 0; i < widths.size(); ++i)
        entries.emplace_back(std::to_string(i), std::to_string(widths[i]));
    return profile::write_values(path_, section.toStdString(), entries);
}

}  // namespace quelmo
