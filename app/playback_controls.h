// The main window's playback parts: the display labels, the transport and
// intro/outro buttons, the button-state timer and the player itself, placed
// on the window's panels.
//
// Thread contract: user-interface thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

#include "app/aptx_codec.h"
#include "app/playback.h"
#include "app/reader_roads.h"

class QWidget;

namespace quelmo {

class SpeedButton;
class SpeedButtonGroup;

class PlaybackControls : public QObject {
  public:
    PlaybackControls(PlayerState& state, PlaybackDisplay& display, QWidget* transport_panel,
                     QWidget* intro_panel, QWidget* window);
    ~PlaybackControls() override;

    // LoadAptxLibrary, and the codec handed to the player. The result is AptxLoaded.
    bool loadCodec();
    CartPlayback& player() { return *player_; }
    void PlayCart(const QString& path);
    void MMHiTimer2Timer();

    SpeedButton *PlayButton = nullptr, *StopButton = nullptr, *PauseButton = nullptr, *Rewind = nullptr,
                *FForward = nullptr, *Intro = nullptr, *Outro = nullptr;

  private:
    void guarded(const std::function<void()>& f);

    PlayerState& state_;
    QWidget* window_;
    SpeedButtonGroup* group_ = nullptr;
    AptxCodec codec_;
    // The readers outlive the player, which unlinks them when it goes.
    WaveFileRoad pcm_road_;
    MpegFileRoad mpeg_road_;
    std::unique_ptr<CartPlayback> player_;
    QTimer MMHiTimer2;
};

}  // namespace quelmo
