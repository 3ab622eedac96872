// The sound server stopped in the middle of a play (as when it is killed or
// crashes): the main window tells the operator with the wave output's text
// and shows stopped; a Play while no server runs is told at its start; once a
// server runs again the next Play is heard whole. A server that starts after
// the program is found at the next Play.
#include <string>

#include "engine/chain/mmhooks.h"
#include "engine/files/mmmpegdll.h"
#include "tests/realtime/app/pulse_transport_fixture.h"

namespace quelmo::realtime {
namespace {

struct ServerLost : PulseTransport {
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start(Road::PCM));
        routeEngineMessages();  // as the program does at its start
    }
    void TearDown() override {
        PulseTransport::TearDown();
        mm::SetMessageBoxHandler(nullptr);
        mm::SetExceptionHandler(nullptr);
        mm::SetMpegMessageProc(nullptr);
        mm::SetWaveOutHooks({});
    }
    size_t shown() const { return messages.service.shown.size(); }
};

TEST_F(ServerLost, MidPlayIsToldAndTheNextPlayOnAServerAgainIsHeard) {
    const TestCart a = make_cart("1001", 10.0, 21);
    const TestCart b = make_cart("1002", 0.5, 22);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    click(p().PlayButton);
    // Played buffers come back, so the level bars move: the server plays it.
    ASSERT_TRUE(run_until([&] { return w_->Leds.MMLevel1->level() > 0; }, 3000)) << "the cart never played";
    server_.reset();  // stops it, and every client loses it
    // The writer gives up on a server's stream after a second of failures.
    ASSERT_TRUE(run_until([&] { return shown() > 0 && stopped(); }, 4000))
        << "messages: " << shown() << ", state " << int(wave_out().State());
    run_for(300);  // a second message would come by now
    ASSERT_EQ(shown(), 1u);
    std::string nodriver;
    ASSERT_TRUE(platform::wave_out_error_text(mm::MMSYSERR_NODRIVER, &nodriver));
    const QString message = messages.service.shown[0].text;
    EXPECT_TRUE(message.startsWith("WaveOut") && message.endsWith(QString::fromStdString(":\n\r" + nodriver)))
        << message.toStdString();
    p().MMHiTimer2Timer();
    EXPECT_TRUE(p().StopButton->downState());
    EXPECT_FALSE(p().PauseButton->isEnabled());
    EXPECT_FALSE(p().player().Timer1().isActive());

    // With no server, a Play is told at its start, the same way.
    click(p().PlayButton);
    ASSERT_TRUE(run_until([&] { return shown() > 1 && stopped(); }, 3000)) << "messages: " << shown();
    EXPECT_EQ(messages.service.shown[1].text, QString::fromStdString("WaveOutOpen:\n\r" + nodriver));

    server_ = std::make_unique<fixtures::SoundServer>(rate_);
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->route_alsa_default();
    select(b);
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().PlayButton);
    ASSERT_TRUE(plays_to_end(rec, 5000));
    const auto h = heard(rec, {&b});
    const std::string t = text(h);
    ASSERT_EQ(h.size(), 1u) << t;
    EXPECT_EQ(h[0].kind, HeardPiece::Kind::Audio) << t;
    EXPECT_EQ(h[0].from, fixtures::first_sound(b.audio, 2)) << t;
    EXPECT_EQ(h[0].end(), b.frames()) << t;
    EXPECT_EQ(shown(), 2u);
}

// The server lost while a cart is paused, and running again (another one)
// when Play resumes it: the stream that held the pause died with the old
// server, so the cart goes on from where it paused on a device opened afresh,
// to its end, with nothing told. Still gone at the resume: told once, and the
// next Play, on a server again, resumes there.
TEST_F(ServerLost, APausedCartGoesOnWhereItPausedOnceAServerRunsAgain) {
    const TestCart a = make_cart("1001", 4.0, 24);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    for (const bool back_at_resume : {true, false}) {
        SCOPED_TRACE(back_at_resume ? "server back at the resume" : "server still gone at the resume");
        const size_t shown_before = shown();
        fixtures::SoundRecorder& before = record();
        ASSERT_TRUE(before.ok()) << before.error();
        click(p().PlayButton);
        run_for(1200);
        click(p().PauseButton);
        run_for(300);
        const auto first = heard(before, {&a});
        ASSERT_FALSE(first.empty());
        const size_t paused_at = first.back().end();
        server_.reset();
        run_for(500);
        const auto server_again = [&] {
            server_ = std::make_unique<fixtures::SoundServer>(rate_);
            ASSERT_TRUE(server_->ok()) << server_->error();
            server_->route_alsa_default();
        };
        if (back_at_resume) {
            ASSERT_NO_FATAL_FAILURE(server_again());
        } else {
            click(p().PlayButton);
            ASSERT_TRUE(run_until([&] { return shown() > shown_before && stopped(); }, 4000));
            run_for(300);  // a second message would come by now
            EXPECT_EQ(shown(), shown_before + 1);
            ASSERT_NO_FATAL_FAILURE(server_again());
        }
        fixtures::SoundRecorder& after = record();
        ASSERT_TRUE(after.ok()) << after.error();
        click(p().PlayButton);
        ASSERT_TRUE(plays_to_end(after, 8000));
        const auto h = heard(after, {&a});
        const std::string t = text(h);
        ASSERT_EQ(h.size(), 1u) << t;
        EXPECT_EQ(h[0].kind, HeardPiece::Kind::Audio) << t;
        // On from the pause: no more again than the lag of the server's
        // report of what it played (measured: 27 ms on PulseAudio), and no
        // more lost than what the dead server held unplayed.
        EXPECT_GE(h[0].from + static_cast<size_t>(rate_) / 20, paused_at) << t << "paused at " << paused_at;
        EXPECT_LE(h[0].from, paused_at + static_cast<size_t>(rate_) / 4) << t << "paused at " << paused_at;
        EXPECT_EQ(h[0].end(), a.frames()) << t;
        EXPECT_EQ(shown(), shown_before + (back_at_resume ? 0 : 1));
    }
}

// A desktop that starts the player before its sound server (autostart at
// login): Play says that no device was found, and once the server runs the
// next Play is heard, with no restart of the program.
TEST_F(ServerLost, AServerStartedAfterTheProgramIsFoundAtTheNextPlay) {
    const TestCart a = make_cart("1001", 0.5, 23);
    server_.reset();
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    click(p().PlayButton);
    ASSERT_TRUE(run_until([&] { return shown() > 0; }, 3000));
    EXPECT_EQ(messages.service.shown[0].text, "No wave audio playing device found");
    EXPECT_TRUE(stopped());

    server_ = std::make_unique<fixtures::SoundServer>(rate_);
    ASSERT_TRUE(server_->ok()) << server_->error();
    server_->route_alsa_default();
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().PlayButton);
    ASSERT_TRUE(plays_to_end(rec, 5000));
    const auto h = heard(rec, {&a});
    const std::string t = text(h);
    ASSERT_EQ(h.size(), 1u) << t;
    EXPECT_EQ(h[0].kind, HeardPiece::Kind::Audio) << t;
    EXPECT_EQ(h[0].from, fixtures::first_sound(a.audio, 2)) << t;
    EXPECT_EQ(h[0].end(), a.frames()) << t;
    EXPECT_EQ(shown(), 1u);
}

}  // namespace
}  // namespace quelmo::realtime
