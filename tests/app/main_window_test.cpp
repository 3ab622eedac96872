/*
 * Tests the main window TZy2 from start to end. It builds the cart list either from the cart
 * folder (view "Basic") or from an inventory file (view "Main"), picks a cart or one of its cuts
 * on a row click, rereads settings when the preferences are saved, and saves window placement and
 * column widths when it closes. AppFixture writes the settings and cart files, opens windows and
 * records every message shown. runBuild drives a build to its end. A build may be asked for again
 * while one runs; the new one is queued behind it, and a close stops it early.
 */
#include "app/main_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/cart_list_fields.h"
#include "app/config_dialog.h"
#include "app/station_dialog.h"
#include "tests/app/app_fixture.h"

namespace quelmo {
namespace {

using fixtures::CartSpec;
using testing::AppFixture;
using testing::runBuild;

// Sorted so that the comparison does not depend on the order the build listed the rows in.
QStringList rowTexts(const ReportModel& m, int field) {
    QStringList out;
    for (int r = 0; r < m.count(); ++r) out << m.text(r, field);
    out.sort();
    return out;
}

// A readable cart header. The first test reads these fields back as the row's texts, and a longer
// block count gives a longer actual length.
CartSpec pcmStereo44(int32_t blocks, const std::string& description) {
    CartSpec s;
    s.length_blocks = blocks;
    s.rate_code = 1;
    s.format = 0x80;
    s.description = description;
    s.agency = "Agency";
    s.log_length = "0:03";
    s.start_date = 37687;
    s.end_date = 38419;
    return s;
}

// Only regular .daf files are listed, in either case, with four-character names. A five-character
// name, a three-character name, .dat, a directory, a fifo and a dangling link are all skipped.
TEST_F(AppFixture, TheFolderRoadListsRegularCartFilesInViewBasic) {
    useCartFolder();
    writeCart("1234.daf", pcmStereo44(2560, "First"));
    writeCart("1235.DAF", pcmStereo44(5120, "Second"));
    writeCart("12345.daf");
    writeCart("123.daf");
    writeCart("1236.dat");
    std::filesystem::create_directory(carts.file("1237.daf"));
    ASSERT_EQ(::mkfifo(carts.file("1238.daf").c_str(), 0600), 0);
    // A link to a cart is a cart; a link to nothing is not listed.
    ASSERT_EQ(::symlink(carts.file("1234.daf").c_str(), carts.file("1239.daf").c_str()), 0);
    ASSERT_EQ(::symlink(carts.file("gone.daf").c_str(), carts.file("1240.daf").c_str()), 0);

    auto w = open();
    const ReportModel& m = *w->audioFilesModel();
    EXPECT_EQ(w->audioFiles()->activeView(), "Basic");
    EXPECT_EQ(rowTexts(m, kCartNumber), (QStringList{"1234.daf", "1235.DAF", "1239.daf"}));
    EXPECT_TRUE(messages.service.shown.empty());
    EXPECT_FALSE(w->waitPanel()->isVisible());
    // Sorting on the cart number puts 1234.daf in row 0.
    w->audioFiles()->headerClicked(kCartNumber);
    const char* first[kCartFieldCount] = {"1234.daf", "S",        "First",    "Agency",   "0:03",
                                          "00:00:03", "00:00:00", "3/7/2004", "3/9/2006", ""};
    // Every field before kFileLocation is checked; that one holds the full path and is checked
    // next.
    for (int f = 0; f < kFileLocation; ++f) EXPECT_EQ(m.text(0, f), first[f]) << f;
    EXPECT_EQ(m.text(0, kFileLocation), cartPath("1234.daf"));
    // 5120 blocks, twice the first cart's, reads as 00:00:07.
    EXPECT_EQ(m.text(1, kActualLength), "00:00:07");
}

// The order ignores case, and ties fall back to byte order, so "ABCD.daf" comes before "abcd.daf"
// and "a003.DAF" lies between A002 and ABCD.
TEST_F(AppFixture, TheFolderRoadListsCartsInNameOrderWithoutRegardToCase) {
    useCartFolder();
    // Names that differ only in case follow each other in byte order.
    const QStringList order = {"0999.daf", "A002.daf", "a003.DAF", "ABCD.daf",
                               "abcd.daf", "b001.daf", "B002.daf"};
    // Made in reverse order (the first name aside, so that neither the order of
    // making nor its reverse is the order asked for).
    writeCart(order.front().toStdString());
    // Stops one short of rend(), because the first name has already been written.
    for (auto it = order.rbegin(); it + 1 != order.rend(); ++it) writeCart(it->toStdString());
    auto w = open();
    const ReportModel& m = *w->audioFilesModel();
    QStringList shown, paths;
    for (int r = 0; r < m.count(); ++r) {
        shown << m.text(r, kCartNumber);
        paths << m.text(r, kFileLocation);
    }
    EXPECT_EQ(shown, order);
    for (int r = 0; r < order.size(); ++r) EXPECT_EQ(paths[r], cartPath(order[r].toStdString()));
}

TEST_F(AppFixture, AnEmptyCartFolderGivesAnEmptyListInViewBasic) {
    useCartFolder();
    auto w = open();
    EXPECT_EQ(w->audioFilesModel()->count(), 0);
    EXPECT_EQ(w->audioFiles()->activeView(), "Basic");
    // With no current row the click has no cart to choose.
    w->AudioFilesClick();  // no current row: nothing happens
    EXPECT_TRUE(w->state().CurrentCartPath.isEmpty());
    EXPECT_TRUE(messages.service.shown.empty());
}

// Two inventory records are listed as they are; the cart folder is not looked at.
TEST_F(AppFixture, TheInventoryRoadListsRecordsInViewMain) {
    const std::string inv = carts.file("cminv01.dat");
    const int32_t day = 38785;  // 9 March 2006
    fixtures::write_inventory_file(
        inv,
        {fixtures::make_inv_record("1234", "Morning Spot", "0:30", 6550, 359999,
                                   fixtures::inv_stamp_of_day(day), fixtures::inv_stamp_of_day(day + 31)),
         fixtures::make_inv_record("123456789", "A description of 25 chars", "12:34")});
    useCartFolder(inv);
    writeCart("7777.daf");  // the folder is not scanned

    auto w = open();
    const ReportModel& m = *w->audioFilesModel();
    EXPECT_EQ(w->audioFiles()->activeView(), "Main");
    ASSERT_EQ(m.count(), 2);
    const char* expected[kCartFieldCount] = {"1234",     "",         "Morning Spot", "",           "0:30",
                                             "01:05.50", "59:59.99", "03/09/2006",   "04/09/2006", ""};
    for (int f = 0; f < kFileLocation; ++f) EXPECT_EQ(m.text(0, f), expected[f]) << f;
    // The path is made from the cart number plus ".daf" in the cart folder.
    EXPECT_EQ(m.text(0, kFileLocation), cartPath("1234.daf"));  // whether or not the file exists
    // Texts that fill their whole field are read whole.
    EXPECT_EQ(m.text(1, kCartNumber), "123456789");
    EXPECT_EQ(m.text(1, kDescription), "A description of 25 chars");
    EXPECT_EQ(m.text(1, kLogLength), "12:34");
    EXPECT_EQ(m.text(1, kFileLocation), cartPath("123456789.daf"));
    ASSERT_TRUE(w->state().InventoryRecords);
    EXPECT_EQ(w->state().InventoryRecords->size(), 2u);
}

// None of these can be read as an inventory: no path, a missing file, 54 bytes, a directory, a
// fifo. Each one silently falls back to scanning the folder.
TEST_F(AppFixture, AnInventoryThatCannotBeReadFallsBackToTheFolder) {
    writeCart("1234.daf");
    fixtures::write_file(carts.file("short.dat"), std::string(54, 'x'));
    std::filesystem::create_directory(carts.file("folder.dat"));
    ASSERT_EQ(::mkfifo(carts.file("fifo.dat").c_str(), 0600), 0);
    for (const std::string& inv : {std::string(), carts.file("missing.dat"), carts.file("short.dat"),
                                   carts.file("folder.dat"), carts.file("fifo.dat")}) {
        useCartFolder(inv);
        auto w = open();
        EXPECT_EQ(w->audioFiles()->activeView(), "Basic") << inv;
        EXPECT_EQ(rowTexts(*w->audioFilesModel(), kCartNumber), QStringList{"1234.daf"}) << inv;
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

TEST_F(AppFixture, AHeaderThatCannotBeReadIsReportedAndItsRowLeftEmpty) {
    useCartFolder();
    writeCart("1111.daf", pcmStereo44(2560, "Readable"));
    writeCart("2222.daf", pcmStereo44(2560, "Unreadable"));
    // A window made without open(), so a header reader that fails for 2222 can be injected before
    // the build.
    auto w = std::make_unique<TZy2>();
    w->setHeaderReader([](CartHeader& h, const std::string& path) {
        return path.find("2222") == std::string::npos && ReadCartFileHeader(h, path);
    });
    runBuild(*w);
    ASSERT_EQ(messages.service.shown.size(), 1u);
    const MessageRequest& r = messages.service.shown[0];
    EXPECT_EQ(r.caption, "Quelmo");
    // The file is there: it is told as one that cannot be read, not as missing.
    EXPECT_EQ(r.text, "An Attempt to open " + cartPath("2222.daf") + " the file cannot be read.");
    EXPECT_EQ(r.buttons, MsgButtons::OkCancel);
    const ReportModel& m = *w->audioFilesModel();
    w->audioFiles()->headerClicked(kCartNumber);
    ASSERT_EQ(m.count(), 2);
    EXPECT_EQ(m.text(0, kDescription), "Readable");
    // The unreadable cart is still listed, with its file name and path; only the header fields
    // from kType to kStopDate are blank.
    EXPECT_EQ(m.text(1, kCartNumber), "2222.daf");
    EXPECT_EQ(m.text(1, kFileLocation), cartPath("2222.daf"));
    for (int f = kType; f <= kStopDate; ++f) EXPECT_EQ(m.text(1, f), "") << f;
}

// An empty folder setting means the program's own folder, and a folder without a trailing slash
// gets one added. In every case the start also keeps OutroTime as text and starts with apt-X as
// the audio type.
TEST_F(AppFixture, TheCartFolderAlwaysEndsWithASlash) {
    const std::string x = carts.path().substr(0, carts.path().size() - 1);
    const struct {
        std::string setting;
        QString folder;
    } cases[] = {{"", QString::fromStdString(program.path())},
                 {x, QString::fromStdString(x + "/")},
                 {x + "/", QString::fromStdString(x + "/")}};
    for (const auto& c : cases) {
        setParams({{"VeskAudioDir", c.setting}, {"InvFile", ""}, {"OutroTime", "7"}});
        auto w = open();
        EXPECT_EQ(w->state().AudioFolder, c.folder) << c.setting;
        EXPECT_EQ(w->state().OutroText, "7");
        EXPECT_EQ(w->state().CurrentAudioType, CartAudioCode::AptX);
    }
}

// An OutroTime that is not an integer is reported once, the default replaces it, and the list is
// still built from the good folder.
TEST_F(AppFixture, ABadOutroTimeIsShownAndTheStartGoesOn) {
    setParams({{"VeskAudioDir", carts.path()}, {"InvFile", ""}, {"OutroTime", "x5"}});
    writeCart("1234.daf");
    auto w = open();
    ASSERT_EQ(messages.service.shown.size(), 1u);
    EXPECT_EQ(messages.service.shown[0].caption, "Quelmo");
    EXPECT_EQ(messages.service.shown[0].text, "'x5' is not a valid integer value");
    EXPECT_EQ(w->state().AudioFolder, cartPath(""));
    EXPECT_EQ(w->state().OutroText, QString::number(kDefaultOutroTime));
    EXPECT_EQ(w->state().CurrentAudioType, CartAudioCode::AptX);
    EXPECT_EQ(w->audioFilesModel()->count(), 1);
}

// One bad value does not discard the others: the folder, the inventory and the station names are
// all used at the start and written back whole when the preferences are saved.
TEST_F(AppFixture, ABadOutroTimeThenPreferencesSaveKeepsTheOtherSettings) {
    const std::string inv = carts.file("cminv01.dat");
    fixtures::write_inventory_file(inv, {fixtures::make_inv_record("1234", "Morning Spot")});
    setParams({{"VeskAudioDir", carts.path()},
               {"InvFile", inv},
               {"OutroTime", "abc"},
               {"Vesk1Name", "Alpha One"},
               {"Vesk3Name", "Gamma Three"}});
    auto w = open();
    ASSERT_EQ(messages.service.shown.size(), 1u);
    EXPECT_EQ(messages.service.shown[0].text, "'abc' is not a valid integer value");
    // The start goes on with every good value the file holds.
    EXPECT_EQ(w->state().MainSettings.cart_folder, carts.path());
    EXPECT_EQ(w->state().MainSettings.inv_file, inv);
    EXPECT_EQ(w->state().MainSettings.station_name(1), "Alpha One");
    EXPECT_EQ(w->state().MainSettings.station_name(3), "Gamma Three");
    EXPECT_EQ(w->state().InvFilePath, QString::fromStdString(inv));
    EXPECT_EQ(w->state().OutroText, QString::number(kDefaultOutroTime));
    EXPECT_EQ(w->audioFilesModel()->count(), 1);

    // Edit -> Preferences shows the error again; Save, and the program goes on
    // with the repaired file.
    TConfig config(w.get());
    TStation station(w.get());
    config.setStation(&station);
    station.setConfig(&config);
    w->setForms(&config, &station, nullptr);
    QString shownFolder;
    // Queued, so it runs inside the dialog's own event processing while Config1Click waits for the
    // dialog.
    QTimer::singleShot(0, &config, [&] {
        shownFolder = config.vesk_path()->text();
        config.save_button()->click();
    });
    w->Config1Click();
    runBuild(*w);
    // Unset before the dialogs on the stack are destroyed at the end of the test.
    w->setForms(nullptr, nullptr, nullptr);
    ASSERT_EQ(messages.service.shown.size(), 2u);
    EXPECT_EQ(messages.service.shown[1].text, "'abc' is not a valid integer value");
    EXPECT_EQ(shownFolder, QString::fromStdString(carts.path()));
    EXPECT_EQ(config.result(), QDialog::Accepted);
    SettingsReport report;
    const IniValues v = ReadSettings("quelmo.ini", &report);
    EXPECT_TRUE(report.outro_time_valid);
    EXPECT_EQ(v.outro_time, kDefaultOutroTime);
    EXPECT_EQ(v.cart_folder, carts.path());
    EXPECT_EQ(v.inv_file, inv);
    EXPECT_EQ(v.station_name(1), "Alpha One");
    // A station name that was never set is saved as its default.
    EXPECT_EQ(v.station_name(2), "Station 2");
    EXPECT_EQ(v.station_name(3), "Gamma Three");
    EXPECT_EQ(w->state().MainSettings, v);
    EXPECT_EQ(w->audioFilesModel()->count(), 1);
}

// Two refreshes asked for inside a build give one more build after it, not builds nested in it:
// busy goes true, false, true, false.
TEST_F(AppFixture, ARefreshDuringABuildRunsAfterItInsteadOfInsideIt) {
    useCartFolder();
    for (int i = 0; i < 20; ++i) writeCart(std::to_string(1000 + i) + ".daf");
    auto w = std::make_unique<TZy2>();
    std::vector<bool> busy;
    bool waitShown = false;
    QObject::connect(w->audioFilesModel(), &ReportModel::busyChanged, [&](bool b) { busy.push_back(b); });
    // Runs from the build's own event processing.
    QTimer::singleShot(0, w.get(), [&] {
        EXPECT_TRUE(w->building());
        waitShown = w->waitPanel()->isVisibleTo(w.get());
        w->Inventory1Click();
        w->Inventory1Click();
    });
    runBuild(*w);
    EXPECT_TRUE(waitShown);
    EXPECT_EQ(busy, (std::vector<bool>{true, false, true, false}));  // two builds, one after the other
    EXPECT_EQ(w->audioFilesModel()->count(), 20);
    EXPECT_FALSE(w->waitPanel()->isVisibleTo(w.get()));
}

// Settings applied mid-build do not touch the running build's rows. The next build uses the new
// folder and lists only 9999.daf.
TEST_F(AppFixture, NewSettingsDuringABuildTakeEffectInTheNextBuild) {
    useCartFolder();
    for (int i = 0; i < 10; ++i) writeCart(std::to_string(1000 + i) + ".daf");
    fixtures::TempFolder other;
    fixtures::write_cart_file(other.file("9999.daf"), {});
    auto w = std::make_unique<TZy2>();
    QTimer::singleShot(0, w.get(), [&] {
        setParams({{"VeskAudioDir", other.path()}});
        w->ApplySettings();
        EXPECT_EQ(w->audioFilesModel()->count(), 0);  // the running build's rows are not shown yet
    });
    runBuild(*w);
    EXPECT_EQ(w->state().AudioFolder, QString::fromStdString(other.path()));
    EXPECT_EQ(rowTexts(*w->audioFilesModel(), kCartNumber), QStringList{"9999.daf"});
}

// Cancel ignores the settings file changed behind the dialog's back, so there is no build and the
// folder is unchanged. OK rereads the file and rebuilds, giving 0 rows from the empty folder.
TEST_F(AppFixture, PreferencesOkRereadsTheSettingsAndRebuildsCancelChangesNothing) {
    useCartFolder();
    writeCart("1234.daf");
    auto w = open();
    TConfig config(w.get());
    w->setForms(&config, nullptr, nullptr);
    int builds = 0;
    QObject::connect(w->audioFilesModel(), &ReportModel::busyChanged, [&](bool b) { builds += b; });
    fixtures::TempFolder other;
    setParams({{"VeskAudioDir", other.path()}});  // changed behind the dialog's back

    QTimer::singleShot(0, &config, [&] { config.done(QDialog::Rejected); });
    w->Config1Click();
    runBuild(*w);
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(w->state().AudioFolder, QString::fromStdString(carts.path()));

    QTimer::singleShot(0, &config, [&] { config.done(QDialog::Accepted); });
    w->Config1Click();
    runBuild(*w);
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(w->state().AudioFolder, QString::fromStdString(other.path()));
    EXPECT_EQ(w->audioFilesModel()->count(), 0);
}

// Closing or Exit during a scan of 40 carts sets ClosingFlag, lets the current cart finish, and
// leaves exactly that one row and no wait panel.
TEST_F(AppFixture, ClosingTheWindowOrExitEndsAScanAfterItsCurrentCart) {
    useCartFolder();
    for (int i = 0; i < 40; ++i) writeCart(std::to_string(1000 + i) + ".daf");
    for (const bool exit : {false, true}) {
        auto w = std::make_unique<TZy2>();
        w->show();
        // void() gives both branches of the conditional the same type.
        QTimer::singleShot(0, w.get(), [&] { exit ? w->Exit1Click() : void(w->close()); });
        runBuild(*w);
        EXPECT_TRUE(w->state().ClosingFlag);
        EXPECT_EQ(w->audioFilesModel()->count(), 1) << exit;
        EXPECT_EQ(w->audioFiles()->activeView(), "Basic");
        EXPECT_FALSE(w->waitPanel()->isVisibleTo(w.get()));
    }
}

TEST_F(AppFixture, MenusPopupAndPanelsCarryTheirCaptions) {
    useCartFolder();
    auto w = open();
    QStringList menus, items;
    for (QAction* a : w->menuBar()->actions()) {
        menus << a->text();
        for (QAction* i : a->menu()->actions()) items << (i->isSeparator() ? "-" : i->text());
    }
    EXPECT_EQ(menus, (QStringList{"Fil&e", "E&dit", "&Help"}));
    EXPECT_EQ(items,
              (QStringList{"Refresh Invent&ory", "-", "E&xit", "P&references", "&Contents", "-", "&About"}));
    QStringList popup;
    for (QAction* a : w->popupMenu()->actions()) {
        popup << a->text();
        // The popup's items stay off until a multi-cut cart is chosen.
        EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    }
    EXPECT_EQ(popup, (QStringList{"Play Next C&ut", "Show Cuts"}));
    EXPECT_EQ(w->waitPanel()->text(), "Building Inventory File. This may take a few minutes. Please Wait");
    EXPECT_EQ(w->windowTitle(), "Quelmo");
    EXPECT_EQ(w->centralWidget()->size(), QSize(511, 425));
    w->show();
    QCoreApplication::processEvents();
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());  // a single border: not resizable
}

// 1234.daf is a multi-cut cart naming cuts 1, 2 and 3, but only the files for cuts 01 and 03
// exist. 5555.daf is a single cart.
struct Selection : AppFixture {
    std::unique_ptr<TZy2> w;
    void SetUp() override {
        useCartFolder();
        writeCart("5555.daf", pcmStereo44(100, "Single"));
        writeMulti(1, {1, 2, 3});
        fixtures::write_cut_file(carts.file("1234.daf"), 1, {});
        fixtures::write_cut_file(carts.file("1234.daf"), 3, {});
        w = open();
        w->audioFiles()->headerClicked(kCartNumber);  // 1234.daf first, 5555.daf second
    }
    void writeMulti(int8_t next, std::vector<int8_t> cuts) {
        CartSpec s;
        s.multi_cut = true;
        s.next_cut = next;
        s.cuts = std::move(cuts);
        writeCart("1234.daf", s);
    }
    void clickRow(int row) { testing::clickRow(*w->audioFiles(), row); }
};

// The next-cut number indexes the cuts that exist. With two found, 1 picks the second; 0, 2, -1
// and 97 all pick the first.
TEST_F(Selection, AMultiCutCartChoosesTheCutItNamesNextAmongThoseThatExist) {
    const QStringList cuts = {cartPath("1234-01.daf"), cartPath("1234-03.daf")};
    const struct {
        int8_t next;
        QString chosen;
    } cases[] = {{0, cuts[0]}, {1, cuts[1]}, {2, cuts[0]}, {-1, cuts[0]}, {97, cuts[0]}};
    for (const auto& c : cases) {
        writeMulti(c.next, {1, 2, 3});
        clickRow(0);
        EXPECT_EQ(w->state().CutList, cuts) << int(c.next);
        EXPECT_EQ(w->state().CurrentCartPath, c.chosen) << int(c.next);
        EXPECT_TRUE(w->showCutsAction()->isEnabled());
        EXPECT_TRUE(w->playNextCutAction()->isEnabled());
    }
    EXPECT_TRUE(messages.service.shown.empty());

    clickRow(1);  // a single cart: itself, and the popup is off again
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("5555.daf"));
    EXPECT_FALSE(w->showCutsAction()->isEnabled());
    EXPECT_FALSE(w->playNextCutAction()->isEnabled());
    // A single cart leaves the earlier cut list in place.
    EXPECT_EQ(w->state().CutList, cuts);  // kept from the multi-cut cart
}

// The cut table is read to its 98th entry, zeros included, repeats kept and file names matched
// without regard to case. That gives 1234-03.DAF, 1234-00.daf and 1234-03.DAF, then 95 more
// 1234-00.daf; next cut 5 picks entry 5, a 00 cut.
TEST_F(Selection, CutNumbersThatRepeatOrDifferInCaseAreFound) {
    std::filesystem::rename(carts.file("1234-03.daf"), carts.file("1234-03.DAF"));
    writeMulti(5, {3, 0, 3});  // the rest of the table holds 0 too
    fixtures::write_cut_file(carts.file("1234.daf"), 0, {});
    clickRow(0);
    QStringList expected = {cartPath("1234-03.DAF"), cartPath("1234-00.daf"), cartPath("1234-03.DAF")};
    for (int i = 3; i < 98; ++i) expected << cartPath("1234-00.daf");
    EXPECT_EQ(w->state().CutList, expected);
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1234-00.daf"));
}

// The cart itself is chosen, so that a press finds it has nothing to play.
TEST_F(Selection, AMultiCutCartWithoutCutsIsReportedAndChosen) {
    clickRow(1);
    ASSERT_EQ(w->state().CurrentCartPath, cartPath("5555.daf"));
    // Cuts 7 and 8 have no files.
    writeMulti(0, {7, 8});
    clickRow(0);
    ASSERT_EQ(messages.service.shown.size(), 1u);
    EXPECT_EQ(messages.service.shown[0].caption, "Quelmo - Corrupt Multicut Cart");
    EXPECT_EQ(messages.service.shown[0].text, "This cart appears to be corrupt, no cuts found.");
    EXPECT_EQ(messages.service.shown[0].buttons, MsgButtons::Ok);
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1234.daf"));
    EXPECT_TRUE(w->state().CutList.isEmpty());
    // Show Cuts stays on for the corrupt multi-cut cart even though its list is empty.
    EXPECT_TRUE(w->showCutsAction()->isEnabled());
}

// The highlighted row is chosen even when it cannot be played (the press
// tells why); the click itself reports nothing.
TEST_F(Selection, AFileOfNeitherKindOrGoneSinceTheBuildIsChosenWithoutAWord) {
    // Each time, the other row is clicked first, so the choice really changes.
    clickRow(1);
    CartSpec neither;
    neither.kind_word = 0x12345678u;
    writeCart("1234.daf", neither);
    clickRow(0);
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1234.daf"));
    clickRow(1);
    std::filesystem::remove(carts.file("1234.daf"));
    clickRow(0);
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1234.daf"));
    EXPECT_FALSE(w->showCutsAction()->isEnabled());
    EXPECT_TRUE(messages.service.shown.empty());
}

// The missing help file is named by the program's folder plus test_app.hlp.
TEST_F(AppFixture, HelpContentsReportsAMissingHelpFile) {
    useCartFolder();
    auto w = open();
    w->Content1Click();
    ASSERT_EQ(messages.service.shown.size(), 1u);
    EXPECT_EQ(messages.service.shown[0].caption, "Quelmo");
    EXPECT_TRUE(
        messages.service.shown[0].text.contains(QString::fromStdString(program.path()) + "test_app.hlp"))
        << messages.service.shown[0].text.toStdString();
}

// Window placement and column widths are written when the window goes, here at the end of the
// block. The second open() reads them back.
TEST_F(AppFixture, WindowPositionAndColumnWidthsSurviveARestart) {
    useCartFolder();
    {
        auto w = open();
        w->move(77, 88);
        w->audioFiles()->header()->resizeSection(kDescription, 201);
    }
    // The column is stored under its index: kDescription is key "2" of the view's section.
    EXPECT_EQ(profile::read(ini(), "Zy2.AudioFiles.Basic", "2", "?"), "201");
    EXPECT_EQ(profile::read(ini(), "MainForm", "ShowCmd", "?"), "1");
    EXPECT_TRUE(
        QString::fromStdString(profile::read(ini(), "MainForm", "NormalPos", "?")).startsWith("77,88,"));
    // The settings the user wrote stay as they were.
    EXPECT_EQ(profile::read(ini(), "Params", "VeskAudioDir", "?"), carts.path());

    auto again = open();
    EXPECT_EQ(again->pos(), QPoint(77, 88));
    EXPECT_EQ(again->audioFiles()->header()->sectionSize(kDescription), 201);
}

// Column widths that cannot be written, as on a full disk.
class FullWidthStore : public ColumnWidthStore {
  public:
    // Reads nothing and fails every write.
    std::optional<int> readWidth(const QString&, int) override { return std::nullopt; }
    bool writeWidths(const QString&, const std::vector<int>&) override { return false; }
};

// Reads the whole file as bytes, so "unchanged" can be compared exactly.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// However the program ends, the placement and widths that cannot be saved are
// told once, naming the settings file, and the file stays as it was; where
// they are saved nothing is told.
TEST_F(AppFixture, APlacementOrWidthsThatCannotBeSavedAtTheEndAreToldOnce) {
    // Every way of ending is tried against every fault: 3 times 3 rounds.
    enum class End { Exit, Close, WindowGone };
    enum class Fault { None, ReadOnlyFile, Widths };
    const std::string told = "The window position and column widths could not be saved to " + ini() + ".";
    for (const End end : {End::Exit, End::Close, End::WindowGone}) {
        for (const Fault fault : {Fault::None, Fault::ReadOnlyFile, Fault::Widths}) {
            SCOPED_TRACE(::testing::Message() << "end " << int(end) << ", fault " << int(fault));
            ::chmod(ini().c_str(), 0644);
            std::filesystem::remove(ini());
            useCartFolder();
            messages.service.shown.clear();
            auto w = open();
            ASSERT_TRUE(messages.service.shown.empty());
            w->move(31, 42);
            w->audioFiles()->header()->resizeSection(kDescription, 203);
            // Only the widths fail; the placement still goes to the INI file.
            if (fault == Fault::Widths)
                w->audioFiles()->setWidthStore(std::make_shared<FullWidthStore>(), "X");
            const std::string before = slurp(ini());
            if (fault == Fault::ReadOnlyFile) ::chmod(ini().c_str(), 0444);
            if (end == End::Exit) w->Exit1Click();
            if (end == End::Close) {
                ASSERT_TRUE(w->close());
            }
            // Destroying the window ends it as well; in the WindowGone round this is the only
            // ending.
            w.reset();
            if (fault == Fault::None) {
                EXPECT_TRUE(messages.service.shown.empty());
                EXPECT_EQ(profile::read(ini(), "Zy2.AudioFiles.Basic", "2", "?"), "203");
                continue;
            }
            ASSERT_EQ(messages.service.shown.size(), 1u);
            EXPECT_EQ(messages.service.shown[0].caption, "Quelmo");
            EXPECT_EQ(messages.service.shown[0].icon, MsgIcon::Error);
            EXPECT_EQ(messages.service.shown[0].text, QString::fromStdString(told));
            if (fault == Fault::ReadOnlyFile) {
                EXPECT_EQ(slurp(ini()), before);
            } else {
                // What could be saved is.
                EXPECT_TRUE(QString::fromStdString(profile::read(ini(), "MainForm", "NormalPos", "?"))
                                .startsWith("31,42,"));
            }
        }
    }
    ::chmod(ini().c_str(), 0644);
}

// After the start the list has the focus and no row is highlighted: the first
// Down highlights and chooses the first cart, the next one the second. The
// focus may come before the build has listed the carts or after it.
TEST_F(AppFixture, TheFirstDownArrowAfterTheStartHighlightsTheFirstCart) {
    // Whether the list gets focus before the build fills it or after, no row is current until the
    // first Down. Each Down then highlights and chooses the next cart.
    useCartFolder();
    for (const char* name : {"1001.daf", "1002.daf", "1003.daf"}) writeCart(name);
    for (const bool focusFirst : {false, true}) {
        SCOPED_TRACE(focusFirst ? "focus before the build" : "focus after the build");
        auto w = std::make_unique<TZy2>();
        ReportView& v = *w->audioFiles();
        const auto focus = [&] {
            w->show();
            QApplication::setActiveWindow(w.get());
            v.setFocus(Qt::ActiveWindowFocusReason);
            QCoreApplication::processEvents();
            ASSERT_TRUE(v.hasFocus());
        };
        if (focusFirst) focus();
        runBuild(*w);
        if (!focusFirst) focus();
        ASSERT_EQ(w->audioFilesModel()->count(), 3);
        EXPECT_EQ(v.currentRow(), -1);
        EXPECT_TRUE(w->state().CurrentCartPath.isEmpty());
        for (int row = 0; row < 2; ++row) {
            testing::typeKey(v, Qt::Key_Down);
            EXPECT_EQ(v.currentRow(), row);
            EXPECT_TRUE(v.selectionModel()->isRowSelected(row, QModelIndex()));
            EXPECT_EQ(w->state().CurrentCartPath, cartPath("100" + std::to_string(row + 1) + ".daf"));
        }
        // Focus that comes back to a list with a chosen row keeps that row.
        w->menuBar()->setFocus(Qt::TabFocusReason);
        v.setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        EXPECT_EQ(v.currentRow(), 1);
        EXPECT_EQ(w->state().CurrentCartPath, cartPath("1002.daf"));
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

// A cart folder that is not there is told at the start, and it is kept as
// set; a folder that exists is not told.
TEST_F(AppFixture, ACartFolderThatDoesNotExistIsToldAtTheStart) {
    // A missing folder and a file in its place are each reported with the path plus "/". The
    // setting is written back as it was typed, and the list stays empty; an existing folder, with
    // or without its slash, is silent.
    const std::string gone = carts.file("gone");
    const std::string file = carts.file("1001.daf");
    writeCart("1001.daf");
    const struct {
        const char* what;
        std::string folder;
        const char* told;  // nullptr: nothing
    } cases[] = {
        {"missing", gone, " does not exist."},
        {"a file", file, " is not a folder."},
        {"there", carts.path(), nullptr},
        {"there, without its slash", carts.path().substr(0, carts.path().size() - 1), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        messages.service.shown.clear();
        setParams({{"VeskAudioDir", c.folder}, {"InvFile", ""}});
        auto w = open();
        EXPECT_EQ(profile::read(ini(), "Params", "VeskAudioDir", "?"), c.folder);
        if (!c.told) {
            EXPECT_TRUE(messages.service.shown.empty());
            EXPECT_EQ(w->audioFilesModel()->count(), 1);
            continue;
        }
        EXPECT_EQ(w->audioFilesModel()->count(), 0);
        ASSERT_EQ(messages.service.shown.size(), 1u);
        const MessageRequest& m = messages.service.shown[0];
        EXPECT_EQ(m.caption, "Quelmo");
        EXPECT_EQ(m.icon, MsgIcon::Error);
        EXPECT_EQ(m.text, "The cart folder " + QString::fromStdString(c.folder) + "/" + c.told);
    }
}

// A folder typed in the preferences that is not there is saved as typed, and
// told once the settings apply; choosing an existing one again tells nothing.
TEST_F(AppFixture, ACartFolderThatDoesNotExistIsToldWhenThePreferencesSetIt) {
    useCartFolder();
    writeCart("1001.daf");
    auto w = open();
    TConfig config(w.get());
    w->setForms(&config, nullptr, nullptr);
    ASSERT_TRUE(messages.service.shown.empty());
    // Queues the typing and Save, opens the preferences to run them, then waits for the build the
    // save starts.
    const auto choose = [&](const std::string& folder) {
        QTimer::singleShot(0, &config, [&] {
            config.vesk_path()->setText(QString::fromStdString(folder));
            config.save_button()->click();
        });
        w->Config1Click();
        runBuild(*w);
    };
    const std::string gone = carts.file("gone");
    choose(gone);
    EXPECT_EQ(profile::read(ini(), "Params", "VeskAudioDir", "?"), gone);
    EXPECT_EQ(w->audioFilesModel()->count(), 0);
    ASSERT_EQ(messages.service.shown.size(), 1u);
    EXPECT_EQ(messages.service.shown[0].text,
              "The cart folder " + QString::fromStdString(gone) + "/ does not exist.");
    // Going back to an existing folder lists its cart and adds no message.
    choose(carts.path());
    EXPECT_EQ(w->audioFilesModel()->count(), 1);
    EXPECT_EQ(messages.service.shown.size(), 1u);
}

// Refresh tells a cart folder that went away since the start, as the start
// does; a folder that is there, emptied or not, lists what it holds in silence.
TEST_F(AppFixture, RefreshTellsACartFolderThatWentAwayOnceAndAnEmptiedOneNot) {
    namespace fs = std::filesystem;
    // Each case opens on a folder holding one cart, changes it, then refreshes: an emptied folder
    // is silent, while a removed folder or a file in its place gives one error.
    const std::string folder = carts.file("store");
    setParams({{"VeskAudioDir", folder}, {"InvFile", ""}});
    const auto fill = [&] {
        fs::create_directory(folder);
        fixtures::write_cart_file(folder + "/1001.daf", {});
    };
    const struct {
        const char* what;
        std::function<void()> change;
        int rows;
        const char* told;  // nullptr: nothing
    } cases[] = {
        {"unchanged", [] {}, 1, nullptr},
        {"emptied", [&] { fs::remove(folder + "/1001.daf"); }, 0, nullptr},
        {"removed", [&] { fs::remove_all(folder); }, 0, " does not exist."},
        {"a file in its place",
         [&] {
             fs::remove_all(folder);
             fixtures::write_cart_file(folder, {});
         },
         0, " is not a folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts again from a freshly filled folder.
        fs::remove_all(folder);
        fill();
        messages.service.shown.clear();
        auto w = open();
        ASSERT_EQ(w->audioFilesModel()->count(), 1);
        ASSERT_TRUE(messages.service.shown.empty());
        c.change();
        w->Inventory1Click();
        runBuild(*w);
        EXPECT_EQ(w->audioFilesModel()->count(), c.rows);
        EXPECT_EQ(w->audioFiles()->activeView(), "Basic");
        if (!c.told) {
            EXPECT_TRUE(messages.service.shown.empty());
            continue;
        }
        ASSERT_EQ(messages.service.shown.size(), 1u);
        EXPECT_EQ(messages.service.shown[0].icon, MsgIcon::Error);
        EXPECT_EQ(messages.service.shown[0].text,
                  "The cart folder " + QString::fromStdString(folder) + "/" + c.told);
    }
    fs::remove_all(folder);
}

// The audio file component belongs to the window but is never loaded at the start: empty, unnamed,
// with no output, yet enabled.
TEST_F(AppFixture, TheAudioFileComponentStaysEmptyAndOnNoRoad) {
    writeCart("0001.daf");
    useCartFolder();
    auto w = open();
    mm::TMMAudioFile* a = w->audioFile();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->GetEmpty());
    EXPECT_EQ(a->GetFileName(), "");
    EXPECT_EQ(a->GetTrailingHeader(), 0);
    EXPECT_EQ(a->GetOutput(), nullptr);
    EXPECT_FALSE(a->IsOpened());
    EXPECT_TRUE(a->GetEnabled());
}

}  // namespace
}  // namespace quelmo
