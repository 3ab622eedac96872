// The rows of the cart list, as the two list roads build them.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/report_model.h"

namespace quelmo {

struct CartHeader;

// "????.daf": four characters, then ".daf" in any letter case.
bool isCartFileName(const QString& name);

// The bit rate in kbit/s of a cart, by its audio type. An MPEG cart whose rate
// code has no entry keeps `previous` (the rate of the row before; 0 for the
// first row).
int32_t rowBitRate(const CartHeader& header, int32_t previous);

// The cut files of a multi-cut cart that exist, in the order of its cut table
// (a number that occurs twice gives two entries), found in the cart's folder
// by exact name first, then without regard to letter case.
QStringList existingCuts(const CartHeader& header, const QString& cartPath);

// A row of the folder road. `header` is null when the cart's header could not be
// read: the row then has only its name and path (its other columns empty) and
// the bit rate is kept. The name and path are kept as the host's bytes (see
// app/path_bytes.h), which need not be UTF-8.
ReportRow folderRow(const CartHeader* header, const QString& fileName, const QString& path, int32_t& bitRate);
// The same into `row` (every field set again), with the name and path as the
// host's bytes: the folder scan fills one row for all its carts.
void fillFolderRow(ReportRow& row, const CartHeader* header, std::string_view fileName, std::string_view path,
                   int32_t& bitRate);

}  // namespace quelmo
