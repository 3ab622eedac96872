// CartPlayback: the player's three playback roads and their controls. It owns
// the wave output (WaveOut) and the byte-swap stage (DSP1) and uses the PCM
// and MPEG readers through app/playback_roads.h; apt-X carts are decoded by
// the codec library straight into the output's buffers.
//
// Every new playback, intro or outro goes on only after the old playback's
// stop and close handlers have run: the output's pending stop is waited for
// (bounded); when it does not end in time the request is kept and goes on as
// soon as the stop has completed (a later request takes its place).
//
// A cart path is played as the host names it: a file that differs in letter
// case (1234.DAF for 1234.daf) is found and played.
//
// Thread contract:
// - User-interface thread: every public operation, the stop and close
//   handlers, Timer1Timer, MMHiTimer2Timer.
// - Wave output's callback thread (and the user-interface thread inside Start
//   and Reset): WaveOutBufferLoad and DSP1BufferFilled. WaveOutBufferLoad
//   reads nothing for a refill the output has cancelled (RefillCancelled) and
//   holds state.AptxLock from the read to the counter updates; SeekAptx holds
//   it for its body. BytesConsumed, BuffersDone, IntroBufferLimit, AptxStreaming and
//   aptx_active_ are atomics; the file, handle, channels and length are written
//   only while no callback thread runs (before Start, after the close).
//   read_position_ms also runs there, before each load (the output's mark of
//   where the buffer begins); the road and audio type it reads are set only
//   before Start.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <cstdint>
#include <memory>

#include "app/aptx_codec.h"
#include "app/cart_header_read.h"
#include "app/display.h"
#include "app/playback_roads.h"
#include "app/player_state.h"
#include "engine/chain/mmdspinterface.h"
#include "engine/output/mmwaveout.h"

class QWidget;

namespace quelmo {

// What MMHiTimer2Timer sets on the transport buttons.
struct TransportButtons {
    enum class Down { None, Play, Stop, Pause };
    Down down = Down::None;
    bool play_enabled = false;
    bool pause_enabled = false;  // also Rew and Fwd
};

class CartPlayback : public QObject {
  public:
    CartPlayback(PlayerState& state, PlaybackDisplay& display, QWidget* message_parent = nullptr);
    ~CartPlayback() override;

    void setPcmRoad(PcmRoad* road);
    void setMpegRoad(MpegRoad* road);
    void setAptxCodec(const AptxCodec& codec) { codec_ = codec; }
    // Longest wait for an old playback's stop to complete.
    void setStopWaitMs(uint32_t ms) { stop_wait_ms_ = ms; }
    // A playback, intro or outro waiting for the old stop to complete.
    bool requestWaiting() const { return waiting_ != Waiting::None; }

    mm::TMMWaveOut& WaveOut() { return *wave_out_; }
    mm::TMMDSPInterface& DSP1() { return *dsp_; }
    QTimer& Timer1() { return timer1_; }

    // Plays a cart or cut file. One that cannot be played (missing,
    // unreadable, no cart header, a multi-cut cart without cuts) plays
    // nothing: the playback before stops and the operator is told why.
    void PlayCart(const QString& path);
    // The header of a file to play into SharedHeader and `header`, or what
    // keeps it from playing (then neither is touched).
    CartFault ReadCartHeader(const QString& path, CartHeader& header);

    void PlayButtonClick();
    void StopButtonClick();
    void PauseButtonClick();
    void IntroClick();
    void OutroClick();
    void RewindClick();
    void FForwardClick();

    void Timer1Timer();
    TransportButtons MMHiTimer2Timer() const;

    // Handlers of the engine's events (public for tests).
    void WaveOutStop();
    void WaveOutClose();
    void WaveOutBufferLoad(mm::TMMWaveHdr* hdr, bool& more);
    static void DSP1BufferFilled(mm::TMMWaveHdr* hdr);
    // Where the road reads in the cart, ms: the running time's source, and
    // each buffer's mark of where it begins (then on the loading thread).
    int32_t read_position_ms();
    bool SeekAptx(bool forward, int n);

    // Counts of the stop and close handlers run (tests, stress checks).
    int stopsHandled() const { return stops_; }
    int closesHandled() const { return closes_; }
    bool aptxRoadActive() const { return aptx_active_.load(); }

    // The byte exchange of the PCM road over the first n bytes (whole pairs only).
    static void swap_pairs(char* data, uint32_t n);
    // Aux time: trunc(play_ms x aux / blocks), 0 when blocks is 0, held to int32.
    static int32_t aux_time(int32_t play_ms, uint32_t aux, int32_t blocks);
    // apt-X data bytes a second of the stream holds: 4 bits a sample and channel.
    static int32_t aptx_bytes_per_second(int32_t sample_rate, int32_t channels);
    // Start of an apt-X outro in bytes after the audio start, for a stream of
    // `bytes_per_second` (the sample rate of a stereo stream).
    static uint64_t aptx_outro_start(uint32_t length_blocks, int32_t seconds, int32_t bytes_per_second);
    // Output buffers of 2048 bytes an apt-X intro of `seconds` fills before
    // its last one.
    static int32_t aptx_intro_buffers(int32_t seconds, int32_t sample_rate, int32_t channels);

    // Whether a description scrolls in the display.
    static bool description_scrolls(const QString& description) { return description.size() > 28; }

  private:
    // ReadCartHeader; a file that cannot be played is reported once, after
    // the old playback has stopped.
    bool readOrStop(const QString& path, CartHeader& header);
    bool stop_old_playback();
    // A request whose old stop has not completed in time, and its resumption
    // once the stop and close handlers have run.
    enum class Waiting { None, Play, Intro, Outro };
    void wait_for_stop(Waiting request, const QString& path = {});
    void resume_waiting();
    // A choice that the list no longer shows goes once no playback holds the output.
    void release_unlisted_choice();
    bool outro_seconds(int32_t& s);
    bool intro_outro_start(Waiting request, int32_t& s, QString& path, CartHeader& h);
    static QString resolved_cart_path(const QString& path);
    void show_header_texts(const CartHeader& h, const QString& path, bool set_scroll);
    void show_owner(const CartHeader& h);
    bool setup_pcm(const QString& path, const CartHeader& h);
    void aptx_format(const CartHeader& h);
    void aptx_codec_start(const QString& path, uint64_t skip);
    void aptx_display(const CartHeader& h, const QString& path, bool set_scroll);

    PlayerState& state_;
    PlaybackDisplay& display_;
    QWidget* parent_;
    AptxCodec codec_;
    PcmRoad* pcm_ = nullptr;
    MpegRoad* mpeg_ = nullptr;
    mm::ComponentPtr<mm::TMMWaveOut> wave_out_;
    mm::ComponentPtr<mm::TMMDSPInterface> dsp_;
    QTimer timer1_;
    uint32_t stop_wait_ms_ = 5000;
    std::atomic<bool> aptx_active_{false};
    int stops_ = 0;
    int closes_ = 0;
    Waiting waiting_ = Waiting::None;
    QString waiting_path_;
};

}  // namespace quelmo
