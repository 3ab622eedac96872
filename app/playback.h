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
// A resume is kept until it is heard. Play on a paused cart restarts the
// output and remembers where the cart paused (what the device had played);
// should the device fail before it plays on (a sound server lost during the
// pause, whose stream is dead though a server runs again), the cart goes on
// from there on a device opened afresh, and only if that fails is the
// operator told. A position so told is kept: the next Play of that cart
// resumes there. Stop or another playback forgets it.
//
// A cart path is played as the host names it: a file that differs in letter
// case (1234.DAF for 1234.daf) is found and played.
//
// A cart whose file fails while it plays (a read that fails, a file that ends
// before its length) plays out what was read and stops; the stop handler then
// tells the operator once, naming the file, out of the engine's handler. A PCM
// cart without a whole millisecond of audio is shown and not started.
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
#include <functional>
#include <memory>
#include <optional>

#include "app/aptx_codec.h"
#include "app/cart_header_read.h"
#include "app/display.h"
#include "app/playback_roads.h"
#include "app/player_state.h"
#include "app/store_reads.h"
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
    // The store's reads that the presses (and the main window's cart
    // selection) wait for, in the order they were asked.
    StoreReads& storeReads() { return reads_; }
    // How a press reads a header; tests put a reader that stalls in the
    // store's place. Called on a reader thread.
    void setHeaderReader(HeaderReader reader) { readHeader_ = std::move(reader); }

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
    // Plays CurrentCartPath, as a click whose read is waited for leaves it.
    void PlayChosen();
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
    // What the store answered for a press's cart: its name as the folder
    // holds it, and its header or what keeps it from playing. A read the
    // store did not answer in time is a file that cannot be read.
    struct StoreAnswer {
        QString requested, path;
        CartFault fault = CartFault::Unreadable;
        CartHeader header{};
    };
    // True when the store has answered for `requested` (answer_ holds it);
    // else asks it, and `press` runs again with the answer.
    bool store_answered(const QString& requested, std::function<void()> press);
    // True when `press` has been put after the store's reads that are waited
    // for (it then runs once they are answered).
    bool press_deferred(StoreReads::Step press);
    bool stop_old_playback();
    // A Pause pressed while nothing played opened the output held, and the
    // next start begins held as well, with the Pause lamp on (Play sets it
    // going). True when the output was so held; it is closed then, for the
    // start to open it afresh.
    bool take_held_output();
    // Starts the output (held when `held`), noting where in the cart the
    // output's position 0 lies.
    void start_output(bool held);
    // The road's read position: ms (PCM, MPEG) or apt-X bytes after the audio start.
    int64_t read_point();
    // Where in the cart the sound is that the device has played, in read-position units.
    int64_t heard_point();
    // Keeps a resume's point, plays from it, and forgets it once heard.
    void keep_resume();
    void play_from_kept();
    bool resume_failed();
    void note_heard();
    // A request whose old stop has not completed in time, and its resumption
    // once the stop and close handlers have run.
    enum class Waiting { None, Play, Intro, Outro };
    void wait_for_stop(Waiting request, const QString& path = {});
    void resume_waiting();
    // A choice that the list no longer shows goes once no playback holds the output.
    void release_unlisted_choice();
    bool outro_seconds(int32_t& s);
    bool intro_outro_start(Waiting request, int32_t& s, QString& path, CartHeader& h, bool& held);
    void show_header_texts(const CartHeader& h, const QString& path, bool set_scroll);
    void show_owner(const CartHeader& h);
    bool setup_pcm(const QString& path, const CartHeader& h);
    void aptx_format(const CartHeader& h);
    // apt-X from `skip` bytes after the audio start; an intro's buffer count
    // goes on from there.
    void aptx_codec_start(const QString& path, uint64_t skip, bool held);
    void aptx_display(const CartHeader& h, const QString& path, bool set_scroll);
    // The playback that starts now reads `path`; its read fault is told once
    // it has stopped.
    void reads_from(const QString& path);
    ReadFault read_fault() const;
    void tell_read_fault();
    // A PCM cart without a whole millisecond of audio: shown, not started.
    bool pcm_cart_is_empty(const CartHeader& h, const QString& path, bool set_scroll);

    PlayerState& state_;
    PlaybackDisplay& display_;
    QWidget* parent_;
    AptxCodec codec_;
    PcmRoad* pcm_ = nullptr;
    MpegRoad* mpeg_ = nullptr;
    mm::ComponentPtr<mm::TMMWaveOut> wave_out_;
    mm::ComponentPtr<mm::TMMDSPInterface> dsp_;
    QTimer timer1_;
    // Short: a stop held by a load that the store does not answer must not hold
    // the window; the request then waits and goes on once the stop completes.
    uint32_t stop_wait_ms_ = 250;
    std::atomic<bool> aptx_active_{false};
    int stops_ = 0;
    int closes_ = 0;
    bool stop_asked_ = false;  // the stop under way was pressed or made way for a start
    Waiting waiting_ = Waiting::None;
    QString waiting_path_;
    QString reading_path_;  // the file of the playback going on, until its fault is asked
    // Why the apt-X stream ended before the header's length: 0 when it did
    // not, the errno of a read that failed, or -1 when the file ended first.
    // Written under state.AptxLock, read once the output has stopped.
    std::atomic<int> aptx_fault_{0};
    HeaderReader readHeader_;
    // Set only while a press runs again with the store's answer.
    std::optional<StoreAnswer> answer_;
    unsigned presses_ = 0;  // Stops pressed: an answer asked before one is dropped
    StoreReads reads_;
    // The playback under way: the cart as chosen, where the
    // output's position 0 lies in it (read-position units, moved by Rew and
    // Fwd), and its end (an intro's ms, apt-X: its buffer limit; -1: none).
    QString playing_requested_;
    int64_t base_ = 0;
    int32_t end_ = -1;
    // A resume: Restarted (Play on a paused cart), Reopened (on a device
    // opened afresh), Kept (told; the next Play resumes there).
    enum class Resume { None, Restarted, Reopened, Kept };
    struct ResumePoint {
        Resume stage = Resume::None;
        QString requested;  // the cart as chosen; the store names its file at the resume
        CartAudioCode type = CartAudioCode::PCM;
        int64_t at = 0;       // read-position units
        int32_t end = -1;     // as end_
        int64_t from_ms = 0;  // the output's position when the resume began
    } resume_;
};

}  // namespace quelmo
