// Every default column, label and caption of the main window, the cuts window
// and the two dialogs holds its longest text whole, measured in the fonts the
// widgets resolve: once with the faces the forms were laid out in (wine's
// Tahoma and MS Sans Serif added, Liberation for Arial and Times New Roman),
// once with what fontconfig falls back to without wine's faces (wider).
// Widths that the user set stay as set. The rows hold the ink of every
// character a cart text can hold, clear of the grid line.
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QSpinBox>
#include <QStyle>
#include <map>

#include "app/cart_list_fields.h"
#include "app/config_dialog.h"
#include "app/cp1252.h"
#include "app/cuts_window.h"
#include "app/design_fonts.h"
#include "app/display_text.h"
#include "app/locale_date.h"
#include "app/station_dialog.h"
#include "store/cart_header.h"
#include "store/dates.h"
#include "store/inventory.h"
#include "tests/app/app_fixture.h"

namespace quelmo {
namespace {

using testing::AppFixture;

// Designed: the run command's fonts and wine's faces added; Fallback: without
// wine's faces; Wide: every face of the forms stands in for by a monospaced one,
// wider than any of them.
enum class Faces { Designed, Fallback, Wide };

std::string facesName(const ::testing::TestParamInfo<Faces>& info) {
    switch (info.param) {
        case Faces::Designed:
            return "DesignedFaces";
        case Faces::Fallback:
            return "FallbackFaces";
        case Faces::Wide:
            break;
    }
    return "WideFaces";
}

void PrintTo(Faces faces, std::ostream* os) {
    *os << facesName(::testing::TestParamInfo<Faces>(faces, 0));
}

const char* const kFormFaces[] = {"Arial", "Times New Roman", "Tahoma", "MS Sans Serif"};
const char* const kWideFace = "DejaVu Sans Mono";

// The texts that differ in a digit only: each of the ten digits in every place.
QStringList everyDigit(const QString& pattern) {
    QStringList out;
    for (char d = '0'; d <= '9'; ++d) {
        QString t = pattern;
        for (QChar& c : t)
            if (c.isDigit()) c = QLatin1Char(d);
        out << t;
    }
    return out;
}

QString widest(const QFontMetrics& fm, const QStringList& texts) {
    QString best;
    int bestWidth = -1;
    for (const QString& t : texts)
        if (const int w = fm.horizontalAdvance(t); w > bestWidth) {
            best = t;
            bestWidth = w;
        }
    return best;
}

// Every header date text the folder road and the cuts window can show.
QStringList headerDates() {
    QStringList out;
    for (int d = 0; d <= 0xFFFF; ++d) out << headerDateText(static_cast<uint16_t>(d));
    return out;
}

// Every date of the inventory's seconds stamps (1970 to 2038) in a short-date format.
QStringList inventoryDates(const ShortDateFormat& format) {
    QStringList out;
    const int64_t first = day_number_from_date({1970, 1, 1});
    const int64_t last = day_number_from_date({2038, 1, 19});
    for (int64_t d = first; d <= last; ++d) out << QString::fromStdString(format_short_date(d, format));
    return out;
}

// What a cell leaves for its text: the item's text margins on either side.
int cellRoom(const QAbstractItemView& view, int width) {
    return width - 2 * (view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1);
}

// What a header section leaves for its caption.
int captionRoom(const QHeaderView& header, int width) {
    return width - 2 * header.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header);
}

struct Column {
    int field;
    QStringList longest;  // besides the caption
};

// Each shown column of the active view holds its caption and its texts.
void expectColumnsHold(const ReportView& view, const std::vector<Column>& columns, const char* where) {
    const QFontMetrics fm(view.font());
    const QFontMetrics hm(view.header()->font());
    for (const Column& c : columns) {
        const int width = view.header()->sectionSize(c.field);
        const QString caption = view.model()->headerData(c.field, Qt::Horizontal, Qt::DisplayRole).toString();
        EXPECT_LE(hm.horizontalAdvance(caption), captionRoom(*view.header(), width))
            << where << ": caption \"" << caption.toStdString() << "\" in " << width << " px of "
            << QFontInfo(view.header()->font()).family().toStdString();
        if (c.longest.isEmpty()) continue;
        const QString text = widest(fm, c.longest);
        EXPECT_LE(fm.horizontalAdvance(text), cellRoom(view, width))
            << where << ": \"" << text.toStdString() << "\" under \"" << caption.toStdString() << "\" in "
            << width << " px of " << QFontInfo(view.font()).family().toStdString();
    }
}

void expectLabelHolds(const QLabel* label, const char* where) {
    ASSERT_NE(label, nullptr) << where;
    const QFontMetrics fm(label->font());
    EXPECT_LE(fm.horizontalAdvance(label->text()), label->contentsRect().width())
        << where << ": \"" << label->text().toStdString() << "\" in " << label->contentsRect().width()
        << " px of " << QFontInfo(label->font()).family().toStdString();
}

QLabel* labelWithText(const QWidget& form, const QString& text) {
    for (QLabel* l : form.findChildren<QLabel*>())
        if (l->text() == text) return l;
    return nullptr;
}

// Sets up the faces of a case.
void useFaces(Faces faces) {
    if (faces == Faces::Designed) {
        loadDesignFonts();
        return;
    }
    QFontDatabase::removeAllApplicationFonts();
    if (faces == Faces::Wide)
        for (const char* f : kFormFaces)
            QFont::insertSubstitution(QString::fromLatin1(f), QString::fromLatin1(kWideFace));
}

void resetFaces() {
    QFontDatabase::removeAllApplicationFonts();
    for (const char* f : kFormFaces) QFont::removeSubstitutions(QString::fromLatin1(f));
}

struct TextFit : AppFixture, ::testing::WithParamInterface<Faces> {
    void SetUp() override { useFaces(GetParam()); }
    void TearDown() override { resetFaces(); }
};

INSTANTIATE_TEST_SUITE_P(Faces, TextFit, ::testing::Values(Faces::Designed, Faces::Fallback, Faces::Wide),
                         facesName);

TEST_P(TextFit, TheFacesResolveAsTheCaseSays) {
    const struct {
        const char* family;
        const char* designed;  // what it resolves to with the run command's fonts
        bool wines;            // one of wine's faces, which the program adds itself
    } faces[] = {{"Arial", "Liberation Sans", false},
                 {"Times New Roman", "Liberation Serif", false},
                 {"Tahoma", "Tahoma", true},
                 {"MS Sans Serif", "MS Sans Serif", true}};
    for (const auto& f : faces) {
        const QString resolved = QFontInfo(QFont(QString::fromLatin1(f.family))).family();
        if (GetParam() == Faces::Wide)
            EXPECT_EQ(resolved, QString::fromLatin1(kWideFace)) << f.family;
        else if (GetParam() == Faces::Designed || !f.wines)
            EXPECT_EQ(resolved, QString::fromLatin1(f.designed)) << f.family;
        else
            EXPECT_NE(resolved, QString::fromLatin1(f.designed)) << f.family;
    }
}

TEST_P(TextFit, EveryCartListViewHoldsItsCaptionsDatesTimesAndCartNumbers) {
    useCartFolder();
    auto w = open();
    ReportView& view = *w->audioFiles();
    // The list is laid out for the system's formats; the fixture's rows use the plain ones.
    const ShortDateFormat format = systemShortDateFormat();
    const std::string decimal = QLocale::system().decimalPoint().toStdString();
    const QStringList dates = headerDates() + inventoryDates(format) + inventoryDates({});
    QStringList times = everyDigit(QStringLiteral("00:00:00"));
    times << everyDigit(QString::fromStdString(veskTimeText(0, decimal)));
    const QStringList carts = everyDigit(QStringLiteral("0000.daf")) + everyDigit(QStringLiteral("0000"));
    // Measured once: the widest of each kind, in the list's font.
    const QFontMetrics fm(view.font());
    const QStringList date{widest(fm, dates)}, time{widest(fm, times)}, cart{widest(fm, carts)};
    const std::map<int, QStringList> longest = {{kCartNumber, cart},   {kType, {"M", "S"}},
                                                {kActualLength, time}, {kAuxMark, time},
                                                {kStartDate, date},    {kStopDate, date}};
    for (const char* name : {"Basic", "Main", "Default"}) {
        view.setActiveView(QString::fromLatin1(name));
        std::vector<Column> columns;
        for (int f : view.shownFields()) {
            const auto it = longest.find(f);
            columns.push_back({f, it == longest.end() ? QStringList{} : it->second});
        }
        expectColumnsHold(view, columns, name);
    }
}

TEST_P(TextFit, TheCutsWindowHoldsCutNamesDatesAndCaptions) {
    PlayerState state;
    TCuts cuts(state);
    QStringList names;
    for (int n = 1; n <= 99; ++n)
        for (const QString& cart : everyDigit(QStringLiteral("/x/0000.daf")))
            names << fileNameOf(QString::fromStdString(CutFileName(cart.toStdString(), n)));
    const QFontMetrics fm(cuts.cutView()->font());
    const QStringList name{widest(fm, names)}, date{widest(fm, headerDates())};
    expectColumnsHold(*cuts.cutView(), {{0, name}, {1, {}}, {2, {}}, {3, {}}, {4, date}, {5, date}, {6, {}}},
                      "Cuts");
}

// Every character of the code page of cart and inventory texts.
QString everyCartCharacter() {
    std::string bytes;
    for (int b = 0x20; b <= 0xFF; ++b) bytes.push_back(char(b));
    QString out;
    for (const QChar c : fromCp1252(bytes))
        if (c.isPrint()) out += c;
    return out;
}

// The first and last pixel rows, from the top of its cell, that the ink of a
// cell's text takes when the view's delegate draws it in a cell of `height`.
// The cell is drawn with room above and below and the text centred as in the
// row, so that what the row would clip shows outside 0 .. height - 1.
std::pair<int, int> inkRows(const ReportView& view, const QModelIndex& index, int height) {
    constexpr int kRoom = 40;
    const QFontMetrics fm(view.font());
    QImage image(fm.horizontalAdvance(index.data().toString()) + 40, height + 2 * kRoom,
                 QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter p(&image);
        QStyleOptionViewItem option;
        option.initFrom(&view);
        option.font = view.font();
        option.fontMetrics = fm;
        option.rect = image.rect();
        option.widget = &view;
        option.palette.setColor(QPalette::Text, Qt::black);
        view.itemDelegate()->paint(&p, option, index);
    }
    int top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != qRgb(255, 255, 255)) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    return {top - kRoom, bottom - kRoom};
}

// The text of `field` in the view's one row is shown whole: its ink lies within
// the row and above the grid line at the row's last pixel.
void expectRowHoldsItsInk(ReportView& view, int field, const char* where) {
    const QModelIndex index = view.model()->index(0, field);
    ASSERT_TRUE(index.isValid()) << where;
    view.doItemsLayout();
    const int height = view.visualRect(index).height();
    ASSERT_GT(height, 0) << where;
    const auto [top, bottom] = inkRows(view, index, height);
    ASSERT_LE(top, bottom) << where << ": no ink";
    EXPECT_GE(top, 0) << where << ": ink above a row of " << height << " px in "
                      << QFontInfo(view.font()).family().toStdString();
    EXPECT_LE(bottom, height - 2) << where << ": ink under the grid line of a row of " << height << " px in "
                                  << QFontInfo(view.font()).family().toStdString();
}

TEST_P(TextFit, RowsHoldTheInkOfEveryCharacterACartTextCanHold) {
    useCartFolder();
    auto w = open();
    ReportRow row(kCartFieldCount);
    row.setAsString(kDescription, everyCartCharacter());
    ReportModel& rows = *w->audioFilesModel();
    rows.beginUpdate();
    rows.addRow(row);
    rows.endUpdate();
    expectRowHoldsItsInk(*w->audioFiles(), kDescription, "cart list");

    PlayerState state;
    TCuts cuts(state);
    ReportRow cut(7);
    cut.setAsString(1, everyCartCharacter());
    cuts.cutRows()->beginUpdate();
    cuts.cutRows()->addRow(cut);
    cuts.cutRows()->endUpdate();
    expectRowHoldsItsInk(*cuts.cutView(), 1, "cuts window");
}

TEST_P(TextFit, TheDialogsAndTheDisplayHoldTheirLabels) {
    useCartFolder();
    auto w = open();
    TConfig config(w.get());
    for (const char* text :
         {"Ptarmo/Vesk Audio Path", "Vesk/Ptarmo Inventory File", "Intro and Outro Time (Sec's)"})
        expectLabelHolds(labelWithText(config, QString::fromLatin1(text)), "Preferences");
    // The seconds box stands clear of its label.
    const QLabel* intro = labelWithText(config, QStringLiteral("Intro and Outro Time (Sec's)"));
    const auto* seconds = config.findChild<QSpinBox*>(QStringLiteral("OutroTime"));
    ASSERT_NE(seconds, nullptr);
    ASSERT_NE(intro, nullptr);
    EXPECT_GT(seconds->x(), intro->geometry().right());
    EXPECT_LE(seconds->geometry().right(), 8 + 265);
    const QListWidget* dist = config.dist();
    EXPECT_LE(QFontMetrics(dist->font()).height(), dist->item(0)->sizeHint().height());

    TStation station(w.get());
    const QLabel* name = labelWithText(station, QStringLiteral("Station Name"));
    expectLabelHolds(name, "Station");
    ASSERT_NE(name, nullptr);
    EXPECT_GT(station.station_label()->x(), name->geometry().right());
    EXPECT_EQ(station.station_label()->geometry().right(), 8 + 265 - 1);  // the labelled edit keeps its width

    // The audio type label in its serif face.
    for (const char* type : {"PCM", "MP2", "apt-X", "aptX"}) {
        w->display().setAudioType(QString::fromLatin1(type));
        expectLabelHolds(w->Leds.AudioType, "AudioType");
    }
    // The wait panel's text wraps within it.
    const QLabel* wait = w->waitPanel();
    EXPECT_LE(wait->heightForWidth(wait->width()), wait->height());
}

// With the run command's fonts the forms are in the faces they were laid out
// in, and the designed widths stay where the texts fit in them.
TEST_F(AppFixture, TheFormsUseTheirDesignedFacesAndWidths) {
    useFaces(Faces::Designed);
    useCartFolder();
    auto w = open();
    TConfig config(w.get());
    TStation station(w.get());
    PlayerState state;
    TCuts cuts(state);
    const struct {
        const QWidget* widget;
        const char* family;
    } forms[] = {{w.get(), "Liberation Sans"},
                 {w->audioFiles(), "Tahoma"},
                 {w->Leds.AudioType, "Liberation Serif"},
                 {&config, "MS Sans Serif"},
                 {config.dist(), "MS Sans Serif"},
                 {&station, "MS Sans Serif"},
                 {cuts.cutView(), "MS Sans Serif"}};
    for (const auto& f : forms)
        EXPECT_EQ(QFontInfo(f.widget->font()).family(), QString::fromLatin1(f.family))
            << f.widget->objectName().toStdString();
    const QHeaderView* h = cuts.cutView()->header();
    EXPECT_EQ(h->sectionSize(1), 102);  // Description: a free text, its caption fits
    EXPECT_EQ(h->sectionSize(2), 77);
    EXPECT_EQ(h->sectionSize(3), 68);
    resetFaces();
}

// A width the user set is kept as set, even where a text does not fit in it,
// and a later font change leaves it alone.
TEST_F(AppFixture, ColumnWidthsThatTheUserSetStayAsSet) {
    useCartFolder();
    // Stop Date is the seventh column of "Basic"; Cart# the first.
    ASSERT_TRUE(profile::write_values(ini(), "Zy2.AudioFiles.Basic", {{"0", "30"}, {"6", "40"}}));
    ASSERT_TRUE(profile::write_values(ini(), "Cuts.CutView.RvView1", {{"0", "35"}}));
    auto w = open();
    ReportView& view = *w->audioFiles();
    ASSERT_EQ(view.activeView(), "Basic");
    EXPECT_EQ(view.header()->sectionSize(kCartNumber), 30);
    EXPECT_EQ(view.header()->sectionSize(kStopDate), 40);
    EXPECT_EQ(view.header()->sectionSize(kStartDate), view.defaultWidth(kStartDate));

    // A column dragged wider keeps its width through a change of font.
    view.header()->resizeSection(kAuxMark, 140);
    QFont bigger = view.font();
    bigger.setPixelSize(30);
    view.setFont(bigger);
    EXPECT_EQ(view.header()->sectionSize(kAuxMark), 140);
    EXPECT_EQ(view.header()->sectionSize(kStopDate), 40);

    PlayerState state;
    TCuts cuts(state);
    EXPECT_EQ(cuts.cutView()->header()->sectionSize(0), 35);
}

// Untouched default widths follow a change of font.
TEST_F(AppFixture, DefaultWidthsFollowANewFont) {
    PlayerState state;
    TCuts cuts(state);
    ReportView& view = *cuts.cutView();
    QFont bigger = view.font();
    bigger.setPixelSize(30);
    view.setFont(bigger);
    const QStringList names = everyDigit(QStringLiteral("0000-00.daf"));
    const QStringList dates = everyDigit(QStringLiteral("12/31/2026"));
    expectColumnsHold(view, {{0, names}, {1, {}}, {2, {}}, {3, {}}, {4, dates}, {5, dates}, {6, {}}},
                      "Cuts in a 30 px font");
}

}  // namespace
}  // namespace quelmo
