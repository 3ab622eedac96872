/*
 * Gathers the Linux forms of small system helpers: placing a dialog on the screen, user, host and
 * folder names, temporary and log text files, file dates by wildcard, colour-depth text,
 * window-state codes and INI paths. Folder queries either give a whole path or return false with
 * the string cleared when it is empty or longer than 260 characters. Both text-file writers open
 * through open_text_for_write, which refuses links and non-regular files, and write through
 * write_all, which retries short and interrupted writes. The pure parts (center_over_parent,
 * color_depth_text, fmt_log_msg) are split from tv wrappers that read the live screen or clock.
 */
#include "app/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "app/cp1252.h"
#include "platform/file_names.h"

namespace quelmo {
namespace {

// Strips every trailing "/" but keeps a lone "/", so the root folder stays a path; "/opt/app//"
// becomes "/opt/app".
QString without_trailing_slash(QString dir) {
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/'))) dir.chop(1);
    return dir;
}

// An empty folder stays empty, so appending a file name yields a bare relative name rather than
// one rooted at "/".
QString with_slash(const QString& dir) {
    if (dir.isEmpty() || dir.endsWith(QLatin1Char('/'))) return dir;
    return dir + QLatin1Char('/');
}

// Opens a regular file for writing without following a symbolic link and
// without blocking on a FIFO; -1 when it is anything else or cannot be opened.
int open_text_for_write(const std::string& path, int extra_flags) {
    // O_NONBLOCK makes opening a FIFO with no reader fail at once instead of hanging; O_NOFOLLOW
    // makes the open fail when the last part is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extra_flags, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // errno is set so that a caller reporting errno, such as tvWriteTFile's exception,
        // describes the non-regular target rather than a stale code.
        errno = EINVAL;
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    // Blocking mode is restored once the target is known to be a regular file; if F_GETFL fails
    // the descriptor simply stays non-blocking.
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    // write may take fewer bytes than asked; the loop advances by what was written, retries after
    // a signal (EINTR) and fails on any other error.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- placing

QPoint center_over_parent(const QRect& parent, const QSize& form, const QSize& screen) {
    // Centres horizontally, then pulls the form back onto the screen: past the right edge it ends
    // 20 pixels from the right, left of 0 it starts at 20. Example: parent at x 100 and 400 wide,
    // form 200 wide, screen 1920 wide: left = 100 + 100 = 200, which fits.
    int left = parent.left() + (parent.width() - form.width()) / 2;
    if (screen.width() < left + form.width())
        left = screen.width() - (form.width() + 20);
    else if (left < 0)
        left = 20;
    // The same centring vertically: a parent at y 100 and 300 high with a form 100 high gives top
    // = 100 + 100 = 200.
    int top = parent.top() + (parent.height() - form.height()) / 2;
    // Too low: up by the form's own height plus 20 from the centred place.
    if (screen.height() < top + form.height())
        top = top - (form.height() + 20);
    else if (top < 0)
        top = 20;
    return {left, top};
}

void tvCenterOverParent(QWidget* parent, QWidget* form) {
    if (!parent || !form) return;
    // Falls back to the primary screen when the parent reports none.
    QScreen* screen = parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    // Without any screen the size is made so large that the right and bottom rules never apply;
    // half of INT_MAX leaves headroom for adding a position and a width.
    const QSize screen_size = screen ? screen->geometry().size() : QSize(INT_MAX / 2, INT_MAX / 2);
    // Positions are those of the windows' frames, as the old platform placed them.
    const QRect parent_rect = parent->frameGeometry();
    const QSize form_size = form->frameGeometry().size();
    form->move(center_over_parent(parent_rect, form_size, screen_size));
}

// ---------------------------------------------------------------- names and folders

QString tvGetUserName() {
    // Uses the effective user id, so the name is that of the effective account; it is cut to 255
    // characters.
    const struct passwd* pw = getpwuid(geteuid());
    if (!pw || !pw->pw_name) return {};
    return QString::fromLocal8Bit(pw->pw_name).left(255);
}

QString tvGetComputerName() {
    char buf[256] = {};
    // Passing one byte less than the zeroed buffer guarantees a terminating zero even when the
    // host name is truncated.
    if (gethostname(buf, sizeof buf - 1) != 0) return {};
    return QString::fromLocal8Bit(buf);
}

QString tvGetWinDir() {
    return without_trailing_slash(QString::fromStdString(executable_folder()));
}

bool tvGetTempDir(QString& dir) {
    // Qt's temporary path comes without a trailing slash, so one is added before the length test.
    dir = with_slash(QDir::tempPath());
    if (dir.isEmpty() || dir.size() > 260) {
        dir.clear();
        return false;
    }
    return true;
}

bool tvGetSystemDir(QString& dir) {
    dir = tvGetWinDir();
    if (dir.isEmpty() || dir.size() > 260) {
        dir.clear();
        return false;
    }
    return true;
}

bool tvGetCurrentDir(QString& dir) {
    char buf[PATH_MAX];
    // getcwd fails when the path does not fit PATH_MAX or the current folder has been removed;
    // either way dir is cleared.
    if (!getcwd(buf, sizeof buf)) {
        dir.clear();
        return false;
    }
    dir = QString::fromLocal8Bit(buf);
    if (dir.size() > 260) {
        dir.clear();
        return false;
    }
    return true;
}

bool tvGetTempFileName(QString& name) {
    name.clear();
    QString dir;
    if (!tvGetTempDir(dir) || dir.size() > 255) return false;
    std::string templ = (dir + QStringLiteral("~tvXXXXXX.tmp")).toLocal8Bit().toStdString();
    // mkstemps rewrites the template in place, so it needs a writable, zero-terminated copy rather
    // than the string's own data.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkstemps replaces the six X's with unique characters, skipping the 4-byte ".tmp" suffix, and
    // creates the file exclusively, so two callers never get the same name; the file is closed but
    // left in place for the caller.
    const int fd = mkstemps(buf.data(), 4);
    if (fd < 0) return false;
    ::close(fd);
    name = QString::fromLocal8Bit(buf.data());
    return true;
}

bool tvGetFileDate(const QString& file_name, QDateTime& date) {
    date = QDateTime();
    const std::string path = file_name.toLocal8Bit().toStdString();
    const auto slash = path.rfind('/');
    // Without a slash the listing is of "."; with one, the folder keeps its trailing "/" so a
    // match can be appended directly. Example: "logs/a*.txt" gives folder "logs/" and pattern
    // "a*.txt".
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    const std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
    // A name ending in "/" has no last part to look up or match.
    if (pattern.empty()) return false;
    std::string found;
    // Without wildcards the path is used as given, so a missing file fails at stat.
    if (pattern.find_first_of("*?") == std::string::npos) {
        found = path;
    } else {
        // The first match in name order (the folder listing has no order of its own).
        DIR* d = opendir(folder.c_str());
        if (!d) return false;
        std::vector<std::string> names;
        while (const dirent* e = readdir(d))
            if (fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) == 0) names.emplace_back(e->d_name);
        closedir(d);
        if (names.empty()) return false;
        std::sort(names.begin(), names.end());
        // With no slash the bare name is used, which stat resolves against the current folder, the
        // same folder that was listed as ".".
        found = (slash == std::string::npos ? std::string() : folder) + names.front();
    }
    struct stat st {};
    if (stat(found.c_str(), &st) != 0) return false;
    // Only the modification time is reported; on every failure path date stays invalid.
    date = QDateTime::fromSecsSinceEpoch(st.st_mtime);
    return true;
}

MemoryStatus tvGetMemoryStatus() {
    // An unreadable status yields all-zero figures rather than an error.
    return read_memory_status().value_or(MemoryStatus{});
}

// ---------------------------------------------------------------- colour depth

int tvGetColorDepth() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen the depth is 0, which color_depth_text shows as "1 Colors - ".
    return screen ? screen->depth() : 0;
}

QString color_depth_text(int depth) {
    // 2 to the depth, held within a 64-bit count.
    long long count;
    if (depth < 0)
        count = 0;
    else if (depth >= 63)
        count = LLONG_MAX;
    else
        count = 1LL << depth;
    QString text = QString::number(count) + QLatin1String(" Colors - ");
    switch (depth) {
        case 1:
            text += QLatin1String("MonoChrome");
            break;
        case 4:
            text += QLatin1String("16 Color");
            break;
        case 8:
            text += QLatin1String("256 Color (8 Bit)");
            break;
        case 16:
            text += QLatin1String("HiColor (16 Bit)");
            break;
        case 24:
            text += QLatin1String("TrueColor (24 Bit)");
            break;
        case 32:
            text += QLatin1String("TrueColor (32 Bit)");
            break;
        case 64:
            text += QLatin1String("UltraColor (64 Bit)");
            break;
        default:
            break;
    }
    return text;
}

QString tvGetColorDepthAsString() {
    return color_depth_text(tvGetColorDepth());
}

// ---------------------------------------------------------------- window states

int tvGetCurWindowState(Qt::WindowStates state) {
    // Minimised is tested first, so a state carrying both flags stores 1.
    if (state & Qt::WindowMinimized) return 1;
    if (state & Qt::WindowMaximized) return 2;
    return 0;
}

// Any unknown code, 0 included, maps to a normal window.
Qt::WindowState tvSetCurWindowState(int code) {
    switch (code) {
        case 1:
            return Qt::WindowMinimized;
        case 2:
            return Qt::WindowMaximized;
        default:
            return Qt::WindowNoState;
    }
}

// ---------------------------------------------------------------- text files

bool tvCreateTFile(const QString& file_name) {
    const std::string path = file_name.toLocal8Bit().toStdString();
    if (path.empty()) return false;
    // O_TRUNC empties an existing regular file, while a link or non-regular target is refused; the
    // result also reports a failing close.
    const int fd = open_text_for_write(path, O_CREAT | O_TRUNC);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

bool tvWriteTFile(const QString& file_name, const QString& line) {
    const std::string path = file_name.toLocal8Bit().toStdString();
    if (path.empty()) return false;
    struct stat st {};
    // Any existing entry, a symbolic link included, skips creation; the append open below then
    // refuses links and non-regular files, which ends in EInOutError.
    if (lstat(path.c_str(), &st) != 0 && !tvCreateTFile(file_name)) return false;
    const int fd = open_text_for_write(path, O_APPEND);
    // errno here is the one left by open or the EINVAL set by open_text_for_write.
    if (fd < 0) throw EInOutError("I/O error " + std::to_string(errno) + ": " + std::strerror(errno));
    // The line becomes Windows-1252 bytes ended by a single "\n"; the descriptor is closed even
    // when the write failed.
    const bool ok = write_all(fd, toCp1252(line) + "\n");
    return ::close(fd) == 0 && ok;
}

QString fmt_log_msg(const QString& tag, const QString& msg, const QDateTime& when) {
    QString t = tag;
    // The length test uses the trimmed tag but the cut keeps the first 10 characters of the
    // untrimmed one; leftJustified below pads to 10 without truncating, so a tag that is long only
    // because of spaces keeps its full width.
    if (tag.trimmed().size() > 10) t = tag.left(10);
    const QTime time = when.time();
    int hour12 = time.hour() % 12;
    // Twelve-hour clock: hour 0 shows as 12 am, and 13:05:07.042 becomes "01:05:07.042 pm".
    if (hour12 == 0) hour12 = 12;
    const QString stamp = when.date().toString(QStringLiteral("yyyy/MM/dd")) + QLatin1Char(' ') +
                          QStringLiteral("%1:%2:%3.%4 %5")
                              .arg(hour12, 2, 10, QLatin1Char('0'))
                              .arg(time.minute(), 2, 10, QLatin1Char('0'))
                              .arg(time.second(), 2, 10, QLatin1Char('0'))
                              .arg(time.msec(), 3, 10, QLatin1Char('0'))
                              .arg(time.hour() < 12 ? QLatin1String("am") : QLatin1String("pm"));
    return stamp + QLatin1Char(' ') + t.leftJustified(10, QLatin1Char(' ')) + QLatin1Char(' ') + msg;
}

QString tvFmtLogMsg(const QString& tag, const QString& msg) {
    return fmt_log_msg(tag, msg, QDateTime::currentDateTime());
}

// ---------------------------------------------------------------- INI names

QString tvGetFullIniName(TFileLocation location, const QString& path, const QString& file_name) {
    QString folder;
    switch (location) {
        case TFileLocation::ApplicationPath: {
            QString p = path;
            // Backslashes become "/" first so a Windows-style path also yields its folder:
            // "C:\app\run.exe" gives "C:/app/".
            p.replace(QLatin1Char('\\'), QLatin1Char('/'));
            // With no separator lastIndexOf gives -1, left(0) is empty and the result is the bare
            // file name.
            folder = with_slash(p.left(p.lastIndexOf(QLatin1Char('/')) + 1));
            break;
        }
        case TFileLocation::WindowsPath:
            folder = with_slash(tvGetWinDir());
            break;
        // FileName is taken as already holding its folder, so it is returned as given.
        case TFileLocation::PathInFileName:
            break;
    }
    // A folder cut to fit would name another one.
    if (folder.size() > 255) return {};
    return folder + file_name;
}

}  // namespace quelmo
