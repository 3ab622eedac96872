// The preferences and station-name dialogs against a settings file made here.
#include "app/config_dialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/message_service.h"
#include "app/station_dialog.h"
#include "platform/file_names.h"
#include "platform/profile.h"
#include "tests/support/cart_fixtures.h"

// Lets gtest print QString values in failure messages as quoted standard strings instead of raw
// bytes.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace quelmo {
namespace {

using fixtures::TempFolder;

// The full question the dialog must ask when it is left with unsaved changes; it is compared
// whole, so any change of wording fails the tests.
const char* const kQuestion = "Setting have changed, do you really want to cancel ?";

// Reads the file as raw bytes, so a before-and-after comparison catches any write at all, line
// endings included.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test gets its own temp folder acting as the program folder, a CRLF settings file, a config
// dialog and a station dialog wired to each other, and a folder browser replaced by a lambda that
// records its caption and start folder and returns browser_answer.
class Preferences : public ::testing::Test {
  protected:
    void SetUp() override {
        // The second section lets tests check that saving keeps other sections; OutroTime=75 lies
        // above the range the box allows, and the tests expect 60 to be shown.
        std::ofstream(ini, std::ios::binary) << "[Params]\r\n"
                                                "VeskAudioDir=/srv/carts/\r\n"
                                                "InvFile=/srv/host/cminv01.dat\r\n"
                                                "OutroTime=75\r\n"
                                                "Vesk3Name=Radio Three\r\n"
                                                "[MainForm]\r\nShowCmd=1\r\n";
        // Linked both ways because the station dialog edits the name of the row selected in the
        // config dialog's list.
        config.setStation(&station);
        station.setConfig(&config);
        // An empty browser_answer stands for a cancelled browse, which the tests expect to leave
        // the field untouched.
        config.setFolderBrowser([this](QWidget*, const QString& caption, const QString& start) {
            browser_captions.push_back(caption);
            browser_starts.push_back(start);
            return browser_answer;
        });
    }

    // Reads the key straight from the file's Params section; "(none)" marks a missing key so it
    // differs from an empty value.
    std::string raw(const char* key) const {
        return profile::read_raw(ini, "Params", key).value_or("(none)");
    }

    // Processing events after show lets the dialog fill its fields from the file before any
    // assertion runs.
    void open() {
        config.show();
        QCoreApplication::processEvents();
    }

    // Member order matters: the folder exists before exe and ini use its path, and host is built
    // before the dialogs that take it as parent; destruction runs in reverse.
    TempFolder dir;
    ScopedExecutableFolder exe{dir.path()};
    std::string ini = dir.file("quelmo.ini");
    // Captures message boxes instead of showing them; tests queue the answers each question should
    // get.
    ScopedMessageRecorder recorder;
    QWidget host;
    TConfig config{&host};
    TStation station{&host};
    QString browser_answer;
    QStringList browser_captions, browser_starts;
};

TEST_F(Preferences, ShowingFillsFromTheFile) {
    EXPECT_EQ(config.windowTitle(), "Preferences");
    EXPECT_EQ(config.notebook()->tabText(0), "General");
    EXPECT_EQ(config.notebook()->tabText(1), "Distribution");
    open();
    EXPECT_EQ(config.vesk_path()->text(), "/srv/carts/");
    EXPECT_EQ(config.inv_file()->text(), "/srv/host/cminv01.dat");
    EXPECT_EQ(config.outro_time()->value(), 60);  // 75 shows as 60
    EXPECT_EQ(config.outro_time()->minimum(), 5);
    // Sixteen rows; a station with no name key shows "Station N" with N counted from 1, so
    // Vesk3Name fills row index 2.
    EXPECT_EQ(config.dist()->count(), 16);
    EXPECT_EQ(config.dist()->item(0)->text(), "Station 1");
    EXPECT_EQ(config.dist()->item(2)->text(), "Radio Three");
    EXPECT_EQ(config.dist()->item(15)->text(), "Station 16");
    EXPECT_EQ(config.dist()->currentRow(), 0);
    EXPECT_FALSE(config.settingsChanged());  // filling is no change
    EXPECT_TRUE(recorder.service.shown.empty());
}

TEST_F(Preferences, RenameStationThreeAndSave) {
    open();
    config.dist()->setCurrentRow(2);
    station.show();  // through Edit in the program
    EXPECT_EQ(station.station_label()->text(), "Radio Three");
    station.station_label()->setText("Kanal Drei");
    station.ok_button()->click();
    EXPECT_FALSE(station.isVisible());
    EXPECT_EQ(config.dist()->item(2)->text(), "Kanal Drei");  // closing the station dialog keeps it
    // A rename through the station dialog alone is not counted as a change, which is why Cancel
    // afterwards asks nothing.
    EXPECT_FALSE(config.settingsChanged());

    config.save_button()->click();
    EXPECT_EQ(config.result(), QDialog::Accepted);
    EXPECT_FALSE(config.isVisible());
    EXPECT_TRUE(recorder.service.shown.empty());  // nothing asked
    EXPECT_EQ(raw("Vesk3Name"), "Kanal Drei");
    // The clamped 60 shown in the box is what is written, replacing the 75 that was in the file.
    EXPECT_EQ(raw("OutroTime"), "60");  // saved as shown
    EXPECT_EQ(raw("VeskAudioDir"), "/srv/carts/");
    // station_name counts from 1: station 3 is Vesk3Name and list row 2.
    EXPECT_EQ(config.configSettings().station_name(3), "Kanal Drei");
    EXPECT_EQ(profile::read_raw(ini, "MainForm", "ShowCmd"), "1");  // other sections kept
}

TEST_F(Preferences, StationCancelKeepsTheName) {
    open();
    config.dist()->setCurrentRow(4);
    station.show();
    station.station_label()->setText("changed");
    station.cancel_button()->click();
    EXPECT_EQ(config.dist()->item(4)->text(), "Station 5");
}

TEST_F(Preferences, CancelAfterAnEditAsks) {
    open();
    // Snapshot of the file's bytes, used to prove that cancelling writes nothing.
    const std::string before = slurp(ini);
    config.vesk_path()->setText("/elsewhere");
    EXPECT_TRUE(config.settingsChanged());

    // The queued answer is taken by the next question; No must leave the dialog open with the
    // edits in place.
    recorder.service.answers = {MsgResult::No};
    config.cancel_button()->click();
    ASSERT_EQ(recorder.service.shown.size(), 1u);
    EXPECT_EQ(recorder.service.shown[0].caption, "Quelmo");
    EXPECT_EQ(recorder.service.shown[0].text, kQuestion);
    EXPECT_EQ(recorder.service.shown[0].buttons, MsgButtons::YesNo);
    EXPECT_TRUE(config.isVisible());  // No keeps the dialog with its edits
    EXPECT_EQ(config.vesk_path()->text(), "/elsewhere");

    recorder.service.answers = {MsgResult::Yes};
    config.cancel_button()->click();
    EXPECT_EQ(recorder.service.shown.size(), 2u);
    EXPECT_FALSE(config.isVisible());
    EXPECT_EQ(config.result(), QDialog::Rejected);
    EXPECT_EQ(slurp(ini), before);  // nothing written

    // The next showing fills the dialog anew.
    open();
    EXPECT_EQ(config.vesk_path()->text(), "/srv/carts/");
    EXPECT_FALSE(config.settingsChanged());
}

// Escape, close() and reject() must each reach the same question; each pass reopens, edits again
// and clears recorded messages, and the loop index is streamed into the expectations to show which
// way failed.
TEST_F(Preferences, EveryWayOutAsks) {
    for (int way = 0; way < 3; ++way) {
        open();
        config.outro_time()->setValue(20);
        recorder.service.shown.clear();
        recorder.service.answers = {MsgResult::No};
        if (way == 0) {
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(&config, &esc);
        } else if (way == 1) {
            config.close();
        } else {
            config.reject();
        }
        EXPECT_EQ(recorder.service.shown.size(), 1u) << way;
        EXPECT_TRUE(config.isVisible()) << way;
        recorder.service.answers = {MsgResult::Yes};
        // With Yes queued this closes the dialog, so the next pass starts from a hidden dialog.
        config.reject();
        EXPECT_FALSE(config.isVisible()) << way;
    }
}

// Because the rename is not counted as a change, Cancel closes without a question and the renamed
// station is never written to the file.
TEST_F(Preferences, RenameAloneThenCancelAsksNothing) {
    open();
    config.dist()->setCurrentRow(2);
    station.show();
    station.station_label()->setText("Lost");
    station.ok_button()->click();
    config.cancel_button()->click();
    EXPECT_TRUE(recorder.service.shown.empty());
    EXPECT_FALSE(config.isVisible());
    EXPECT_EQ(raw("Vesk3Name"), "Radio Three");
}

// A browsed folder without a trailing slash gets one added, one with a slash is kept as it is, and
// an empty answer leaves the field untouched.
TEST_F(Preferences, FolderBrowserAddsTheSlash) {
    open();
    browser_answer = "/data/carts";
    config.vesk_path_button()->click();
    EXPECT_EQ(config.vesk_path()->text(), "/data/carts/");
    EXPECT_TRUE(config.settingsChanged());
    browser_answer = "/data/other/";
    config.vesk_path_button()->click();
    EXPECT_EQ(config.vesk_path()->text(), "/data/other/");
    browser_answer.clear();  // cancelled
    config.vesk_path_button()->click();
    EXPECT_EQ(config.vesk_path()->text(), "/data/other/");
    // The cancelled browse still counts as a call, hence three recorded captions.
    ASSERT_EQ(browser_captions.size(), 3);
    EXPECT_EQ(browser_captions[0], "Vesk Audio Storage");
    EXPECT_EQ(browser_starts[1], "/data/carts");  // opens at its last selection

    // Typed text is saved as typed.
    config.vesk_path()->setText("/typed");
    config.save_button()->click();
    EXPECT_EQ(raw("VeskAudioDir"), "/typed");
}

TEST_F(Preferences, InventoryFileFromTheChooser) {
    QString offered;
    // Replaces the file chooser; it records the start path offered, which is the field's current
    // text, and returns a fixed file.
    config.setFileChooser([&](QWidget*, const QString& start) {
        offered = start;
        return QStringLiteral("/mnt/host/CMINV02.DAT");
    });
    open();
    config.inv_file_button()->click();
    EXPECT_EQ(offered, "/srv/host/cminv01.dat");
    EXPECT_EQ(config.inv_file()->text(), "/mnt/host/CMINV02.DAT");
    EXPECT_TRUE(config.settingsChanged());
    config.save_button()->click();
    EXPECT_EQ(raw("InvFile"), "/mnt/host/CMINV02.DAT");
}

TEST_F(Preferences, OutroRangeAndTypedValues) {
    open();
    // Typed text against saved value: 75 becomes the maximum 60, 3 the minimum 5, 33 stays, and a
    // non-number or empty text ends up as 5.
    const struct {
        const char* typed;
        const char* saved;
    } table[] = {{"75", "60"}, {"3", "5"}, {"33", "33"}, {"x", "5"}, {"", "5"}};
    for (const auto& row : table) {
        // Save closes the dialog, so each row after the first must reopen it.
        if (!config.isVisible()) open();
        // Setting the line edit's text directly skips key-by-key validation, so the save path
        // alone has to turn the text into a value.
        config.outro_time()->findChild<QLineEdit*>()->setText(row.typed);
        config.save_button()->click();
        EXPECT_EQ(raw("OutroTime"), row.saved) << row.typed;
    }
}

// Typed key by key, as the user types: every digit is taken (75 passes 7 on
// its way, 30 passes 3), and a value outside 5..60 comes into range when the
// box loses the focus; what the box shows then is saved.
TEST_F(Preferences, TypedSecondsAreTakenWholeAndBroughtIntoRangeOnLeavingTheBox) {
    // Typed text against shown value: "4x2" shows 42 because the letter is refused, 100 is clamped
    // to 60 and 0 rises to 5.
    const struct {
        const char* typed;
        int shown;
    } table[] = {{"75", 60}, {"3", 5}, {"30", 30}, {"100", 60}, {"5", 5}, {"60", 60}, {"4x2", 42}, {"0", 5}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.typed);
        open();
        // The window must be active for the box to hold focus, so that moving focus away later is
        // a real focus-out that brings the value into range.
        QApplication::setActiveWindow(&config);
        QSpinBox* box = config.outro_time();
        QLineEdit* edit = box->findChild<QLineEdit*>();
        box->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        ASSERT_TRUE(box->hasFocus());
        // Selecting all makes the first key replace the old value instead of adding to it.
        edit->selectAll();
        for (const char c : std::string(row.typed)) {
            const QString text(QLatin1Char{c});
            // A digit's key code is Key_0 plus its value, for example '7' gives Key_0 + 7, and 'x'
            // maps to Key_X; the text argument carries the character the edit inserts.
            QKeyEvent press(QEvent::KeyPress, c == 'x' ? Qt::Key_X : Qt::Key_0 + (c - '0'), Qt::NoModifier,
                            text);
            QApplication::sendEvent(edit, &press);
            QKeyEvent release(QEvent::KeyRelease, press.key(), Qt::NoModifier, text);
            QApplication::sendEvent(edit, &release);
        }
        // A letter is refused as it is typed; the digits stay.
        EXPECT_EQ(edit->text(), QString::fromLatin1(row.typed).remove(QLatin1Char('x')));
        // Moving focus to another field is what makes the spin box bring its value into range.
        config.vesk_path()->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        ASSERT_FALSE(box->hasFocus());
        EXPECT_EQ(box->value(), row.shown);
        EXPECT_EQ(edit->text(), QString::number(row.shown));
        config.save_button()->click();
        EXPECT_EQ(raw("OutroTime"), std::to_string(row.shown));
    }
}

TEST_F(Preferences, FailedSaveTellsAndKeepsTheEdits) {
    open();
    config.inv_file()->setText("/new/cminv09.dat");
    // The file is made read-only so the save's write fails; the assertion stops the test if the
    // mode cannot be set.
    ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);  // read-only settings file
    const std::string before = slurp(ini);
    config.save_button()->click();
    ASSERT_EQ(recorder.service.shown.size(), 1u);
    EXPECT_EQ(recorder.service.shown[0].caption, "Quelmo");
    EXPECT_NE(recorder.service.shown[0].text.indexOf("could not be saved"), -1);
    EXPECT_TRUE(config.isVisible());
    // A failed save must neither accept nor close, and the edit must survive it.
    EXPECT_NE(config.result(), QDialog::Accepted);
    EXPECT_EQ(config.inv_file()->text(), "/new/cminv09.dat");
    EXPECT_TRUE(config.settingsChanged());  // still unsaved, so Cancel asks
    EXPECT_EQ(slurp(ini), before);

    // Once the file is writable again, the same click succeeds without editing anew, because the
    // edits were kept.
    ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
    config.save_button()->click();
    EXPECT_EQ(config.result(), QDialog::Accepted);
    EXPECT_EQ(raw("InvFile"), "/new/cminv09.dat");
}

// Presses the button of every message box that comes up, as the user does,
// and keeps what each said.
class BoxDismisser {
  public:
    // Polls every 10 ms for an active modal QMessageBox, records its text, then clicks Ok if the
    // box has one and rejects it otherwise; this test uses real message boxes rather than the
    // recorder.
    BoxDismisser() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A box that is not yet visible is left for a later tick.
            if (!box || !box->isVisible()) return;
            texts << box->text();
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        });
        timer_.start(10);
    }
    // Texts in the order the boxes came up.
    QStringList texts;

  private:
    QTimer timer_;
};

// Waits, with the event loop running, until `done` holds (at most 10 s).
bool waitFor(const std::function<bool()>& done) {
    // Polls with events running for at most 10000 ms; the last check is returned, so a timeout
    // yields false.
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Without the fixture, so the program's real message boxes appear; after Save each kept line of
// the hand-written file must still appear, in the same order, with only the bad OutroTime
// replaced.
TEST(PreferencesAfterABadOutroTime, SaveRepairsThatValueAndKeepsEverythingElse) {
    TempFolder dir;
    ScopedExecutableFolder exe{dir.path()};
    const std::string ini = dir.file("quelmo.ini");
    // The user's own file: a bad value among good ones, and lines of its own.
    const std::vector<std::string> lines = {"; kept by hand",
                                            "[Params]",
                                            "VeskAudioDir=/srv/carts/",
                                            "InvFile=/srv/host/cminv01.dat",
                                            "OutroTime=abc",
                                            "Vesk1Name=Alpha One",
                                            "Vesk3Name=Gamma Three",
                                            "Comment=not ours",
                                            "[MainForm]",
                                            "ShowCmd=1",
                                            "[Zy2.AudioFiles.Main]",
                                            "0=67"};
    {
        std::ofstream out(ini, std::ios::binary);
        for (const auto& l : lines) out << l << "\r\n";
    }

    // The program's own message boxes, dismissed as they come up.
    BoxDismisser boxes;
    QWidget host;
    TConfig config(&host);
    TStation station(&host);
    config.setStation(&station);
    station.setConfig(&config);
    config.show();
    ASSERT_TRUE(
        waitFor([&] { return !boxes.texts.isEmpty() && QApplication::activeModalWidget() == nullptr; }));
    EXPECT_EQ(boxes.texts, QStringList{"'abc' is not a valid integer value"});

    // The dialog shows what the file holds, and the default for the bad value.
    EXPECT_EQ(config.vesk_path()->text(), "/srv/carts/");
    EXPECT_EQ(config.inv_file()->text(), "/srv/host/cminv01.dat");
    // The unreadable value shows as kDefaultOutroTime.
    EXPECT_EQ(config.outro_time()->value(), kDefaultOutroTime);
    EXPECT_EQ(config.dist()->item(0)->text(), "Alpha One");
    EXPECT_EQ(config.dist()->item(1)->text(), "Station 2");
    EXPECT_EQ(config.dist()->item(2)->text(), "Gamma Three");

    config.save_button()->click();
    EXPECT_EQ(config.result(), QDialog::Accepted);
    EXPECT_EQ(boxes.texts.size(), 1);
    const std::string text = slurp(ini);
    // Each search starts from the previous match, so order is checked as well as presence; a lost
    // line leaves the position where it was, so the remaining lines are still checked.
    std::size_t at = 0;
    for (const auto& l : lines) {
        if (l == "OutroTime=abc") continue;
        const std::size_t found = text.find(l + "\r\n", at);
        EXPECT_NE(found, std::string::npos) << "lost or moved: " << l << "\n" << text;
        if (found != std::string::npos) at = found;
    }
    // The bad value is replaced in the file by the default that was shown.
    EXPECT_EQ(profile::read_raw(ini, "Params", "OutroTime"), std::to_string(kDefaultOutroTime));
    SettingsReport report;
    // Reading the saved file back through ReadSettings checks that the report now finds the outro
    // time valid and that the names survive.
    const IniValues v = ReadSettings(dir.path(), "quelmo.ini", &report);
    EXPECT_TRUE(report.outro_time_valid);
    EXPECT_EQ(v.cart_folder, "/srv/carts/");
    EXPECT_EQ(v.inv_file, "/srv/host/cminv01.dat");
    EXPECT_EQ(v.station_name(1), "Alpha One");
    EXPECT_EQ(v.station_name(3), "Gamma Three");
    EXPECT_EQ(v.station_name(16), "Station 16");
}

TEST_F(Preferences, EachShowingFillsFromTheFileEvenWithABadOutroTime) {
    // Edits dropped by Cancel do not come back when the file cannot be read whole.
    open();
    config.vesk_path()->setText("/dropped");
    config.outro_time()->setValue(30);
    recorder.service.answers = {MsgResult::Yes};
    config.reject();
    // Rewritten with LF endings and without InvFile; the next showing must read this file and not
    // bring back the dropped edits.
    std::ofstream(ini, std::ios::binary) << "[Params]\nVeskAudioDir=/other/\nOutroTime=abc\nVesk2Name=Two\n";
    recorder.service.shown.clear();
    open();
    ASSERT_EQ(recorder.service.shown.size(), 1u);
    EXPECT_EQ(recorder.service.shown[0].text, "'abc' is not a valid integer value");
    EXPECT_EQ(config.vesk_path()->text(), "/other/");
    // With no InvFile key the field is empty.
    EXPECT_EQ(config.inv_file()->text(), "");
    EXPECT_EQ(config.outro_time()->value(), kDefaultOutroTime);
    EXPECT_EQ(config.dist()->item(1)->text(), "Two");
    EXPECT_EQ(config.dist()->item(2)->text(), "Station 3");
    // Showing the default for the bad value is not counted as a change.
    EXPECT_FALSE(config.settingsChanged());
    config.save_button()->click();
    // The default shown is what gets written in place of "abc".
    EXPECT_EQ(raw("OutroTime"), "5");
    EXPECT_EQ(raw("VeskAudioDir"), "/other/");
    EXPECT_EQ(raw("Vesk2Name"), "Two");
}

TEST_F(Preferences, StationNamesAreWindows1252) {
    open();
    config.dist()->setCurrentRow(0);
    station.show();
    station.station_label()->setText(QString::fromUtf8("R\u00e4dio"));
    station.ok_button()->click();
    config.save_button()->click();
    // The literal is split so the 'd' is not taken into the hex escape, which would otherwise
    // swallow it as a further hex digit.
    EXPECT_EQ(raw("Vesk1Name"),
              "R\xe4"
              "dio");
    open();
    EXPECT_EQ(config.dist()->item(0)->text(), QString::fromUtf8("R\u00e4dio"));
}

// A folder copied from another system may have a name that is not UTF-8; Save
// must write back the bytes it read, not their lossy decoding.
TEST_F(Preferences, PathsThatAreNotUtf8AreSavedAsTheyWere) {
    // Writes bytes that are not UTF-8 straight into the file before the dialog reads it.
    profile::write(ini, "Params", "VeskAudioDir", "/srv/Caf\xe9/");
    profile::write(ini, "Params", "InvFile", "/srv/h\xf4te/cminv01.dat");
    open();
    config.save_button()->click();
    EXPECT_EQ(config.result(), QDialog::Accepted);
    EXPECT_EQ(raw("VeskAudioDir"), "/srv/Caf\xe9/");
    EXPECT_EQ(raw("InvFile"), "/srv/h\xf4te/cminv01.dat");
    // The settings object holds the original bytes too, not just the file.
    EXPECT_EQ(config.configSettings().cart_folder, "/srv/Caf\xe9/");
}

// Constructing both dialogs under the same parent links them without setStation or setConfig; with
// no current row, showing gives an empty label and OK renames nothing.
TEST(StationDialog, FindsItsSiblingAndSurvivesNoSelection) {
    QWidget host;
    TConfig config(&host);
    TStation station(&host);
    EXPECT_EQ(config.station(), &station);
    EXPECT_EQ(station.config(), &config);
    EXPECT_EQ(station.windowTitle(), "Station");
    EXPECT_EQ(station.size(), QSize(281, 75));
    config.dist()->setCurrentRow(-1);
    station.show();
    EXPECT_EQ(station.station_label()->text(), "");
    station.station_label()->setText("x");
    station.ok_button()->click();  // no station selected: nothing renamed
    for (int i = 0; i < config.dist()->count(); ++i) EXPECT_NE(config.dist()->item(i)->text(), "x");
    // A station dialog with no parent has no config to find; showing it and pressing OK is
    // expected to run without failing.
    TStation lonely;
    lonely.show();
    lonely.ok_button()->click();
}

}  // namespace
}  // namespace quelmo
