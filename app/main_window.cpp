#include "app/main_window.h"

#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QUrl>
#include <exception>

#include "app/about_box.h"
#include "app/app_paths.h"
#include "app/cart_list_build.h"
#include "app/cart_list_fields.h"
#include "app/column_width_store.h"
#include "app/config_dialog.h"
#include "app/cuts_window.h"
#include "app/form_state.h"
#include "app/jpeg_image.h"
#include "app/locale_date.h"
#include "app/message_service.h"
#include "app/path_bytes.h"
#include "app/playback_controls.h"
#include "app/station_dialog.h"
#include "app/utils.h"
#include "engine/chain/mmhooks.h"
#include "engine/files/mmmpegdll.h"
#include "engine/output/mmwaveout.h"

namespace quelmo {
namespace {

// A panel with the lowered outer bevel of the window's panels.
QFrame* makePanel(QWidget* parent, const char* name, const QRect& geometry, bool black = false) {
    auto* p = new QFrame(parent);
    p->setObjectName(QString::fromLatin1(name));
    p->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    p->setLineWidth(1);
    p->setGeometry(geometry);
    if (black) {
        p->setAutoFillBackground(true);
        QPalette pal = p->palette();
        pal.setColor(QPalette::Window, Qt::black);
        p->setPalette(pal);
    }
    return p;
}

// The wait panel answers a click like the list does.
class ClickLabel : public QLabel {
  public:
    ClickLabel(const QString& text, QWidget* parent, std::function<void()> onClick)
        : QLabel(text, parent), onClick_(std::move(onClick)) {}

  protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        QLabel::mouseReleaseEvent(e);
        onClick_();
    }

  private:
    std::function<void()> onClick_;
};

}  // namespace

void routeEngineMessages() {
    const QString program = QStringLiteral("Quelmo");
    mm::SetMessageBoxHandler([](const std::string& caption, const std::string& text) {
        showMessage(nullptr, QString::fromStdString(caption), QString::fromStdString(text));
    });
    mm::SetExceptionHandler([program](mm::TObject*, const std::string& text) {
        showMessage(nullptr, program, QString::fromStdString(text), MsgIcon::Error);
    });
    mm::SetMpegMessageProc([program](const std::string& text) {
        showMessage(nullptr, program, QString::fromStdString(text), MsgIcon::Error);
    });
    // The wave output reports what fails on its callback thread (a device
    // lost in the middle of a play) from its hidden window, after it has
    // stopped and closed: without a display there the play would just stop.
    mm::TMMWaveOutHooks wave_out;
    wave_out.MessageBox = [](const std::string& caption, const std::string& text) {
        showMessage(nullptr, QString::fromStdString(caption), QString::fromStdString(text));
    };
    wave_out.ShowException = [program](mm::TObject*, const std::string& text) {
        showMessage(nullptr, program, QString::fromStdString(text), MsgIcon::Error);
    };
    mm::SetWaveOutHooks(std::move(wave_out));
}

TZy2::TZy2(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("Zy2"));
    setWindowTitle(QStringLiteral("Quelmo"));
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(11);
    setFont(f);
    Inv.DateFormat = systemShortDateFormat();
    Inv.DecimalSeparator = QLocale::system().decimalPoint().toStdString();

    buildLayout();
    buildMenus();
    Thread1 = std::make_unique<CartListBuild>(state_, *rows_, *AudioFiles, Inv, this);
    Thread1->setPlaybackHolds([this] {
        return playback_ && (playback_->player().WaveOut().State() & (mm::wosPlay | mm::wosPause));
    });
    // A single border: the window keeps its size; system menu, minimise and help.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowContextHelpButtonHint |
                   Qt::WindowCloseButtonHint);

    // The window's state comes back before it is first shown.
    QuelmoFormSave = std::make_unique<FormStateStore>(settingsFilePath(), QStringLiteral("MainForm"), false);
    QuelmoFormSave->restore(this);

    playback_ = std::make_unique<PlaybackControls>(state_, *display_, MMPanel3, MMPanel4, this);
    level1_ = std::make_unique<LevelAdapter>(Leds.MMLevel1);
    level2_ = std::make_unique<LevelAdapter>(Leds.MMLevel2);
    // The bars show what is heard: a buffer reaches them as the device takes
    // it, and the sound server plays it later.
    const auto lead = [this]() -> int64_t {
        int64_t ms = 0;
        return playback_ && playback_->player().WaveOut().GetOutputLead(ms) ? ms : 0;
    };
    level1_->setLead(lead);
    level2_->setLead(lead);
    MMConnector1.reset(new mm::TMMConnector());
    MMConnector1->SetLevel(0, level1_.get());
    MMConnector1->SetLevel(1, level2_.get());
    MMConnector1->SetEnterIdle(false);
    playback_->player().WaveOut().SetOutput(MMConnector1.get());
    AudioFile.reset(new mm::TMMAudioFile());
    AudioFile->SetTrailingHeader(0);
    guarded([this] { FormCreate(); });
}

TZy2::~TZy2() {
    playback_.reset();
    saveAtExit();
}

void TZy2::saveAtExit() {
    if (savedAtExit_) return;
    savedAtExit_ = true;
    // Both are tried: one failing need not take the other with it.
    const bool placed = QuelmoFormSave->save(this);
    const bool widths = AudioFiles->saveWidths();
    if (placed && widths) return;
    // The file itself is replaced whole or not at all, so only this session's
    // placement and widths are lost; the operator learns why they come back old.
    showMessage(this, QStringLiteral("Quelmo"),
                QStringLiteral("The window position and column widths could not be saved to %1.")
                    .arg(pathDisplayText(pathFromBytes(settingsFilePath()))),
                MsgIcon::Error);
}

void TZy2::setHeaderReader(HeaderReader reader) {
    readHeader_ = reader;
    if (playback_) playback_->player().setHeaderReader(reader);
    Thread1->setHeaderReader(std::move(reader));
}

void TZy2::Thread1Execute() {
    Thread1->execute();
}

bool TZy2::building() const {
    return Thread1->building();
}

bool TZy2::buildScheduled() const {
    return Thread1->scheduled();
}

void TZy2::setForms(TConfig* config, TStation* station, TCuts* cuts) {
    Config = config;
    Station = station;
    Cuts = cuts;
}

void TZy2::buildLayout() {
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    client->setFixedSize(511, 425);
    setCentralWidget(client);

    // Places of the LED display, the transport buttons and intro/outro.
    MMPanel1 = makePanel(client, "MMPanel1", QRect(0, 0, 397, 127), true);
    MMPanel3 = makePanel(client, "MMPanel3", QRect(0, 128, 510, 42));
    MMPanel4 = makePanel(client, "MMPanel4", QRect(398, 0, 112, 127));
    MMPanel2 = makePanel(client, "MMPanel2", QRect(0, 170, 510, 255));
    Leds = buildLedDisplay(MMPanel1);
    display_ = std::make_unique<LedDisplay>(Leds);

    Image1 = new QLabel(MMPanel2);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(1, 212, 334, 20);
    Image1->setScaledContents(true);
    Image1->setPixmap(QPixmap::fromImage(decodeJpeg(stripJpegData())));

    rows_ = new ReportModel(cartListFields(Inv.DateFormat, Inv.DecimalSeparator), this);
    AudioFiles = new ReportView(rows_, cartListLayouts(), MMPanel2);
    AudioFiles->setObjectName(QStringLiteral("AudioFiles"));
    AudioFiles->setGeometry(MMPanel2->contentsRect());
    QFont lf(QStringLiteral("Tahoma"));
    lf.setPixelSize(11);
    AudioFiles->setFont(lf);
    AudioFiles->setWidthStore(std::make_shared<ProfileWidthStore>(settingsFilePath()),
                              QStringLiteral("Zy2.AudioFiles"));
    AudioFiles->setActiveView(QStringLiteral("Basic"));
    AudioFiles->setContextMenuPolicy(Qt::CustomContextMenu);
    // Whatever moves the highlight (a click, the keys, type-ahead, a right click)
    // chooses the cart, so the row shown is the cart that plays.
    connect(AudioFiles, &ReportView::rowChosen, this, [this] { guarded([this] { AudioFilesClick(); }); });
    connect(AudioFiles, &ReportView::listDoubleClicked, this,
            [this] { guarded([this] { AudioFilesDblClick(); }); });
    connect(rows_, &ReportModel::busyChanged, this, [this](bool busy) { AudioFilesSignalBusy(busy); });

    WaitPanel =
        new ClickLabel(QStringLiteral("Building Inventory File. This may take a few minutes. Please Wait"),
                       MMPanel2, [this] { guarded([this] { AudioFilesClick(); }); });
    WaitPanel->setObjectName(QStringLiteral("WaitPanel"));
    WaitPanel->setGeometry(1, 0, 508, 254);
    WaitPanel->setFrameStyle(QFrame::Box | QFrame::Sunken);
    WaitPanel->setAlignment(Qt::AlignCenter);
    WaitPanel->setWordWrap(true);
    WaitPanel->setAutoFillBackground(true);
    WaitPanel->hide();
}

void TZy2::buildMenus() {
    File1 = menuBar()->addMenu(QStringLiteral("Fil&e"));
    File1->setObjectName(QStringLiteral("File1"));
    Inventory1 = File1->addAction(QStringLiteral("Refresh Invent&ory"));
    File1->addSeparator();
    Exit1 = File1->addAction(QStringLiteral("E&xit"));

    Options1 = menuBar()->addMenu(QStringLiteral("E&dit"));
    Options1->setObjectName(QStringLiteral("Options1"));
    Config1 = Options1->addAction(QStringLiteral("P&references"));

    About1 = menuBar()->addMenu(QStringLiteral("&Help"));
    About1->setObjectName(QStringLiteral("About1"));
    Content1 = About1->addAction(QStringLiteral("&Contents"));
    About1->addSeparator();
    About2 = About1->addAction(QStringLiteral("&About"));

    ACuts = new QMenu(this);
    ACuts->setObjectName(QStringLiteral("ACuts"));
    PlayNextCut1 = ACuts->addAction(QStringLiteral("Play Next C&ut"));
    ShowCuts1 = ACuts->addAction(QStringLiteral("Show Cuts"));
    PlayNextCut1->setEnabled(false);
    ShowCuts1->setEnabled(false);
    connect(AudioFiles, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { ACuts->popup(AudioFiles->viewport()->mapToGlobal(pos)); });

    const auto bind = [this](QAction* a, void (TZy2::*handler)()) {
        connect(a, &QAction::triggered, this,
                [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
    };
    bind(Inventory1, &TZy2::Inventory1Click);
    bind(Exit1, &TZy2::Exit1Click);
    bind(Config1, &TZy2::Config1Click);
    bind(Content1, &TZy2::Content1Click);
    bind(About2, &TZy2::About2Click);
    bind(PlayNextCut1, &TZy2::PlayNextCut1Click);
    bind(ShowCuts1, &TZy2::ShowCuts1Click);
}

void TZy2::guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        showMessage(this, QStringLiteral("Quelmo"), QString::fromLocal8Bit(e.what()), MsgIcon::Error);
    }
}

// Steps 1 to 5 of the start: read the settings, derive the paths, build the
// list. An intro/outro time that is not a number is shown; it reads as the
// default and the steps go on, so the list is built all the same.
void TZy2::readAndDerive() {
    SettingsReport report;
    const IniValues values = ReadSettings("Quelmo.ini", &report);
    if (!report.outro_time_valid) {
        showMessage(this, QStringLiteral("Quelmo"), QString::fromStdString(report.error_text),
                    MsgIcon::Error);
    }
    state_.MainSettings = values;
    // Folder names are bytes that need not be UTF-8: kept whole, so that carts open.
    QString folder = pathFromBytes(values.cart_folder);
    if (!folder.isEmpty() && !folder.endsWith('/')) folder += '/';
    state_.AudioFolder = folder.isEmpty() ? executableFolder() : folder;
    reportMissingFolder(state_.AudioFolder);
    state_.InvFilePath = pathFromBytes(values.inv_file);
    state_.OutroText = QString::number(values.outro_time);
    Thread1Execute();
}

// A folder that is not there would list nothing without a word; it stays
// set as it was saved (it may be a share that is not mounted yet).
void TZy2::reportMissingFolder(const QString& folder) {
    std::string bytes = pathBytes(folder);
    // Without its slash, so that a file of that name is not read as missing.
    while (bytes.size() > 1 && bytes.back() == '/') bytes.pop_back();
    struct stat st {};
    const char* told = nullptr;
    if (::stat(bytes.c_str(), &st) != 0)
        told = " does not exist.";
    else if (!S_ISDIR(st.st_mode))
        told = " is not a folder.";
    if (!told) return;
    showMessage(this, QStringLiteral("Quelmo"),
                QStringLiteral("The cart folder ") + pathDisplayText(folder) + QLatin1String(told),
                MsgIcon::Error);
}

void TZy2::FormCreate() {
    readAndDerive();
    state_.CurrentAudioType = CartAudioCode::AptX;
    state_.AptxLoaded = playback_ && playback_->loadCodec();
}

void TZy2::ApplySettings() {
    readAndDerive();
}

void TZy2::Inventory1Click() {
    // A share that went away since the start would otherwise just list nothing.
    reportMissingFolder(state_.AudioFolder);
    Thread1Execute();
}

void TZy2::Exit1Click() {
    state_.ClosingFlag = true;
    saveAtExit();
    QCoreApplication::quit();
}

void TZy2::Config1Click() {
    if (Config && Config->exec() == QDialog::Accepted) ApplySettings();
}

void TZy2::Content1Click() {
    const QString help = helpFilePath();
    if (!QFileInfo(help).isFile()) {
        showMessage(this, QStringLiteral("Quelmo"),
                    QStringLiteral("The help file %1 was not found.").arg(help), MsgIcon::Warning);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(help)))
        showMessage(this, QStringLiteral("Quelmo"),
                    QStringLiteral("No program is set up to open the help file %1.").arg(help),
                    MsgIcon::Warning);
}

void TZy2::About2Click() {
    TfrmAbout a(this);
    a.pSetDisplay(QStringLiteral("Quelmo"), state_.ProgramVersion,
                  QStringLiteral("A cart player for the broadcast studio"), state_.AptxLoaded);
    tvCenterOverParent(this, &a);
    a.exec();
}

void TZy2::AudioFilesSignalBusy(bool busy) {
    WaitPanel->setVisible(busy);
    if (busy) WaitPanel->raise();
}

void TZy2::AudioFilesDblClick() {
    // The cart its first click chose, once the store has answered for it.
    if (playback_) playback_->player().PlayChosen();
}

void TZy2::PlayNextCut1Click() {
    if (playback_) playback_->player().PlayChosen();
}

void TZy2::PlayCart(const QString& path) {
    if (playback_) playback_->PlayCart(path);
}

void TZy2::closeEvent(QCloseEvent* event) {
    state_.ClosingFlag = true;  // a running folder scan ends after its cart
    QMainWindow::closeEvent(event);
    if (event->isAccepted()) saveAtExit();
}

}  // namespace quelmo
