// Column widths of the report lists in the settings file: one section per list
// layout (Zy2.AudioFiles.Basic), one key per column position, widths in pixels.
#pragma once

#include <string>

#include "app/report_view.h"

namespace quelmo {

class ProfileWidthStore : public ColumnWidthStore {
  public:
    explicit ProfileWidthStore(std::string iniPath) : path_(std::move(iniPath)) {}
    std::optional<int> readWidth(const QString& section, int position) override;
    bool writeWidths(const QString& section, const std::vector<int>& widths) override;

  private:
    std::string path_;
};

}  // namespace quelmo
