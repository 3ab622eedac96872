// A Pause pressed while nothing plays opens the output held, and the next
// start (Play, Intro, Outro) begins held with the Pause lamp on; Play then
// plays it. On each road, through the program's own readers: the MPEG
// reader that Pause had opened on the cart before lost its stream to the new
// load, and the start failed with "Unable to start device".
#include <functional>

#include "app/reader_roads.h"
#include "tests/app/playback_fixture.h"
#include "tests/support/road_carts.h"

namespace quelmo::playtest {
namespace {

using fixtures::CartRoad;

struct HeldStart : PlaybackFixture {
    HeldStart() {
        player->setPcmRoad(&wave_road);
        player->setMpegRoad(&mpeg_road);
    }
    ~HeldStart() override { player.reset(); }
    bool closed() const { return (player->WaveOut().State() & mm::wosClose) != 0; }
    WaveFileRoad wave_road;
    MpegFileRoad mpeg_road;
};

struct Press {
    const char* name;
    std::function<void(CartPlayback&, const QString&)> click;
    bool goes = false;  // sets a held output going as well
};

TEST_F(HeldStart, BeginsHeldAfterAPauseWhileStoppedAndPlaysWhatAStartAtOncePlays) {
    ASSERT_TRUE(state.AptxLoaded);
    const Press presses[] = {
        // A double click: the chosen cart, as the playback routine plays it.
        {"PlayCart", [](CartPlayback& p, const QString& path) { p.PlayCart(path); }},
        {"Intro", [](CartPlayback& p, const QString&) { p.IntroClick(); }},
        {"Outro", [](CartPlayback& p, const QString&) { p.OutroClick(); }},
        // The Play button sets a held output going, as it does a paused one.
        {"Play", [](CartPlayback& p, const QString&) { p.PlayButtonClick(); }, true},
    };
    int n = 0;
    for (const CartRoad road : {CartRoad::PCM, CartRoad::MPEG, CartRoad::AptX}) {
        const std::string name = std::to_string(1001 + n++);
        const fixtures::RoadCart r =
            fixtures::noise_road_cart(road, "Held", 5.5, 5, folder.file(name + ".mp2"));
        select(cart(name + ".daf", r.spec));
        for (const Press& press : presses) {
            std::vector<uint8_t> heard[2];
            for (const bool pause_first : {false, true}) {
                SCOPED_TRACE(testing::Message() << "road " << static_cast<int>(road) << ", " << press.name
                                                << (pause_first ? " after Stop, Pause" : " after Stop"));
                player->PlayCart(state.CurrentCartPath);
                ASSERT_TRUE(playing());
                sink->complete(4);
                player->StopButtonClick();
                ASSERT_TRUE(pump_until([&] { return closed(); }));
                if (pause_first) {
                    player->PauseButtonClick();
                    ASSERT_TRUE(paused());
                }
                sink->clear_record();
                press.click(*player, state.CurrentCartPath);
                const bool held = pause_first && !press.goes;
                EXPECT_TRUE(playing());
                EXPECT_EQ(paused(), held);
                EXPECT_EQ(player->MMHiTimer2Timer().down,
                          held ? TransportButtons::Down::Pause : TransportButtons::Down::Play);
                if (held) player->PlayButtonClick();
                EXPECT_FALSE(paused());
                const int stops = player->stopsHandled();
                ASSERT_TRUE(ends(stops));
                heard[pause_first] = sink->written();
                EXPECT_FALSE(heard[pause_first].empty());
            }
            EXPECT_TRUE(heard[0] == heard[1])
                << "road " << static_cast<int>(road) << ", " << press.name << ": " << heard[0].size()
                << " bytes at once, " << heard[1].size() << " held";
        }
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

}  // namespace
}  // namespace quelmo::playtest
