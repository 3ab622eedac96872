/*
 * Builds the playback side of the main window. The constructor creates the player, links it to the
 * PCM and MPEG readers this object holds, and places the seven transport and intro/outro buttons
 * on the given panels. Each click runs one CartPlayback operation through guarded(), then
 * refreshes the buttons at once. A 250 ms timer asks the player for a TransportButtons snapshot
 * and applies it, so the buttons follow the output between presses as well.
 */
#include "app/playback_controls.h"

#include <QWidget>
#include <exception>

#include "app/display.h"
#include "app/message_service.h"
#include "app/widgets/speed_button.h"

namespace quelmo {

PlaybackControls::PlaybackControls(PlayerState& state, PlaybackDisplay& display, QWidget* transport_panel,
                                   QWidget* intro_panel, QWidget* window)
    : state_(state), window_(window) {
    player_ = std::make_unique<CartPlayback>(state_, display, window);
    player_->setPcmRoad(&pcm_road_);
    player_->setMpegRoad(&mpeg_road_);

    const auto make = [](const char* name, const char* caption, TransportGlyph glyph, QWidget* parent,
                         const QRect& at) {
        auto* b = new SpeedButton(QString::fromLatin1(caption), parent);
        b->setObjectName(QString::fromLatin1(name));
        b->setTransportGlyph(glyph);
        b->setGeometry(at);
        return b;
    };
    PlayButton = make("PlayButton", "&Play   ", TransportGlyph::Play, transport_panel, {6, 6, 100, 30});
    StopButton = make("StopButton", "&Stop   ", TransportGlyph::Stop, transport_panel, {105, 6, 100, 30});
    PauseButton = make("PauseButton", "P&ause ", TransportGlyph::Pause, transport_panel, {204, 6, 100, 30});
    Rewind = make("Rewind", "&Rew   ", TransportGlyph::Rewind, transport_panel, {303, 6, 100, 30});
    FForward = make("FForward", "&Fwd   ", TransportGlyph::Forward, transport_panel, {402, 6, 100, 30});
    Intro = make("Intro", "Intro ", TransportGlyph::Intro, intro_panel, {11, 22, 90, 32});
    Outro = make("Outro", "Outro ", TransportGlyph::Outro, intro_panel, {11, 73, 90, 32});
    // Only Play, Stop and Pause join the group. MMHiTimer2Timer presses one of these down, so Rew,
    // Fwd, Intro and Outro are never held down by it.
    group_ = new SpeedButtonGroup(2, this);
    group_->addButton(PlayButton);
    group_->addButton(StopButton);
    group_->addButton(PauseButton);

    auto& p = *player_;
    const auto bind = [this](SpeedButton* b, void (CartPlayback::*handler)()) {
        // The buttons show what the press made of the output at once: left
        // to the next tick (250 ms), a Pause after Stop still looked on, and
        // its press opened the output held.
        QObject::connect(b, &QToolButton::clicked, this, [this, handler] {
            // guarded() catches the exception, so the refresh below still runs after a handler
            // that threw.
            guarded([&] { (player_.get()->*handler)(); });
            MMHiTimer2Timer();
        });
    };
    bind(PlayButton, &CartPlayback::PlayButtonClick);
    bind(StopButton, &CartPlayback::StopButtonClick);
    bind(PauseButton, &CartPlayback::PauseButtonClick);
    bind(Rewind, &CartPlayback::RewindClick);
    bind(FForward, &CartPlayback::FForwardClick);
    bind(Intro, &CartPlayback::IntroClick);
    bind(Outro, &CartPlayback::OutroClick);
    (void)p;

    MMHiTimer2.setInterval(250);
    QObject::connect(&MMHiTimer2, &QTimer::timeout, this, [this] { MMHiTimer2Timer(); });
    MMHiTimer2.start();
    // Runs once now, so the buttons have their states before the first 250 ms tick.
    MMHiTimer2Timer();
}

PlaybackControls::~PlaybackControls() {
    // The timer stops first, so no tick asks a player that is being destroyed.
    MMHiTimer2.stop();
    player_.reset();
}

bool PlaybackControls::loadCodec() {
    const bool loaded = LoadAptxLibrary(codec_);
    // The codec is handed over even when loading failed, so the player always holds what
    // LoadAptxLibrary left in codec_.
    player_->setAptxCodec(codec_);
    return loaded;
}

void PlaybackControls::PlayCart(const QString& path) {
    guarded([&] { player_->PlayCart(path); });
}

void PlaybackControls::guarded(const std::function<void()>& f) {
    // Any std::exception from a player operation is shown to the operator as an error box instead
    // of leaving the Qt slot. Other thrown types are not caught here.
    try {
        f();
    } catch (const std::exception& e) {
        showMessage(window_, QStringLiteral("Quelmo"), QString::fromLocal8Bit(e.what()), MsgIcon::Error);
    }
}

void PlaybackControls::MMHiTimer2Timer() {
    const TransportButtons b = player_->MMHiTimer2Timer();
    switch (b.down) {
        case TransportButtons::Down::Play:
            group_->setDown(PlayButton);
            break;
        case TransportButtons::Down::Stop:
            group_->setDown(StopButton);
            break;
        case TransportButtons::Down::Pause:
            group_->setDown(PauseButton);
            break;
        // With None, the group keeps whichever button was down. The enabled states below are still
        // applied.
        case TransportButtons::Down::None:
            break;
    }
    PlayButton->setEnabled(b.play_enabled);
    PauseButton->setEnabled(b.pause_enabled);
    // Rew and Fwd follow the Pause button's enabled state.
    Rewind->setEnabled(b.pause_enabled);
    FForward->setEnabled(b.pause_enabled);
}

}  // namespace quelmo
