/*
 * Checks how a window's placement is kept in one INI section and brought back. parseNormalPos
 * reads "left,top,right,bottom" into a QRect, and formatNormalPos writes one back.
 * FormStateStore::save writes five keys for a widget. restore takes a section's NormalPos, moves
 * the window there, and resizes it too only when the store was made sizeable. It refuses, leaving
 * the window untouched, when the rect is missing or bad or the stored PixelsPerInch differs from
 * the screen's.
 */
#include "app/form_state.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "platform/profile.h"
#include "tests/app/qt_print.h"
#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

// NormalPos holds right and bottom, not a size: "10,20,521,475" gives width 521-10=511 and height
// 475-20=455. Blanks around the numbers are accepted. Anything other than four whole integers is
// refused, and so is right before left or a width that overflows int (2147483647 minus
// -2147483648).
TEST(FormState, NormalPosTextsParseOnlyWhenWhole) {
    const struct {
        const char* text;
        std::optional<QRect> rect;
    } cases[] = {
        {"10,20,521,475", QRect(10, 20, 511, 455)},
        {" -5, 0 ,100,50", QRect(-5, 0, 105, 50)},
        {"10,20,521", std::nullopt},
        {"10,20,521,475,1", std::nullopt},
        {"a,b,c,d", std::nullopt},
        {"100,100,50,200", std::nullopt},  // right before left
        {"-2147483648,0,2147483647,10", std::nullopt},
        {"", std::nullopt},
    };
    // Streaming the text names the case that failed.
    for (const auto& c : cases) EXPECT_EQ(parseNormalPos(c.text), c.rect) << c.text;
    // The inverse of parsing: 10+511=521 and 20+455=475.
    EXPECT_EQ(formatNormalPos(QRect(10, 20, 511, 455)), "10,20,521,475");
}

// Each test gets its own temporary folder, so the INI file starts out absent.
struct StoreFixture : ::testing::Test {
    fixtures::TempFolder dir;
    std::string ini = dir.file("quelmo.ini");
};

TEST_F(StoreFixture, WritesTheFiveKeysAndReadsThemBack) {
    QWidget w;
    w.setGeometry(40, 50, 300, 200);
    FormStateStore store(ini, "MainForm", false);
    ASSERT_TRUE(store.save(&w));
    EXPECT_EQ(profile::read(ini, "MainForm", "Flags", "?"), "0");
    EXPECT_EQ(profile::read(ini, "MainForm", "ShowCmd", "?"), "1");
    // Geometry 40,50 with 300x200 is stored as 40,50,40+300,50+200.
    EXPECT_EQ(profile::read(ini, "MainForm", "NormalPos", "?"), "40,50,340,250");
    EXPECT_EQ(profile::read(ini, "MainForm", "PixelsPerInch", "?"),
              std::to_string(FormStateStore::screenPixelsPerInch(&w)));
    EXPECT_EQ(profile::read(ini, "MainForm", "Color", "?"), "-16777201");
}

// Both sections hold 30,40,530,340 at the screen's own resolution, so only the sizeable flag tells
// the two results apart: the fixed window keeps its 200x100, and the sizeable one takes 500x300.
TEST_F(StoreFixture, AFixedWindowTakesItsPositionAndASizeableOneItsSizeToo) {
    const std::string ppi = std::to_string(FormStateStore::screenPixelsPerInch(nullptr));
    for (const char* section : {"MainForm", "TCuts"}) {
        ASSERT_TRUE(profile::write_values(
            ini, section,
            {{"Flags", "0"}, {"ShowCmd", "1"}, {"NormalPos", "30,40,530,340"}, {"PixelsPerInch", ppi}}));
    }
    QWidget fixed, sizeable;
    fixed.setGeometry(0, 0, 200, 100);
    sizeable.setGeometry(0, 0, 200, 100);
    EXPECT_TRUE(FormStateStore(ini, "MainForm", false).restore(&fixed));
    EXPECT_TRUE(FormStateStore(ini, "TCuts", true).restore(&sizeable));
    EXPECT_EQ(fixed.pos(), QPoint(30, 40));
    EXPECT_EQ(fixed.size(), QSize(200, 100));
    EXPECT_EQ(sizeable.geometry(), QRect(30, 40, 500, 300));
}

TEST_F(StoreFixture, NothingIsRestoredWithoutAPositionOrAtAnotherResolution) {
    // A resolution 24 away from the screen's makes MainForm's otherwise good rect unusable.
    const std::string ppi = std::to_string(FormStateStore::screenPixelsPerInch(nullptr) + 24);
    ASSERT_TRUE(
        profile::write_values(ini, "MainForm", {{"NormalPos", "30,40,530,340"}, {"PixelsPerInch", ppi}}));
    ASSERT_TRUE(profile::write_values(ini, "TCuts", {{"ShowCmd", "1"}, {"NormalPos", "junk"}}));
    QWidget a, b;
    a.setGeometry(1, 2, 200, 100);
    b.setGeometry(1, 2, 200, 100);
    EXPECT_FALSE(FormStateStore(ini, "MainForm", false).restore(&a));
    EXPECT_FALSE(FormStateStore(ini, "TCuts", true).restore(&b));
    // A section that does not exist restores nothing either.
    EXPECT_FALSE(FormStateStore(ini, "Missing", true).restore(&b));
    EXPECT_EQ(a.geometry(), QRect(1, 2, 200, 100));
    EXPECT_EQ(b.geometry(), QRect(1, 2, 200, 100));
}

// ShowCmd 3 maximises only a store made sizeable; the fixed store ignores it.
TEST_F(StoreFixture, AMaximisedSizeableWindowComesBackMaximised) {
    const std::string ppi = std::to_string(FormStateStore::screenPixelsPerInch(nullptr));
    ASSERT_TRUE(profile::write_values(
        ini, "TCuts", {{"ShowCmd", "3"}, {"NormalPos", "0,0,400,300"}, {"PixelsPerInch", ppi}}));
    QWidget sizeable, fixed;
    FormStateStore(ini, "TCuts", true).restore(&sizeable);
    FormStateStore(ini, "TCuts", false).restore(&fixed);
    EXPECT_TRUE(sizeable.windowState() & Qt::WindowMaximized);
    EXPECT_FALSE(fixed.windowState() & Qt::WindowMaximized);
}

}  // namespace
}  // namespace quelmo
