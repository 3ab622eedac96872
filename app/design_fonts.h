// The faces the forms were laid out in. Arial and Times New Roman resolve
// through fontconfig, which aliases them to Liberation Sans and Liberation
// Serif (fonts-liberation), of the same metrics. Tahoma and MS Sans Serif are
// wine's faces (fonts-wine), which sit outside fontconfig's folders, so the
// program adds them for itself; nothing of the system's font setup changes.
// Where a face is missing, Qt takes its nearest font, and the widths that are
// sized from the font in use still hold every text.
//
// Thread contract: user-interface thread, once the QApplication exists.
#pragma once

#include <QString>

namespace quelmo {

// Where Debian's fonts-wine puts its faces.
inline const char* const kWineFontFolder = "/usr/share/wine/fonts";

// Adds Tahoma (regular and bold) and MS Sans Serif from `folder` to the
// program's fonts; a face it added before is not added again. Returns how many
// faces it added now (0 where the folder holds none).
int loadDesignFonts(const QString& folder = QString::fromLatin1(kWineFontFolder));

}  // namespace quelmo
