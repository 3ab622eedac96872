// The preferences dialog `Config` (shell: its page and fields come with the
// dialogs). Shown modally by the main window; Accepted stands for OK.
#pragma once

#include <QDialog>

namespace quelmo {

class TConfig : public QDialog {
    Q_OBJECT
public:
    explicit TConfig(QWidget* parent = nullptr);
};

}  // namespace quelmo
