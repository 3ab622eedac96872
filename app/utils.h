// Small routines of the player's component family: placing a dialog over its
// parent, names and folders of the system, text log files, the colour depth,
// window-state codes and the memory status.
//
// Linux forms: the Windows folder and the system folder are the executable's
// folder, the temporary folder is the system's; paths use "/". The routines
// keep no state and may run on any thread, except tvCenterOverParent (and the
// colour-depth queries), which belong to the user-interface thread.
#pragma once

#include <QDateTime>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <stdexcept>

#include "app/sysinfo.h"
#include "store/ini_editor.h"

class QWidget;

namespace quelmo {

// Where a form goes when it is centred over a parent rectangle on a screen of
// the given size (the placing rules of tvCenterOverParent).
QPoint center_over_parent(const QRect& parent, const QSize& form, const QSize& screen);
void tvCenterOverParent(QWidget* parent, QWidget* form);

QString tvGetUserName();
QString tvGetComputerName();
// The executable's folder, without a trailing "/".
QString tvGetWinDir();
// The system temporary folder, with a trailing "/".
bool tvGetTempDir(QString& dir);
// The executable's folder, without a trailing "/".
bool tvGetSystemDir(QString& dir);
bool tvGetCurrentDir(QString& dir);
// Creates a new empty file "~tv….tmp" in the temporary folder.
bool tvGetTempFileName(QString& name);
// The modification time of the first file matching FileName (which may hold
// the wildcards * and ? in its last part); 0 (invalid) when none matches.
bool tvGetFileDate(const QString& file_name, QDateTime& date);

MemoryStatus tvGetMemoryStatus();

int tvGetColorDepth();
QString color_depth_text(int depth);
QString tvGetColorDepthAsString();

// Window state <-> stored code: minimised 1, maximised 2, anything else 0.
int tvGetCurWindowState(Qt::WindowStates state);
Qt::WindowState tvSetCurWindowState(int code);

// Thrown by tvWriteTFile when an existing file cannot be opened for appending.
class EInOutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Creates (or empties) a text file; refuses to follow a symbolic link or to
// open anything but a regular file.
bool tvCreateTFile(const QString& file_name);
// Appends Line and a line break (Windows-1252 text).
bool tvWriteTFile(const QString& file_name, const QString& line);

// "yyyy/mm/dd hh:nn:ss.zzz am/pm" + " " + tag in 10 columns + " " + message.
QString fmt_log_msg(const QString& tag, const QString& msg, const QDateTime& when);
QString tvFmtLogMsg(const QString& tag, const QString& msg);

// A folder for the location followed by FileName; empty when the folder is
// longer than 255 characters.
QString tvGetFullIniName(TFileLocation location, const QString& path, const QString& file_name);

}  // namespace quelmo
