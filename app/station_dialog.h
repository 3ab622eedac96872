// The station-name dialog `Station` (shell: its fields come with the dialogs).
#pragma once

#include <QDialog>

namespace quelmo {

class TStation : public QDialog {
    Q_OBJECT
public:
    explicit TStation(QWidget* parent = nullptr);
};

}  // namespace quelmo
