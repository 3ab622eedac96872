/*
 * Builds the about dialog and binds the system queries that fill it. LinuxSystemQueries passes
 * each query to the sysinfo functions. TfrmAbout's constructor lays out fixed panels, then
 * FormCreate fills the tree through pDoSystemInfo. pSetDisplay later sets the title, version,
 * notice and logo panel. The processor speed arrives as a shared_future: when it is not ready as
 * the processor lines are added, a 100 ms timer polls it and rewrites that node's last line.
 */
#include "app/about_box.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "app/sysinfo.h"

namespace quelmo {
namespace {

// Sets a pixel size, not a point size, so text height matches the fixed pixel geometry used
// throughout the box.
QFont arial(int pixel_height, bool bold = false) {
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(pixel_height);
    f.setBold(bold);
    return f;
}

// Our own pictures for the codec's logo panel: a wave mark and the "apt-X" mark.
QPixmap wave_logo() {
    QPixmap pm(200, 67);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath wave;
    for (int x = 0; x <= 90; ++x) {
        // One full sine period spans x 0 to 90, damped by exp(-x/120). At x = 22.5 the peak gives
        // y = 33.5 - 22 * 0.829 ≈ 15.3. At x = 90 the sine is back to zero, so y ends at 33.5.
        const double y = 33.5 - 22.0 * std::sin(x / 90.0 * 2.0 * M_PI) * std::exp(-x / 120.0);
        // The first point starts the path and every later point draws a segment to it.
        if (x == 0)
            wave.moveTo(10 + x, y);
        else
            wave.lineTo(10 + x, y);
    }
    p.setPen(QPen(QColor(0, 0, 128), 3));
    p.drawPath(wave);
    p.setPen(QColor(0, 0, 128));
    p.setFont(arial(14, true));
    p.drawText(QRect(105, 0, 95, 67), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Audio\nCoding"));
    return pm;
}

QPixmap aptx_logo() {
    QPixmap pm(135, 67);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QColor(128, 0, 0));
    p.setFont(arial(30, true));
    p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("apt-X"));
    return pm;
}

// The label may be larger than its pixmap (200x67 drawn in a 200x75 label), and the centring keeps
// the picture in the middle.
QLabel* picture(const QPixmap& pm, int w, int h, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setPixmap(pm);
    l->setFixedSize(w, h);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

}  // namespace

// ---------------------------------------------------------------- this machine's queries

bool LinuxSystemQueries::osVersion(QString& text) {
    return tvGetOSVersion(text);
}
bool LinuxSystemQueries::registration(QStringList& lines) {
    return tvGetOSRegistrationInfo(lines);
}
bool LinuxSystemQueries::memInfo(QStringList& lines) {
    return tvGetMemInfo(lines);
}
// The lines are cleared first, so a failed read leaves the caller an empty list.
bool LinuxSystemQueries::processorInfo(QStringList& lines, std::optional<double> mhz) {
    lines.clear();
    const auto p = read_processor_info();
    if (!p) return false;
    lines = format_processor_info(*p, mhz);
    return true;
}
std::shared_future<double> LinuxSystemQueries::cpuSpeed() {
    return cpu_speed_probe();
}

// ---------------------------------------------------------------- the box

TfrmAbout::TfrmAbout(QWidget* parent, SystemQueries* queries) : QDialog(parent), queries_(queries) {
    // Without a caller's queries the box owns a LinuxSystemQueries, freed with the box. From here
    // on queries_ is never null.
    if (!queries_) {
        own_queries_ = std::make_unique<LinuxSystemQueries>();
        queries_ = own_queries_.get();
    }
    setFont(arial(11));
    setFixedSize(342, 361);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Top panel: title, version, notice.
    auto* top = new QWidget(this);
    top->setFixedHeight(129);
    title_ = new QLabel(top);
    title_->setObjectName(QStringLiteral("fcLabelSignature"));
    title_->setFont(arial(27, true));
    title_->setStyleSheet(QStringLiteral("color: navy;"));
    title_->setGeometry(12, 30, 309, 34);
    auto* version_caption = new QLabel(QStringLiteral("Version:"), top);
    version_caption->setFont(arial(11, true));
    version_caption->setGeometry(13, 80, 80, 16);
    version_caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    version_ = new QLabel(QStringLiteral("Unknown"), top);
    version_->setObjectName(QStringLiteral("LabelVersion"));
    version_->setGeometry(103, 81, 220, 16);
    version_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    notice_ = new QLabel(top);
    notice_->setObjectName(QStringLiteral("LabelCopyright"));
    notice_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    notice_->setGeometry(8, 5, 333 - 8, 16);
    root->addWidget(top);

    // System information.
    auto* group = new QGroupBox(QStringLiteral(" System Information "), this);
    group->setFont(arial(11, true));
    auto* group_layout = new QVBoxLayout(group);
    group_layout->setContentsMargins(2, 2, 2, 2);
    tree_ = new QTreeWidget(group);
    tree_->setObjectName(QStringLiteral("TVSysInfo"));
    tree_->setFont(arial(11));
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    tree_->setIndentation(20);
    tree_->setFrameShape(QFrame::NoFrame);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setContextMenuPolicy(Qt::CustomContextMenu);
    // A line wider than the box (the distribution and kernel of the system
    // line) is shown whole, the tree scrolling sideways to it, not cut short.
    tree_->header()->setStretchLastSection(false);
    tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree_->setTextElideMode(Qt::ElideNone);
    // pDoSystemInfo finds this node as top-level item 0, so it must be the first item added.
    tree_->addTopLevelItem(new QTreeWidgetItem(QStringList{QStringLiteral("Operatiing System")}));
    group_layout->addWidget(tree_);
    root->addWidget(group, 1);

    popup_ = new QMenu(this);
    connect(popup_->addAction(QStringLiteral("Expand All")), &QAction::triggered, this,
            &TfrmAbout::puExpandAllNodesClick);
    connect(popup_->addAction(QStringLiteral("Collapse All")), &QAction::triggered, this,
            &TfrmAbout::puCollapseAllNodesClick);
    // The request position is in viewport coordinates, so it is mapped from the viewport to place
    // the menu under the cursor.
    connect(tree_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { popup_->popup(tree_->viewport()->mapToGlobal(at)); });

    // The codec's logos, shown only when its library is loaded.
    logo_panel_ = new QWidget(this);
    logo_panel_->setObjectName(QStringLiteral("PanelLogo"));
    logo_panel_->setFixedHeight(75);
    auto* logos = new QHBoxLayout(logo_panel_);
    logos->setContentsMargins(0, 0, 0, 0);
    logos->addWidget(picture(wave_logo(), 200, 75, logo_panel_));
    logos->addStretch(1);
    logos->addWidget(picture(aptx_logo(), 140, 75, logo_panel_));
    // Hidden until pSetDisplay is called with show_logo true.
    logo_panel_->setVisible(false);
    root->addWidget(logo_panel_);

    auto* bottom = new QWidget(this);
    bottom->setFixedHeight(41);
    ok_ = new QPushButton(QStringLiteral("&OK"), bottom);
    ok_->setFont(arial(11));
    ok_->setGeometry(134, 8, 100, 25);
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    root->addWidget(bottom);

    // The timer is only started by pDoSystemInfo, and only while the speed is still pending.
    speed_poll_.setInterval(100);
    connect(&speed_poll_, &QTimer::timeout, this, &TfrmAbout::pollSpeed);

    // Runs last, because it needs the tree and the poll timer connection already in place.
    FormCreate();
}

TfrmAbout::~TfrmAbout() = default;

void TfrmAbout::FormCreate() {
    pDoSystemInfo();
    // A placeholder caption; pSetDisplay replaces it with "About " and the title.
    setWindowTitle(QStringLiteral("About "));
}

void TfrmAbout::pSetDisplay(const QString& title, const QString& version, const QString& notice,
                            bool show_logo) {
    setWindowTitle(QLatin1String("About ") + title);
    title_->setText(title);
    notice_->setText(notice);
    version_->setText(version);
    logo_panel_->setVisible(show_logo);
}

void TfrmAbout::pDoSystemInfo() {
    QTreeWidgetItem* os = tree_->topLevelItem(0);
    QString version;
    // A failed query still adds a child, reading "Unknown".
    os->addChild(
        new QTreeWidgetItem(QStringList{queries_->osVersion(version) ? version : QStringLiteral("Unknown")}));

    QStringList lines;
    if (queries_->registration(lines))
        for (const QString& l : lines) os->addChild(new QTreeWidgetItem(QStringList{l}));

    lines.clear();
    if (queries_->memInfo(lines)) pAddApplicationInfoToTV(QStringLiteral("Memory Information"), lines);

    // wait_for with zero seconds never blocks. A figure that is already measured is written into
    // the processor lines at once, and otherwise mhz stays empty and the line is written as
    // pending.
    speed_ = queries_->cpuSpeed();
    std::optional<double> mhz;
    const bool have_speed = speed_.valid();
    if (have_speed && speed_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        mhz = speed_.get();
    lines.clear();
    if (queries_->processorInfo(lines, mhz)) {
        pAddApplicationInfoToTV(QStringLiteral("Processor Information"), lines);
        // The node just added is the last top-level item, and its last child is taken as the speed
        // line.
        QTreeWidgetItem* node = tree_->topLevelItem(tree_->topLevelItemCount() - 1);
        if (node->childCount() > 0) speed_item_ = node->child(node->childCount() - 1);
        // Polling starts only when the speed was pending, the future is valid and a line exists to
        // rewrite.
        if (!mhz && have_speed && speed_item_) speed_poll_.start();
    }
}

void TfrmAbout::pollSpeed() {
    if (!speed_.valid() || !speed_item_) {
        speed_poll_.stop();
        return;
    }
    // Not ready yet: the timer fires again in 100 ms.
    if (speed_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    speed_poll_.stop();
    // get on a shared_future does not consume it, so speed_ stays valid after this.
    speed_item_->setText(0, format_cpu_speed_line(speed_.get()));
}

// Appends after every node already present, so a call made after construction lands below the
// processor node. An empty list gives a node with its caption alone.
void TfrmAbout::pAddApplicationInfoToTV(const QString& caption, const QStringList& lines) {
    auto* node = new QTreeWidgetItem(QStringList{caption});
    tree_->addTopLevelItem(node);
    for (const QString& l : lines) node->addChild(new QTreeWidgetItem(QStringList{l}));
}

void TfrmAbout::puExpandAllNodesClick() {
    tree_->expandAll();
}

void TfrmAbout::puCollapseAllNodesClick() {
    tree_->collapseAll();
}

}  // namespace quelmo
