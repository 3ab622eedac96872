// The about box: the program's title in large type, its version, a notice
// line, a tree of system information (operating system, memory, processor)
// and, when the apt-X codec library is loaded, a panel with the codec's logos.
//
// The tree is filled once, at construction, from a SystemQueries object
// (this machine's, unless a test passes its own). The processor speed takes
// about a second to measure; it is measured on a thread of its own and its
// line is filled in when the figure arrives, so the box opens at once.
//
// Use (main window's About command):
//     TfrmAbout about(this);
//     about.pSetDisplay("Quelmo", ProgramVersion, notice, AptxLoaded);
//     tvCenterOverParent(this, &about);
//     about.exec();
//
// User-interface thread only.
#pragma once

#include <QDialog>
#include <QStringList>
#include <QTimer>
#include <future>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;
class QPushButton;

namespace quelmo {

// The system queries behind the tree; each fills its lines and says whether it worked.
class SystemQueries {
  public:
    virtual ~SystemQueries() = default;
    virtual bool osVersion(QString& text) = 0;
    virtual bool registration(QStringList& lines) = 0;
    virtual bool memInfo(QStringList& lines) = 0;
    // Five lines; the speed line is written from `mhz` (pending when empty).
    virtual bool processorInfo(QStringList& lines, std::optional<double> mhz) = 0;
    // The processor speed, measured off the user-interface thread.
    virtual std::shared_future<double> cpuSpeed() = 0;
};

// This machine's figures.
class LinuxSystemQueries : public SystemQueries {
  public:
    bool osVersion(QString& text) override;
    bool registration(QStringList& lines) override;
    bool memInfo(QStringList& lines) override;
    bool processorInfo(QStringList& lines, std::optional<double> mhz) override;
    std::shared_future<double> cpuSpeed() override;
};

class TfrmAbout : public QDialog {
    Q_OBJECT
  public:
    // `queries` is used during construction and while the speed is awaited;
    // it must outlive the box. Null: this machine's.
    explicit TfrmAbout(QWidget* parent = nullptr, SystemQueries* queries = nullptr);
    ~TfrmAbout() override;

    void pSetDisplay(const QString& title, const QString& version, const QString& notice, bool show_logo);
    void pAddApplicationInfoToTV(const QString& caption, const QStringList& lines);
    void pSetEngineActive(bool) {}

    QTreeWidget* TVSysInfo() const { return tree_; }
    QLabel* fcLabelSignature() const { return title_; }
    QLabel* LabelVersion() const { return version_; }
    QLabel* LabelCopyright() const { return notice_; }
    QWidget* PanelLogo() const { return logo_panel_; }
    QPushButton* BtnOK() const { return ok_; }
    QMenu* PopupMnuTreeView() const { return popup_; }

    // The line of the processor speed, once it is in the tree.
    QTreeWidgetItem* speedItem() const { return speed_item_; }

  public slots:
    void puExpandAllNodesClick();
    void puCollapseAllNodesClick();

  private:
    void FormCreate();
    void pDoSystemInfo();
    void pollSpeed();

    SystemQueries* queries_;
    std::unique_ptr<SystemQueries> own_queries_;
    QLabel* title_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* notice_ = nullptr;
    QTreeWidget* tree_ = nullptr;
    QWidget* logo_panel_ = nullptr;
    QPushButton* ok_ = nullptr;
    QMenu* popup_ = nullptr;
    QTreeWidgetItem* speed_item_ = nullptr;
    std::shared_future<double> speed_;
    QTimer speed_poll_;
};

}  // namespace quelmo
