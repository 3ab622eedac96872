#include "app/design_fonts.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHash>

namespace quelmo {

int loadDesignFonts(const QString& folder) {
    // A face added before is not added twice, unless it was taken away since.
    static QHash<QString, int> ids;
    int added = 0;
    for (const char* file : {"tahoma.ttf", "tahomabd.ttf", "ms_sans_serif.ttf"}) {
        const QString path = QDir::cleanPath(QDir(folder).filePath(QString::fromLatin1(file)));
        if (const auto it = ids.constFind(path);
            it != ids.constEnd() && !QFontDatabase::applicationFontFamilies(*it).isEmpty())
            continue;
        if (!QFileInfo(path).isFile()) continue;
        const int id = QFontDatabase::addApplicationFont(path);
        if (id < 0) continue;
        ids.insert(path, id);
        ++added;
    }
    return added;
}

}  // namespace quelmo
