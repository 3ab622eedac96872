// The transport of the main window on a real sound server, on each road.
#include "tests/realtime/app/pulse_transport_fixture.h"

namespace quelmo::realtime {
namespace {

struct Transport : PulseTransport, ::testing::WithParamInterface<Road> {
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(GetParam())); }
};

TEST_P(Transport, IssueTable) {
    const TestCart a = make_cart("1001", 6.5, 11);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    fixtures::PulseRecorder rec(*server_);
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().PlayButton);
    run_for(1500);
    click(p().PauseButton);
    run_for(1000);
    click(p().PauseButton);
    run_for(1000);
    click(p().PlayButton);
    run_for(2000);
    click(p().Rewind);
    run_for(1500);
    click(p().StopButton);
    run_for(500);
    const auto h = heard(rec, {&a}, 2000);
    ADD_FAILURE() << text(h) << "\n" << w_->Leds.Time->caption().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Roads, Transport, ::testing::Values(Road::PCM, Road::MPEG, Road::AptX),
                         [](const auto& info) { return road_name(info.param); });

}  // namespace
}  // namespace quelmo::realtime
