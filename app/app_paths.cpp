#include "app/app_paths.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "app/path_bytes.h"
#include "platform/file_names.h"

namespace quelmo {

std::string settingsFilePath() {
    return resolve_path(executable_folder() + "quelmo.ini");
}

QString executableFolder() {
    return pathFromBytes(executable_folder());
}

QString helpFilePath() {
    // The executable's own name, in the folder tests may put in its place.
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
    return executableFolder() + (name.isEmpty() ? QStringLiteral("quelmo") : name) + QStringLiteral(".hlp");
}

}  // namespace quelmo
