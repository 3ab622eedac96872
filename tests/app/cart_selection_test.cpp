// Choosing a cart in the list and playing it, end to end: the main window with
// its real readers, into the capture sink. What the device gets is the audio
// of the cart (or cut) that the list shows as chosen.
#include <sys/stat.h>

#include <QAction>
#include <QMenu>
#include <QTimer>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "app/cart_list_fields.h"
#include "app/cuts_window.h"
#include "app/path_bytes.h"
#include "app/playback_controls.h"
#include "app/store_reads.h"
#include "app/widgets/led_label.h"
#include "app/widgets/speed_button.h"
#include "platform/waveout_capture.h"
#include "tests/app/app_fixture.h"

namespace quelmo {
namespace {

using fixtures::CartSpec;
using platform::CaptureCompletion;
using platform::CaptureSink;
using testing::clickRow;
using testing::typeKey;

// A short mono PCM cart whose samples are its own: no two ids give the same audio.
CartSpec pcmCart(int id) {
    CartSpec s;
    s.audio.resize(4000 + 2 * std::size_t(id));
    for (std::size_t k = 0; k < s.audio.size(); ++k) s.audio[k] = uint8_t(id * 31 + k * 7 + k / 256);
    return s;
}

// The bytes the device gets of a PCM cart: each big-endian sample swapped.
std::vector<uint8_t> onDevice(const CartSpec& s) {
    std::vector<uint8_t> v = s.audio;
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) std::swap(v[i], v[i + 1]);
    return v;
}

struct ChosenCartPlays : testing::AppFixture {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>(CaptureCompletion::Instant);
    platform::ScopedWaveOutBackend backend{sink};
    std::unique_ptr<TZy2> w;

    void openShown() {
        w = open();
        w->show();
        QCoreApplication::processEvents();
    }
    ReportView& list() { return *w->audioFiles(); }
    CartPlayback& player() { return w->playback()->player(); }

    // Runs `action`, waits until what it started has played and stopped, and
    // gives what the device got.
    std::vector<uint8_t> played(const std::function<void()>& action) {
        sink->clear_record();
        const int stops = player().stopsHandled();
        action();
        QElapsedTimer t;
        t.start();
        while (!(player().stopsHandled() > stops && (player().WaveOut().State() & mm::wosClose))) {
            if (t.elapsed() > 3000) {
                ADD_FAILURE() << "nothing played to its end";
                break;
            }
            QCoreApplication::processEvents();
        }
        return sink->written();
    }
    // The Play button as the user presses it (its timer has enabled it).
    void pressPlay() {
        w->playback()->MMHiTimer2Timer();
        EXPECT_TRUE(w->playback()->PlayButton->isEnabled());
        w->playback()->PlayButton->click();
    }
    // Runs `action` and lets what it may have started run for a while: the
    // device must have been neither opened nor written, and nothing plays.
    void playsNothing(const std::function<void()>& action) {
        sink->clear_record();
        action();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20) QCoreApplication::processEvents();
        EXPECT_EQ(sink->count("open"), 0u);
        EXPECT_TRUE(sink->written().empty());
        EXPECT_TRUE(player().WaveOut().State() & mm::wosClose);
    }
};

// What a user presses to play the highlighted cart.
struct Press {
    const char* name;
    std::function<void(ChosenCartPlays&, int row)> act;
};
const Press kPresses[] = {
    {"Play",
     [](ChosenCartPlays& t, int row) {
         clickRow(t.list(), row);
         t.pressPlay();
     }},
    {"double click", [](ChosenCartPlays& t, int row) { clickRow(t.list(), row, Qt::LeftButton, true); }},
    {"Intro",
     [](ChosenCartPlays& t, int row) {
         clickRow(t.list(), row);
         t.w->playback()->Intro->click();
     }},
    {"Outro",
     [](ChosenCartPlays& t, int row) {
         clickRow(t.list(), row);
         t.w->playback()->Outro->click();
     }},
    {"keys, then Play",
     [](ChosenCartPlays& t, int row) {
         clickRow(t.list(), 0);
         for (int i = 0; i < row; ++i) typeKey(t.list(), Qt::Key_Down);
         ASSERT_EQ(t.list().currentRow(), row);
         t.pressPlay();
     }},
};

// A cart the list shows that cannot be played, and the end of its message.
struct Unplayable {
    const char* what;
    std::function<void(const std::string& path)> make;
    const char* says;
};

// The inventory lists good cart 1001 first and the unplayable cart 2002
// second (an inventory row stands whether or not its file does). Each press
// on 2002 plays nothing and names its file once, before any cart was chosen
// and after 1001 played; the next press on 1001 plays it.
TEST_F(ChosenCartPlays, APressOnACartThatCannotBePlayedPlaysNothingAndNamesItsFile) {
    const auto header = [](CartSpec s) { return fixtures::make_cart_bytes(s); };
    const Unplayable cases[] = {
        {"missing", [](const std::string&) {}, "does not exist."},
        {"a folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "cannot be read."},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "cannot be read."},
        {"shorter than a header",
         [&](const std::string& p) {
             std::vector<uint8_t> b = header(pcmCart(5));
             b.resize(255);
             fixtures::write_file(p, b);
         },
         "holds no cart header."},
        {"a kind word of neither kind",
         [](const std::string& p) {
             CartSpec s = pcmCart(6);
             s.kind_word = 0x12345678u;
             fixtures::write_cart_file(p, s);
         },
         "holds no cart header."},
        {"a 1.4 header cut short before its kind word",
         [&](const std::string& p) {
             CartSpec s = pcmCart(7);
             s.version = fixtures::CartVersion::V14;
             s.bytes_252_in_v14 = kCartKindSingle;
             std::vector<uint8_t> b = header(s);
             b.resize(2000);
             fixtures::write_file(p, b);
         },
         "holds no cart header."},
    };
    const std::string inv = carts.file("cminv01.dat");
    fixtures::write_inventory_file(
        inv, {fixtures::make_inv_record("1001", "Good"), fixtures::make_inv_record("2002", "Bad")});
    useCartFolder(inv);
    const CartSpec good = pcmCart(1);
    writeCart("1001.daf", good);
    const std::string bad = carts.file("2002.daf");
    for (const Unplayable& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(bad);
        c.make(bad);
        const QString says = "An Attempt to open " + cartPath("2002.daf") + " the file " + c.says;
        w.reset();
        openShown();
        ASSERT_EQ(w->audioFilesModel()->count(), 2);
        messages.service.shown.clear();
        // Before any cart was chosen: one box, and no error of the device.
        playsNothing([&] { clickRow(list(), 1, Qt::LeftButton, true); });
        ASSERT_EQ(messages.service.shown.size(), 1u);
        EXPECT_EQ(messages.service.shown[0].text, says);
        for (const Press& p : kPresses) {
            SCOPED_TRACE(p.name);
            EXPECT_EQ(played([&] { p.act(*this, 0); }), onDevice(good));
            messages.service.shown.clear();
            playsNothing([&] { p.act(*this, 1); });
            ASSERT_EQ(messages.service.shown.size(), 1u);
            EXPECT_EQ(messages.service.shown[0].caption, "Quelmo");
            EXPECT_EQ(messages.service.shown[0].text, says);
            EXPECT_EQ(messages.service.shown[0].buttons, MsgButtons::OkCancel);
        }
        messages.service.shown.clear();
        EXPECT_EQ(played([&] { clickRow(list(), 0, Qt::LeftButton, true); }), onDevice(good));
        EXPECT_TRUE(messages.service.shown.empty());
    }
}

// A sort keeps the highlight on the unplayable cart, and a key moves it on
// to a good one: each press follows the highlight.
TEST_F(ChosenCartPlays, ASortAndAKeyKeepWhatAPressOnAnUnplayableCartFinds) {
    const std::string inv = carts.file("cminv01.dat");
    fixtures::write_inventory_file(
        inv, {fixtures::make_inv_record("1001", "Good"), fixtures::make_inv_record("2002", "Gone")});
    useCartFolder(inv);
    const CartSpec good = pcmCart(3);
    writeCart("1001.daf", good);
    openShown();
    clickRow(list(), 1);
    list().headerClicked(kCartNumber);
    list().headerClicked(kCartNumber);  // descending: 2002 first
    ASSERT_EQ(list().currentRow(), 0);
    playsNothing([&] { pressPlay(); });
    ASSERT_EQ(messages.service.shown.size(), 1u);
    EXPECT_EQ(messages.service.shown[0].text,
              "An Attempt to open " + cartPath("2002.daf") + " the file does not exist.");
    typeKey(list(), Qt::Key_Down);
    EXPECT_EQ(played([&] { pressPlay(); }), onDevice(good));
    typeKey(list(), Qt::Key_Up);
    playsNothing([&] { pressPlay(); });
    EXPECT_EQ(messages.service.shown.size(), 2u);
}

// A missing cart of an inventory in another folder, after a cart of the
// folder used before was chosen: nothing of the old folder plays.
TEST_F(ChosenCartPlays, AMissingInventoryCartPlaysNothingOfTheFolderUsedBefore) {
    useCartFolder();
    const CartSpec old = pcmCart(2);
    writeCart("7002.daf", old);
    openShown();
    EXPECT_EQ(played([&] { clickRow(list(), 0, Qt::LeftButton, true); }), onDevice(old));
    fixtures::TempFolder other;
    fixtures::write_inventory_file(other.file("cminv01.dat"), {fixtures::make_inv_record("9999", "Gone")});
    setParams({{"VeskAudioDir", other.path()}, {"InvFile", other.file("cminv01.dat")}});
    w->ApplySettings();
    testing::runBuild(*w);
    ASSERT_EQ(w->audioFilesModel()->count(), 1);
    playsNothing([&] { clickRow(list(), 0, Qt::LeftButton, true); });
    ASSERT_EQ(messages.service.shown.size(), 1u);
    EXPECT_EQ(
        messages.service.shown[0].text,
        QString::fromStdString("An Attempt to open " + other.file("9999.daf") + " the file does not exist."));
}

TEST_F(ChosenCartPlays, EveryMoveOfTheHighlightChoosesTheCartThatPlays) {
    useCartFolder();
    std::vector<CartSpec> specs;
    for (int i = 0; i < 6; ++i) {
        specs.push_back(pcmCart(i));
        writeCart(std::to_string(1001 + i) + ".daf", specs.back());
    }
    openShown();
    ReportView& v = list();
    const auto typed = [&](const QString& text) {
        for (QChar c : text) typeKey(v, Qt::Key_0 + (c.unicode() - '0'), QString(c));
    };
    const struct {
        const char* move;
        std::function<void()> act;
        int row;
    } steps[] = {
        {"Home", [&] { typeKey(v, Qt::Key_Home); }, 0},
        {"Down", [&] { typeKey(v, Qt::Key_Down); }, 1},
        {"End", [&] { typeKey(v, Qt::Key_End); }, 5},
        {"Up", [&] { typeKey(v, Qt::Key_Up); }, 4},
        {"Page Up", [&] { typeKey(v, Qt::Key_PageUp); }, 0},
        {"Page Down", [&] { typeKey(v, Qt::Key_PageDown); }, 5},
        {"type-ahead", [&] { typed("1003"); }, 2},
        {"left click", [&] { clickRow(v, 4); }, 4},
        {"right click", [&] { clickRow(v, 1, Qt::RightButton); }, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.move);
        s.act();
        w->popupMenu()->close();
        ASSERT_EQ(v.currentRow(), s.row);
        EXPECT_EQ(w->state().CurrentCartPath, cartPath(std::to_string(1001 + s.row) + ".daf"));
        EXPECT_EQ(played([&] { pressPlay(); }), onDevice(specs[std::size_t(s.row)]));
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

TEST_F(ChosenCartPlays, KeysDuringABuildFindNoRowAndTheNextMoveChoosesAgain) {
    useCartFolder();
    writeCart("1001.daf", pcmCart(1));
    writeCart("1002.daf", pcmCart(2));
    openShown();
    clickRow(list(), 1);
    ASSERT_EQ(w->state().CurrentCartPath, cartPath("1002.daf"));
    bool ranInBuild = false;
    w->Inventory1Click();
    QTimer::singleShot(0, w.get(), [&] {
        ranInBuild = w->building();
        typeKey(list(), Qt::Key_Home);
        typeKey(list(), Qt::Key_Down);
        EXPECT_EQ(list().currentRow(), -1);
    });
    testing::runBuild(*w);
    EXPECT_TRUE(ranInBuild);
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1002.daf"));
    typeKey(list(), Qt::Key_Home);
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1001.daf"));
    EXPECT_EQ(played([&] { pressPlay(); }), onDevice(pcmCart(1)));
}

// A list built anew keeps the choice only where it shows the chosen cart,
// highlighted; a cart that the new list does not show is no longer chosen.
TEST_F(ChosenCartPlays, ARebuiltListHighlightsTheChosenCartOrChoosesNone) {
    useCartFolder();
    writeCart("1001.daf", pcmCart(1));
    writeCart("1002.daf", pcmCart(2));
    openShown();
    clickRow(list(), 1);
    w->Inventory1Click();
    testing::runBuild(*w);
    EXPECT_EQ(list().currentRow(), 1);
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1002.daf"));
    EXPECT_EQ(played([&] { pressPlay(); }), onDevice(pcmCart(2)));

    fixtures::TempFolder other;
    fixtures::write_inventory_file(other.file("cminv01.dat"), {fixtures::make_inv_record("9999", "Gone")});
    setParams({{"VeskAudioDir", other.path()}, {"InvFile", other.file("cminv01.dat")}});
    w->ApplySettings();
    testing::runBuild(*w);
    EXPECT_EQ(list().currentRow(), -1);
    EXPECT_TRUE(w->state().CurrentCartPath.isEmpty());
    w->playback()->MMHiTimer2Timer();
    EXPECT_FALSE(w->playback()->PlayButton->isEnabled());
    playsNothing([&] { w->playback()->PlayButton->click(); });
    EXPECT_TRUE(messages.service.shown.empty());
}

// A playback that lasts until it is stopped: the device takes buffers but
// never reports them played.
struct RebuildDuringPlay : testing::AppFixture {
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>(CaptureCompletion::Manual);
    platform::ScopedWaveOutBackend backend{sink};
    std::unique_ptr<TZy2> w;
    fixtures::TempFolder other;  // a cart folder to change to

    ReportView& list() { return *w->audioFiles(); }
    PlaybackControls& controls() { return *w->playback(); }
    mm::TMMWaveOutState state() { return controls().player().WaveOut().State(); }
    // Presses a button as the user does: only when its timer has enabled it.
    bool press(SpeedButton* b) {
        controls().MMHiTimer2Timer();
        if (!b->isEnabled()) return false;
        b->click();
        QCoreApplication::processEvents();
        return true;
    }
    bool closed() {
        return testing::runEventsUntil([&] { return (state() & mm::wosClose) != 0; }, 3000);
    }
};

// A list built anew that no longer shows the cart that plays (a new cart
// folder, or the file moved away and Refresh) loses the highlight but not the
// transport: Play resumes a pause and Play, Pause, Rew, Fwd and Intro act on
// that cart. Once it has stopped, a press finds no cart chosen.
TEST_F(RebuildDuringPlay, ARebuildThatNoLongerShowsThePlayingCartLeavesItsTransportWorking) {
    CartSpec longCart = pcmCart(1);
    longCart.audio.resize(400000);
    const struct {
        const char* what;
        std::function<void(RebuildDuringPlay&)> rebuild;
    } rebuilds[] = {
        {"a new cart folder",
         [](RebuildDuringPlay& t) {
             t.setParams({{"VeskAudioDir", t.other.path()}, {"InvFile", ""}});
             t.w->ApplySettings();
         }},
        {"the file moved, then Refresh",
         [](RebuildDuringPlay& t) {
             std::filesystem::rename(t.carts.file("1001.daf"), t.carts.file("moved.bin"));
             t.w->Inventory1Click();
         }},
    };
    for (const auto& r : rebuilds) {
        SCOPED_TRACE(r.what);
        useCartFolder();
        writeCart("1001.daf", longCart);
        writeCart("1002.daf", pcmCart(2));
        w = open();
        w->show();
        clickRow(list(), 0);
        ASSERT_TRUE(press(controls().PlayButton));
        ASSERT_TRUE(state() & mm::wosPlay);

        r.rebuild(*this);
        testing::runBuild(*w);
        EXPECT_EQ(list().currentRow(), -1);
        EXPECT_EQ(w->state().CurrentCartPath, cartPath("1001.daf"));

        const std::size_t opens = sink->count("open");
        EXPECT_TRUE(press(controls().PauseButton));
        EXPECT_TRUE(state() & mm::wosPause);
        EXPECT_TRUE(press(controls().PlayButton));  // resumes, on the device it had
        EXPECT_FALSE(state() & mm::wosPause);
        EXPECT_TRUE(state() & mm::wosPlay);
        EXPECT_EQ(sink->count("open"), opens);
        EXPECT_TRUE(press(controls().FForward));
        EXPECT_TRUE(press(controls().Rewind));
        EXPECT_TRUE(state() & mm::wosPlay);
        // An intro is a new playback of the same cart, which keeps it chosen.
        if (std::filesystem::exists(carts.file("1001.daf"))) {
            EXPECT_TRUE(press(controls().Intro));
            QCoreApplication::processEvents();
            EXPECT_TRUE(state() & mm::wosPlay);
            EXPECT_EQ(sink->count("open"), opens + 1);
            EXPECT_EQ(w->state().CurrentCartPath, cartPath("1001.daf"));
        }
        EXPECT_TRUE(messages.service.shown.empty());

        EXPECT_TRUE(press(controls().StopButton));
        ASSERT_TRUE(closed());
        ASSERT_TRUE(testing::runEventsUntil([&] { return w->state().CurrentCartPath.isEmpty(); }, 1000));
        EXPECT_FALSE(press(controls().PlayButton));
        sink->clear_record();
        controls().Intro->click();
        controls().Outro->click();
        QCoreApplication::processEvents();
        EXPECT_EQ(sink->count("open"), 0u);
        EXPECT_TRUE(messages.service.shown.empty());
        w.reset();
        if (std::filesystem::exists(carts.file("moved.bin")))
            std::filesystem::remove(carts.file("moved.bin"));
    }
}

// A cart chosen in the new list while the old one plays on is the choice
// from then on: the end of the playback held over does not take it away.
TEST_F(RebuildDuringPlay, ACartChosenInTheNewListStaysChosenAfterTheOldOneStops) {
    useCartFolder();
    writeCart("1001.daf", pcmCart(1));
    w = open();
    w->show();
    clickRow(list(), 0);
    ASSERT_TRUE(press(controls().PlayButton));
    fixtures::write_cart_file(other.file("2001.daf"), pcmCart(3));
    setParams({{"VeskAudioDir", other.path()}, {"InvFile", ""}});
    w->ApplySettings();
    testing::runBuild(*w);
    clickRow(list(), 0);
    const QString chosen = QString::fromStdString(other.file("2001.daf"));
    EXPECT_EQ(w->state().CurrentCartPath, chosen);
    EXPECT_TRUE(press(controls().StopButton));
    ASSERT_TRUE(closed());
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(w->state().CurrentCartPath, chosen);
    EXPECT_TRUE(press(controls().PlayButton));
    EXPECT_TRUE(state() & mm::wosPlay);
}

// Beside it: a rebuild that shows the playing cart keeps it highlighted and
// chosen after its stop; one that does not show a cart chosen while nothing
// plays chooses none at once (see ARebuiltListHighlightsTheChosenCartOrChoosesNone).
TEST_F(RebuildDuringPlay, ARebuildThatShowsThePlayingCartKeepsItChosenAfterTheStop) {
    useCartFolder();
    writeCart("1001.daf", pcmCart(1));
    writeCart("1002.daf", pcmCart(2));
    w = open();
    w->show();
    clickRow(list(), 1);
    ASSERT_TRUE(press(controls().PlayButton));
    w->Inventory1Click();
    testing::runBuild(*w);
    EXPECT_EQ(list().currentRow(), 1);
    EXPECT_TRUE(press(controls().StopButton));
    ASSERT_TRUE(closed());
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1002.daf"));
    EXPECT_TRUE(press(controls().PlayButton));
    EXPECT_TRUE(state() & mm::wosPlay);
}

// The inventory names cart 1234, the folder holds 1234.DAF.
TEST_F(ChosenCartPlays, AnInventoryCartWhoseFileDiffersInCasePlays) {
    const std::string inv = carts.file("cminv01.dat");
    fixtures::write_inventory_file(inv, {fixtures::make_inv_record("1234", "Spot")});
    useCartFolder(inv);
    const CartSpec cart = pcmCart(9);
    writeCart("1234.DAF", cart);
    openShown();
    ASSERT_EQ(w->audioFilesModel()->count(), 1);
    EXPECT_EQ(w->audioFilesModel()->text(0, kFileLocation), cartPath("1234.daf"));
    clickRow(list(), 0);
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1234.DAF"));
    EXPECT_EQ(played([&] { pressPlay(); }), onDevice(cart));
    EXPECT_EQ(played([&] { clickRow(list(), 0, Qt::LeftButton, true); }), onDevice(cart));
    EXPECT_TRUE(messages.service.shown.empty());
}

// Cart 1234 with cuts 1, 2 and 3; its header names the second cut next.
struct MultiCutPlays : ChosenCartPlays {
    std::vector<CartSpec> cuts;
    TCuts* cutsWindow = nullptr;
    std::unique_ptr<TCuts> ownCuts;

    void SetUp() override {
        useCartFolder();
        CartSpec multi;
        multi.multi_cut = true;
        multi.next_cut = 1;
        multi.cuts = {1, 2, 3};
        writeCart("1234.daf", multi);
        for (int n = 1; n <= 3; ++n) {
            cuts.push_back(pcmCart(100 + n));
            fixtures::write_cut_file(carts.file("1234.daf"), n, cuts.back());
        }
        openShown();
        ownCuts = std::make_unique<TCuts>(w->state());
        w->setForms(nullptr, nullptr, ownCuts.get());
    }
    void TearDown() override {
        w->setForms(nullptr, nullptr, nullptr);
        ownCuts.reset();
    }
};

TEST_F(MultiCutPlays, ADoubleClickOnTheListPlaysTheCutTheHeaderNamesNext) {
    EXPECT_EQ(played([&] { clickRow(list(), 0, Qt::LeftButton, true); }), onDevice(cuts[1]));
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1234-02.daf"));
}

TEST_F(MultiCutPlays, PlayNextCutPlaysTheCutTheLastClickChose) {
    clickRow(list(), 0);
    ASSERT_TRUE(w->playNextCutAction()->isEnabled());
    EXPECT_EQ(played([&] { w->playNextCutAction()->trigger(); }), onDevice(cuts[1]));
    // It does not move on: the same cut again.
    EXPECT_EQ(played([&] { w->playNextCutAction()->trigger(); }), onDevice(cuts[1]));
}

// Cart 1234 with cuts; cart 4321 whose cut table names none that exists.
TEST_F(MultiCutPlays, AMultiCutCartWithoutCutsIsToldAndPlayNextCutPlaysNothing) {
    CartSpec empty;
    empty.multi_cut = true;
    empty.cuts = {7, 8};
    writeCart("4321.daf", empty);
    w->Inventory1Click();
    testing::runBuild(*w);
    ASSERT_EQ(w->audioFilesModel()->count(), 2);
    EXPECT_EQ(played([&] { clickRow(list(), 0, Qt::LeftButton, true); }), onDevice(cuts[1]));
    clickRow(list(), 1);
    ASSERT_EQ(messages.service.shown.size(), 1u);
    EXPECT_EQ(messages.service.shown[0].caption, "Quelmo - Corrupt Multicut Cart");
    EXPECT_EQ(messages.service.shown[0].text, "This cart appears to be corrupt, no cuts found.");
    EXPECT_TRUE(w->playNextCutAction()->isEnabled());
    for (const Press& p : kPresses) {
        SCOPED_TRACE(p.name);
        messages.service.shown.clear();
        playsNothing([&] { p.act(*this, 1); });
        // The click of the press and the press itself each tell it.
        EXPECT_EQ(messages.service.shown.size(), 2u);
    }
    messages.service.shown.clear();
    playsNothing([&] { w->playNextCutAction()->trigger(); });
    ASSERT_EQ(messages.service.shown.size(), 1u);
    EXPECT_EQ(messages.service.shown[0].caption, "Quelmo - Corrupt Multicut Cart");
    messages.service.shown.clear();
    EXPECT_EQ(played([&] { clickRow(list(), 0, Qt::LeftButton, true); }), onDevice(cuts[1]));
    EXPECT_TRUE(messages.service.shown.empty());
}

TEST_F(MultiCutPlays, ShowCutsThenADoubleClickPlaysThatCut) {
    clickRow(list(), 0);
    ASSERT_TRUE(w->showCutsAction()->isEnabled());
    TCuts& c = *ownCuts;
    QTimer::singleShot(0, &c, [&] {
        ASSERT_EQ(c.cutRows()->count(), 3);
        clickRow(*c.cutView(), 2, Qt::LeftButton, true);
    });
    QTimer::singleShot(3000, &c, [&] { c.close(); });  // a failing double click must not hang the test
    EXPECT_EQ(played([&] { w->showCutsAction()->trigger(); }), onDevice(cuts[2]));
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1234-03.daf"));
}

// A cart folder copied from another system: its carts' names, and maybe its
// own name, hold 0xE9, the Windows-1252 "é", which is not UTF-8. The list
// shows such a byte as U+FFFD; what is clicked opens and plays by the bytes.
struct NonUtf8Names : ChosenCartPlays {
    const std::string plainFolder = carts.path();
    const std::string oddFolder = carts.path() + "Caf\xE9/";
    void SetUp() override { ASSERT_EQ(::mkdir(oddFolder.c_str(), 0700), 0); }
    // How the list shows a path in either folder.
    QString shown(const std::string& folder, const char* name) const {
        return QString::fromUtf8(folder == oddFolder ? carts.path() + "Caf\uFFFD/" : folder) +
               QString::fromUtf8(name);
    }
    QString cartCaption() const { return w->findChild<LedLabel*>(QStringLiteral("Cart"))->caption(); }
};

TEST_F(NonUtf8Names, AClickedCartPlaysOnBothRoads) {
    const struct {
        const char* what;
        std::string folder;
        std::string inventory;  // file name in the folder; empty: the folder road
        std::string file;
        const char* shownName;  // column Cart#
        const char* shownFile;  // the file's name in column File Locale
        const char* caption;    // the LED display's cart text
    } cases[] = {
        {"folder road, the name", plainFolder, "", "R\xE9gl.daf", "R\uFFFDgl.daf", "R\uFFFDgl.daf",
         "R\uFFFDgl"},
        {"folder road, name and folder", oddFolder, "", "R\xE9gl.daf", "R\uFFFDgl.daf", "R\uFFFDgl.daf",
         "R\uFFFDgl"},
        {"inventory road, the folder", oddFolder, "cminv\xE9.dat", "1234.daf", "1234", "1234.daf", "1234"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CartSpec cart = pcmCart(20 + id++);
        fixtures::write_cart_file(c.folder + c.file, cart);
        if (!c.inventory.empty())
            fixtures::write_inventory_file(c.folder + c.inventory,
                                           {fixtures::make_inv_record("1234", "Spot")});
        setParams(
            {{"VeskAudioDir", c.folder}, {"InvFile", c.inventory.empty() ? "" : c.folder + c.inventory}});
        w.reset();
        openShown();
        ASSERT_EQ(w->audioFilesModel()->count(), 1);
        EXPECT_EQ(w->audioFilesModel()->text(0, kCartNumber), QString::fromUtf8(c.shownName));
        EXPECT_EQ(w->audioFilesModel()->text(0, kFileLocation), shown(c.folder, c.shownFile));
        clickRow(list(), 0);
        EXPECT_EQ(pathBytes(w->state().CurrentCartPath), c.folder + c.file);
        EXPECT_EQ(played([&] { pressPlay(); }), onDevice(cart));
        EXPECT_EQ(cartCaption(), QString::fromUtf8(c.caption));
        ASSERT_EQ(::unlink((c.folder + c.file).c_str()), 0);
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

TEST_F(NonUtf8Names, TheCutsOfAMultiCutCartPlay) {
    int id = 0;
    for (const std::string& folder : {plainFolder, oddFolder}) {
        SCOPED_TRACE(folder);
        CartSpec multi;
        multi.multi_cut = true;
        multi.next_cut = 1;
        multi.cuts = {1, 2};
        const std::string cart = folder + "M\xE9lo.daf";
        fixtures::write_cart_file(cart, multi);
        std::vector<CartSpec> cuts;
        for (int n = 1; n <= 2; ++n) {
            cuts.push_back(pcmCart(200 + 10 * id + n));
            fixtures::write_cut_file(cart, n, cuts.back());
        }
        ++id;
        setParams({{"VeskAudioDir", folder}, {"InvFile", ""}});
        w.reset();
        openShown();
        TCuts cutsWindow(w->state());
        w->setForms(nullptr, nullptr, &cutsWindow);
        ASSERT_EQ(w->audioFilesModel()->count(), 1);
        clickRow(list(), 0);
        ASSERT_EQ(w->state().CutList.size(), 2);
        EXPECT_EQ(pathBytes(w->state().CurrentCartPath), folder + "M\xE9lo-02.daf");
        EXPECT_EQ(played([&] { w->playNextCutAction()->trigger(); }), onDevice(cuts[1]));
        EXPECT_EQ(cartCaption(), QString::fromUtf8("M\uFFFDlo-02"));
        QTimer::singleShot(0, &cutsWindow, [&] {
            ASSERT_EQ(cutsWindow.cutRows()->count(), 2);
            EXPECT_EQ(cutsWindow.cutRows()->text(0, 0), QString::fromUtf8("M\uFFFDlo-01.daf"));
            EXPECT_EQ(cutsWindow.cutRows()->text(0, 6), shown(folder, "M\uFFFDlo-01.daf"));
            clickRow(*cutsWindow.cutView(), 0, Qt::LeftButton, true);
        });
        // A failing double click must not hang the test.
        QTimer::singleShot(3000, &cutsWindow, [&] { cutsWindow.close(); });
        EXPECT_EQ(played([&] { w->showCutsAction()->trigger(); }), onDevice(cuts[0]));
        EXPECT_EQ(pathBytes(w->state().CurrentCartPath), folder + "M\xE9lo-01.daf");
        w->setForms(nullptr, nullptr, nullptr);
        for (const char* f : {"M\xE9lo.daf", "M\xE9lo-01.daf", "M\xE9lo-02.daf"})
            ASSERT_EQ(::unlink((folder + f).c_str()), 0);
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

// A store whose header reads wait while it is shut (at most a few seconds,
// so that a fault shows as a failure rather than a test that never ends).
struct StallingStore {
    std::shared_ptr<std::mutex> m = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
    std::shared_ptr<bool> shut = std::make_shared<bool>(false);
    HeaderReader reader() const {
        return [m = m, cv = cv, shut = shut](CartHeader& h, const std::string& path) {
            {
                std::unique_lock lock(*m);
                cv->wait_for(lock, std::chrono::seconds(5), [&] { return !*shut; });
            }
            return ReadCartFileHeader(h, path);
        };
    }
    void set(bool closed) {
        std::lock_guard lock(*m);
        *shut = closed;
        cv->notify_all();
    }
};

// Every press on a clicked cart while the store stalls: the click and the
// press return at once and nothing plays yet; once the store answers, the
// clicked cart plays, not the one chosen before. Beside it, the same presses
// on a store that answers. Stop meanwhile drops the press.
TEST_F(ChosenCartPlays, APressWhileTheStoreStallsPlaysTheClickedCartOnceItAnswers) {
    const CartSpec first = pcmCart(1), second = pcmCart(2);
    writeCart("1001.daf", first);
    writeCart("1002.daf", second);
    useCartFolder();
    openShown();
    ASSERT_EQ(w->audioFilesModel()->count(), 2);
    StallingStore store;
    w->setHeaderReader(store.reader());
    player().storeReads().setQuickWaitMs(20);
    for (const Press& p : kPresses) {
        for (const char* how : {"answers", "stalls", "stalls, then Stop"}) {
            SCOPED_TRACE(std::string(p.name) + ", the store " + how);
            const bool stall = std::string(how) != "answers";
            const bool stop = std::string(how) == "stalls, then Stop";
            ASSERT_EQ(played([&] { p.act(*this, 0); }), onDevice(first));
            const auto press = [&] {
                store.set(stall);
                QElapsedTimer t;
                t.start();
                p.act(*this, 1);
                EXPECT_LT(t.elapsed(), 600);
                if (!stall) return;
                EXPECT_EQ(sink->count("open"), 0u);
                bool ticked = false;
                QTimer::singleShot(0, w.get(), [&] { ticked = true; });
                EXPECT_TRUE(testing::runEventsUntil([&] { return ticked; }, 1000));
                if (stop) w->playback()->StopButton->click();
                store.set(false);
                if (!stop) return;
                EXPECT_TRUE(testing::runEventsUntil([&] { return !player().storeReads().waiting(); }, 3000));
                testing::runEventsUntil([] { return false; }, 100);
            };
            if (stop) {
                playsNothing(press);
                continue;
            }
            EXPECT_EQ(played(press), onDevice(second));
            EXPECT_EQ(w->Leds.Cart->caption(), "1002");
        }
    }
    // Stop while the press's own read is waited for (the click was answered).
    clickRow(list(), 1);
    store.set(true);
    playsNothing([&] {
        pressPlay();
        EXPECT_TRUE(player().storeReads().waiting());
        w->playback()->StopButton->click();
        store.set(false);
        EXPECT_TRUE(testing::runEventsUntil([&] { return !player().storeReads().waiting(); }, 3000));
        testing::runEventsUntil([] { return false; }, 100);
    });
    EXPECT_TRUE(messages.service.shown.empty());
}

// A store that does not answer within the bound: each press is told once as
// a cart that cannot be read, and plays nothing; the readers it left end
// when the store answers, and the next press plays.
TEST_F(ChosenCartPlays, AReadTheStoreDoesNotAnswerInTimeIsToldAsACartThatCannotBeRead) {
    const CartSpec first = pcmCart(1), second = pcmCart(2);
    writeCart("1001.daf", first);
    writeCart("1002.daf", second);
    useCartFolder();
    openShown();
    StallingStore store;
    w->setHeaderReader(store.reader());
    player().storeReads().setBoundMs(150);
    player().storeReads().setQuickWaitMs(20);
    const QString says = "An Attempt to open " + cartPath("1002.daf") + " the file cannot be read.";
    for (const Press& p : kPresses) {
        SCOPED_TRACE(p.name);
        ASSERT_EQ(played([&] { p.act(*this, 0); }), onDevice(first));
        messages.service.shown.clear();
        store.set(true);
        playsNothing([&] {
            p.act(*this, 1);
            EXPECT_TRUE(testing::runEventsUntil([&] { return !messages.service.shown.empty(); }, 3000));
            testing::runEventsUntil([] { return false; }, 100);
        });
        ASSERT_EQ(messages.service.shown.size(), 1u);
        EXPECT_EQ(messages.service.shown[0].text, says);
        EXPECT_LE(player().storeReads().readersRunning(), StoreReads::kMaxHeld);
        store.set(false);
        const auto ended = [&] { return player().storeReads().readersRunning() == 0; };
        ASSERT_TRUE(testing::runEventsUntil(ended, 3000));
        messages.service.shown.clear();
        EXPECT_EQ(played([&] { p.act(*this, 1); }), onDevice(second));
        EXPECT_TRUE(messages.service.shown.empty());
    }
}

}  // namespace
}  // namespace quelmo
