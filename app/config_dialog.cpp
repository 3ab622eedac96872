#include "app/config_dialog.h"

#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <algorithm>

#include "app/cp1252.h"
#include "app/message_service.h"
#include "app/path_bytes.h"
#include "app/station_dialog.h"
#include "app/utils.h"
#include "platform/file_names.h"

namespace quelmo {
namespace {

const QString kCaption = QStringLiteral("Quelmo");

// A trailing "/" unless the text is empty or has one already.
QString add_slash(const QString& folder) {
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('/'))) return folder;
    return folder + QLatin1Char('/');
}

QString default_browse_folder(QWidget* parent, const QString& caption, const QString& start) {
    return QFileDialog::getExistingDirectory(parent, caption, start, QFileDialog::ShowDirsOnly);
}

QString default_choose_file(QWidget* parent, const QString& start) {
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(QStringLiteral("All Files (cminv??.dat)"));
    dialog.setDefaultSuffix(QStringLiteral("dat"));
    dialog.setSizeGripEnabled(true);
    if (!start.isEmpty()) {
        const QFileInfo info(start);
        dialog.setDirectory(info.absolutePath());
        dialog.selectFile(info.fileName());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().front();
}

// The intro/outro seconds: any whole number may be typed (75 passes 7 on
// its way, 30 passes 3); one outside the range is brought into it when the box
// loses the focus, and a text that is no number reads as the minimum.
class SecondsBox : public QSpinBox {
  public:
    using QSpinBox::QSpinBox;

  protected:
    QValidator::State validate(QString& text, int&) const override {
        const QString t = text.trimmed();
        if (t.isEmpty() || t == QLatin1String("-") || t == QLatin1String("+"))
            return QValidator::Intermediate;
        bool ok = false;
        const int v = t.toInt(&ok);
        if (!ok) return QValidator::Invalid;
        return v >= minimum() && v <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
    }
    int valueFromText(const QString& text) const override {
        bool ok = false;
        const int v = text.trimmed().toInt(&ok);
        return ok ? std::clamp(v, minimum(), maximum()) : minimum();
    }
    void fixup(QString& text) const override { text = textFromValue(valueFromText(text)); }
};

QLabel* label_at(const QString& text, int x, int y, int w, int h, int top_margin, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setGeometry(x, y, w, h);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setContentsMargins(0, top_margin, 0, 0);
    return l;
}

}  // namespace

TConfig::TConfig(QWidget* parent)
    : QDialog(parent), browse_folder_(default_browse_folder), choose_file_(default_choose_file) {
    setObjectName(QStringLiteral("Config"));
    setWindowTitle(QStringLiteral("Preferences"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPointSize(8);
    setFont(f);
    setFixedSize(305, 260);

    abcLRTabbedNoteBook1 = new QTabWidget(this);
    abcLRTabbedNoteBook1->setGeometry(0, 0, 305, 260);

    // General page.
    auto* general = new QWidget;
    QLabel* labels[3];
    labels[0] = label_at(QStringLiteral("Ptarmo/Vesk Audio Path"), 8, 18, 265, 19, 2, general);
    VeskPath = new QLineEdit(general);
    VeskPath->setObjectName(QStringLiteral("VeskPath"));
    VeskPath->setGeometry(8, 36, 265 - 22, 21);
    VeskPathButton = new QToolButton(general);
    VeskPathButton->setText(QStringLiteral("..."));
    VeskPathButton->setGeometry(8 + 265 - 21, 36, 21, 21);
    labels[1] = label_at(QStringLiteral("Vesk/Ptarmo Inventory File"), 8, 71, 265, 20, 0, general);
    InvFile = new QLineEdit(general);
    InvFile->setObjectName(QStringLiteral("InvFile"));
    InvFile->setGeometry(8, 91, 265 - 22, 21);
    InvFileButton = new QToolButton(general);
    InvFileButton->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    InvFileButton->setGeometry(8 + 265 - 21, 91, 21, 21);
    labels[2] = label_at(QStringLiteral("Intro and Outro Time (Sec's)"), 8, 144, 166, 25, 2, general);
    OutroTime = new SecondsBox(general);
    OutroTime->setObjectName(QStringLiteral("OutroTime"));
    OutroTime->setGeometry(176, 146, 97, 22);
    OutroTime->setRange(5, 60);
    OutroTime->setValue(5);
    OutroTime->setToolTip(QStringLiteral("Sets the amount of audio played to the end of the selection"));
    OutroTime->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    abcLRTabbedNoteBook1->addTab(general, QStringLiteral("General"));
    // Now that the page has the dialog's font: a label that needs more room
    // than designed takes it, and the seconds box moves over for its label.
    for (QLabel* l : labels) l->resize(std::max(l->width(), l->sizeHint().width()), l->height());
    const int spinX = std::max(OutroTime->x(), labels[2]->geometry().right() + 3);
    OutroTime->setGeometry(spinX, 146, 176 + 97 - spinX, 22);

    // Distribution page.
    auto* distribution = new QWidget;
    Dist = new QListWidget(distribution);
    Dist->setObjectName(QStringLiteral("Dist"));
    Dist->setGeometry(16, 8, 257, 165);
    for (int n = 1; n <= static_cast<int>(kStationCount); ++n) {
        auto* item = new QListWidgetItem(QStringLiteral("Station %1").arg(n), Dist);
        item->setSizeHint(QSize(0, 16));
    }
    Edit = new QPushButton(QStringLiteral("&Edit"), distribution);
    Edit->setObjectName(QStringLiteral("Edit"));
    Edit->setGeometry(30, 190, 75, 25);
    Edit->setToolTip(QStringLiteral("Edit the station name"));
    Edit->setAutoDefault(false);
    abcLRTabbedNoteBook1->addTab(distribution, QStringLiteral("Distribution"));

    Save = new QPushButton(style()->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("&Save"), this);
    Save->setObjectName(QStringLiteral("Save"));
    Save->setGeometry(122, 214, 75, 25);
    Save->setAutoDefault(false);
    BitBtn2 =
        new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setGeometry(210, 214, 75, 25);
    BitBtn2->setAutoDefault(false);

    connect(VeskPath, &QLineEdit::textChanged, this, &TConfig::CFGSetEdit);
    connect(InvFile, &QLineEdit::textChanged, this, &TConfig::CFGSetEdit);
    connect(OutroTime, &QSpinBox::valueChanged, this, &TConfig::CFGSetEdit);
    connect(VeskPathButton, &QToolButton::clicked, this, &TConfig::VeskPathButtonClick);
    connect(InvFileButton, &QToolButton::clicked, this, &TConfig::InvFileButtonClick);
    connect(Edit, &QPushButton::clicked, this, &TConfig::EditClick);
    connect(Save, &QPushButton::clicked, this, &TConfig::SaveClick);
    connect(BitBtn2, &QPushButton::clicked, this, &TConfig::BitBtn2Click);
}

TConfig::~TConfig() = default;

TStation* TConfig::station() const {
    if (station_) return station_;
    return parentWidget() ? parentWidget()->findChild<TStation*>(QString(), Qt::FindDirectChildrenOnly)
                          : nullptr;
}

void TConfig::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Once per showing: not again when the station dialog or another window closes.
    if (!filled_) {
        filled_ = true;
        FormActivate();
    }
}

void TConfig::FormActivate() {
    Dist->setCurrentRow(0);
    SettingsReport report;
    // An intro/outro value that is no number reads as the default while every
    // other key reads as it stands, so the controls show the whole file and
    // Save repairs that one value without touching the rest.
    ConfigSettings = ReadSettings(settings_name_, &report);
    // The folder and file settings are host paths: a byte that is not UTF-8
    // comes back as it was when the dialog saves.
    VeskPath->setText(pathFromBytes(ConfigSettings.cart_folder));
    InvFile->setText(pathFromBytes(ConfigSettings.inv_file));
    OutroTime->setValue(ConfigSettings.outro_time);  // brought into 5..60
    for (int n = 0; n < static_cast<int>(kStationCount); ++n)
        Dist->item(n)->setText(fromCp1252(ConfigSettings.station_names[static_cast<std::size_t>(n)]));
    tvCenterOverParent(parentWidget(), this);
    SettingsChanged = false;
    if (!report.outro_time_valid)
        showMessage(this, kCaption, QString::fromStdString(report.error_text), MsgIcon::Error);
}

void TConfig::CFGSetEdit() {
    SettingsChanged = true;
}

void TConfig::VeskPathButtonClick() {
    const QString start = last_folder_.isEmpty() ? VeskPath->text() : last_folder_;
    const QString chosen =
        browse_folder_ ? browse_folder_(this, QStringLiteral("Vesk Audio Storage"), start) : QString();
    if (chosen.isEmpty()) return;
    last_folder_ = chosen;
    VeskPath->setText(add_slash(chosen));
}

void TConfig::InvFileButtonClick() {
    const QString chosen = choose_file_ ? choose_file_(this, InvFile->text()) : QString();
    if (!chosen.isEmpty()) InvFile->setText(chosen);
}

void TConfig::EditClick() {
    if (TStation* s = station()) s->exec();
}

void TConfig::SaveClick() {
    // The typed text counts, brought into 5..60 as on leaving the control; no integer gives 5.
    if (const QLineEdit* typed = OutroTime->findChild<QLineEdit*>()) {
        bool ok = false;
        const int v = typed->text().trimmed().toInt(&ok);
        OutroTime->setValue(ok ? v : OutroTime->minimum());
    }
    IniValues values = ConfigSettings;
    values.cart_folder = pathBytes(VeskPath->text());  // as typed: the main window adds the "/"
    values.inv_file = pathBytes(InvFile->text());
    values.outro_time = OutroTime->value();
    for (int n = 0; n < static_cast<int>(kStationCount); ++n)
        values.station_names[static_cast<std::size_t>(n)] = toCp1252(Dist->item(n)->text());
    ConfigSettings = values;
    const bool was_changed = SettingsChanged;
    SettingsChanged = false;
    if (WriteSettings(settings_name_, ConfigSettings)) {
        accept();
        return;
    }
    // Not saved: say so and keep the dialog open with the edits.
    SettingsChanged = was_changed;
    const QString file = QString::fromStdString(settings_path(executable_folder(), settings_name_));
    showMessage(this, kCaption, QStringLiteral("The settings could not be saved to %1.").arg(file),
                MsgIcon::Error);
}

void TConfig::BitBtn2Click() {
    reject();
}

bool TConfig::FormCloseQuery() {
    if (!SettingsChanged) return true;
    const MsgResult answer = messages().show(
        this, MessageRequest{kCaption, QStringLiteral("Setting have changed, do you really want to cancel ?"),
                             MsgIcon::Question, MsgButtons::YesNo});
    return answer == MsgResult::Yes;
}

void TConfig::done(int result) {
    // Every way out passes here: Save, Cancel, Esc and the close box.
    if (!FormCloseQuery()) return;
    filled_ = false;
    QDialog::done(result);
}

}  // namespace quelmo
