// TMMWaveOut: the end of a processing chain. It pulls buffers from its Input,
// queues them to a wave output device of platform/waveout, gets each one back
// when the device is done with it, hands it to its Output and loads it again,
// until the source runs dry; then it stops itself on its owner's thread.
//
// On Linux the device's completion callback only counts a buffer back and
// posts it on: in cmThread to the component's own callback thread (the
// player's mode), in cmWindow to the hidden window. Refills after the first
// buffers of a Start or Reset run there, never on the owner's thread in
// cmThread. cmCallback is refused. A playback that runs out drains the device
// (bounded by what it still holds) before it pauses it and posts its end,
// never on the owner thread: on the callback thread in cmThread, on a short-
// lived helper thread in cmWindow (where the last buffer is processed on the
// owner thread). Stop never drains; it, Close and destruction cut a drain.
//
// Thread contract:
// - Devices: counted when the component is made; while that found none,
//   every Open counts again, and the DeviceID last asked for is set once
//   there are devices.
// - Owner thread (the thread that made the component, the user-interface
//   thread in the player): the property writers, Open, Close, Start, Pause,
//   Restart, Stop, Reset, GetPosition, WaitForStop, destruction, every
//   On... event except OnBufferReady/OnBufferLoad/OnBufferFilled/OnLooping,
//   which run where the buffer is processed (the callback thread in cmThread).
//   OnError fires only on the owner thread: an error on the callback thread is
//   posted to the hidden window and reported there, with Stop and Close.
// - Callback thread: ProcessWaveHeader and the refills (BufferLoad,
//   QueueWaveHeader), GetSamplePosition.
// - End helper (cmWindow, one at a time, made by the owner thread when the
//   last buffer of a playback that ran out has been processed): the drain,
//   the pause and the end or failure post, counted as processing meanwhile
//   like a refill, so Stop, Close and destruction meet it as they meet the
//   callback thread's end. The owner joins it before the next one, in Open
//   and Close, and in destruction before anything it uses is freed; it never
//   waits for the owner thread.
// - Device's thread: WaveOutDriverCallback only (atomic counts and posts).
// - lock_ (re-entrant, lives as long as the object) guards: the processing
//   count with the deferred-stop and end-posted decisions, the drain mark
//   that destruction reads with its abandon flag, the stopping and
//   resetting flags set by Stop, the device pause of Pause, bytes played, loop
//   start, the wrap bookkeeping and the pause offset. State, the in-driver
//   count and the flags read by other threads are atomics; no lock is held
//   while the chain or a device operation that may wait is called.
// - Waits: the device's and the thread's are bounded by time; the helper's
//   join by the device's drain, which Stop, Close and destruction cut before
//   they wait (destruction resets the device when it finds a drain marked).
//   Stop, Close, Reset and destruction also wait for a refill in progress to
//   return, since it uses this object; that wait has no time limit of its
//   own. A refill gives up as soon as its ring is no longer wanted (Stop,
//   Close, Reset, a Pause that resets the device, destruction), and its loads
//   learn of it through RefillCancelled() (engine/chain/mmrefill.h): the
//   engine's readers (wave file, MPEG), converters and audio-file component
//   and the player's apt-X loader look at it between their reads, so the wait
//   lasts at most one read of the source (a few KB, or one decoded MPEG
//   frame). A single read that the system keeps blocked (a stalled network
//   mount), or a handler of the caller's own that blocks without looking at
//   RefillCancelled(), holds it as long. Waits on the owner thread serve the
//   main-thread call queue (CheckSynchronize) so a worker in
//   GlobalSynchronize never deadlocks with them.
// - Rings: each buffer is stamped when queued with the ring it belongs to;
//   a done notice of a dropped ring is dropped. While Reset or Restart fills
//   a new ring (resetting_), notices of that ring are held and handled after
//   the fill, so refills never run on two threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/chain/mmdspthread.h"
#include "engine/chain/mmexcept.h"
#include "engine/chain/mmsound.h"
#include "engine/chain/mmthread.h"
#include "engine/chain/mmtypes.h"
#include "engine/chain/mmwavehdr.h"
#include "engine/output/mmalloc.h"
#include "platform/thread_queue.h"
#include "platform/waveout.h"

namespace quelmo::platform {
class HiddenWindow;
}

namespace mm {

// State bits (TMMWaveOutState is the set, one byte).
enum TMMWaveOutStates : uint8_t { wosClose = 1, wosOpen = 2, wosPlay = 4, wosPause = 8 };
using TMMWaveOutState = uint8_t;

// Internal messages of the hidden window: the end of a playback (the first
// application message + 1) and, our own, a failure on the callback thread.
inline constexpr uint32_t MM_WOM_STOP = 0x8001;
inline constexpr uint32_t MM_WOM_FAILURE = 0x8002;

inline constexpr int32_t MaxWaveOutBuffers = 500;

// True: headers are prepared once per playback and taken from the ring when
// they come back. Set before any wave output exists.
inline bool FIX_BUFFERS = true;

class EMMWaveOutError : public Exception {
public:
    using Exception::Exception;
};

// What the application provides (the engine touches no widgets). Owner thread.
struct TMMWaveOutHooks {
    std::function<void(const std::string& caption, const std::string& text)> MessageBox;
    // The application's display of an exception that reached a message handler.
    std::function<void(TObject* Sender, const std::string& text)> ShowException;
    std::function<void(bool busy)> BusyCursor;
};
void SetWaveOutHooks(TMMWaveOutHooks hooks);

// Limits of the waits, in steps of 10 ms (thread waits in ms). Tests shorten them.
struct TMMWaveOutWaits {
    uint32_t OpenSteps = 500;     // open notice
    uint32_t CloseSteps = 500;    // close notice
    uint32_t DrainSteps = 500;    // in-driver count 0 after a stop
    uint32_t ResetSteps = 100;    // the dropped ring's buffers back from the driver
    uint32_t ThreadMs = 5000;     // callback thread ready
    uint32_t BusyMs = 1000;       // a refill in progress (Pause, Reset, Restart, Start, the thread's end)
};

class TMMWaveOutThread;

class TMMWaveOut : public TMMCustomWaveOutComponent {
public:
    explicit TMMWaveOut(TMMComponent* AOwner = nullptr);
    ~TMMWaveOut() override;

    // Chain slots.
    void SetPWaveFormat(const WAVEFORMATEX* Value) override;
    int32_t GetBufferSize() override;
    void SetBufferSize(int32_t Value) override;
    void Opened() override;
    void Closed() override;
    void Started() override;
    void Paused() override;
    void Restarted() override;
    void Stopped() override;
    void BufferReady(TMMWaveHdr* lpWaveHdr) override;
    void BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) override;
    bool ExposesInput() const override { return true; }
    bool ExposesOutput() const override { return true; }

    // Device properties.
    void SetNumBuffers(int32_t Value) override;
    int32_t GetNumBuffers() override { return num_buffers_; }
    void SetDeviceID(int32_t Value) override;
    int32_t GetDeviceID() override { return device_id_; }
    void SetProductName(const std::string&) override {}
    std::string GetProductName() override { return product_name_; }
    void SetCallBackMode(TMMCBMode Value) override;
    TMMCBMode GetCallBackMode() override { return callback_mode_; }
    uint32_t DriverVersion() const { return driver_version_; }

    TMMTimeFormats TimeFormat = TMMTimeFormats::tfByte;
    bool ShowHourGlass = true;
    bool Mapped = false;
    bool GetLooping() const { return looping_; }
    void SetLooping(bool Value);
    uint16_t GetLoopCount() const { return loop_count_; }
    void SetLoopCount(uint16_t Value);
    TThreadPriority GetPriority() const { return priority_; }
    void SetPriority(TThreadPriority Value);

    TMMWaveOutState State() const { return state_.load(std::memory_order_acquire); }

    // Control.
    void Open() override;
    void Close() override;
    void Start() override;
    void Pause() override;
    void Restart() override;
    void Stop() override;
    void Reset() override;

    int64_t GetPosition() override;
    uint32_t GetPositionHigh();
    uint32_t GetSamplePosition();

    // Where the stream heard now lies. A buffer's audio is heard well after
    // its load: the ring and the device (a sound server's buffer) hold it
    // meanwhile, more time the lower the byte rate. So before each load the
    // owner says where in its stream the buffer begins (OnStreamPosition, in
    // ms, on the loading thread; negative: it cannot tell), the output keeps
    // that mark with the device frame the buffer begins at, and answers by
    // the frames the device reports played: the mark of the buffer heard now
    // plus the time played of it. False when it cannot tell (not playing, no
    // mark yet, or the device gives no position); owner thread.
    std::function<int64_t()> OnStreamPosition;
    bool GetHeardPosition(int64_t& Ms);
    // How long what the Output is handed now is still to be heard: a played
    // buffer goes on with the one the device takes next, which the device
    // has taken no further than it has played plus this lead (a sound
    // server's buffer). Displays fed by the Output wait that long. False when
    // it cannot tell; owner thread.
    bool GetOutputLead(int64_t& Ms);

    bool QueryDevice(int32_t DeviceID, const WAVEFORMATEX* pwfx);
    std::string WaveOutErrorString(MMRESULT Code);
    void SynchronizeVCL(const std::function<void()>& Method);
    // Fires OnError (on the owner thread), then raises EMMWaveOutError.
    virtual void Error(const std::string& Msg);

    // A stop is pending: a deferred stop or close, or an end of playback that
    // has been posted but not yet handled.
    bool StopPending() const;
    // A refill (or a run-out end) is in progress on the callback thread: a
    // load that a stalled read holds keeps it so for as long as it stalls.
    bool RefillRunning() const { return processing_.load() > 0; }
    // Owner thread: serves the hidden window until no stop is pending (the
    // stop and close handlers have run) or the time is up. True when none is.
    bool WaitForStop(uint32_t TimeoutMs);

    void SetWaits(const TMMWaveOutWaits& Waits) { waits_ = Waits; }
    const TMMAllocator& Allocator() const { return pool_; }
    // The callback thread's id while it runs (tests).
    std::thread::id CallbackThreadId() const;

    TNotifyEvent OnError, OnOpen, OnStart, OnPause, OnRestart, OnStop, OnClose, OnLooping;
    // Owner thread: a failure met on the callback thread (a device lost in
    // mid-play), once the output has stopped and closed. True: the owner
    // deals with it, and the application's exception display is not used.
    std::function<bool(TObject* Sender, const std::string& text)> OnFailure;
    // Fired with each header just before it is queued to the device. This is
    // the wave output's own event; the chain's OnBufferFilled of this link is
    // not used.
    TMMBufferEvent OnBufferFilled;

    // The device's completion callback (platform/waveout signature).
    static void WaveOutDriverCallback(uint32_t handle, uint32_t msg, void* instance, WAVEHDR* hdr);

protected:
    void BeforeDestruction() override;

private:
    friend class TMMWaveOutThread;

    bool OnOwnerThread() const { return std::this_thread::get_id() == owner_thread_; }
    void FireError();
    [[noreturn]] void DeviceError(const char* op, MMRESULT r);
    void Shutdown();
    void FinishPendingStop(const char* op);
    bool WaitBusy(const std::function<bool()>& done, uint32_t ms);
    // Waits, serving the main-thread calls, until done holds (by default: no
    // refill runs). Only for memory that a running refill still uses.
    void WaitRefillEnd(const std::function<bool()>& done = nullptr);
    void StepWait(uint32_t steps, const std::function<bool()>& done);

    // Ring.
    void AllocWaveHeader(TMMWaveHdr*& hdr);
    void PrepareWaveHeader(TMMWaveHdr* hdr);
    void UnPrepareWaveHeaders();
    void FreeWaveHeaders();
    int32_t LoadWaveHeader(TMMWaveHdr* hdr);
    void NoteSourceDry();
    // Queues a header as part of the ring `epoch` (its stamp).
    void QueueWaveHeader(TMMWaveHdr* hdr, uint32_t epoch);
    void ProcessWaveHeader(TMMWaveHdr* hdr, uint32_t epoch);
    // The refill of ring `epoch` is no longer wanted (stop, close, reset,
    // pause with a device upstream, destruction).
    bool RefillDropped(uint32_t epoch) const;
    void FinalStep(uint32_t epoch);
    // Past the last buffer: drain the device if the playback ran out, pause
    // it, post the end. Entered counted as processing; leaves it uncounted.
    void EndPlayback(bool ran_out);
    // The helper thread of a run-out end reached on the owner thread (cmWindow).
    void DrainThreadExecute();
    // Owner thread: waits for the helper. Bounded by the device's drain,
    // which Stop, Close and destruction cut first.
    void JoinDrain();
    // Reset and Restart: forget the dropped ring's notices, then load and
    // queue a new ring; notices held meanwhile are posted again.
    void DropStaleNotices();
    int32_t RefillRing();
    void PostDone(uint32_t handle, WAVEHDR* hdr, uint32_t stamp);
    void DoBufferReady(TMMWaveHdr* hdr);
    void DoBufferFilled(TMMWaveHdr* hdr);
    void DoStopped();
    void DoClosed();
    void WaveOutHandler(uint32_t msg, uintptr_t p1, uintptr_t p2);
    void ThreadExecute(TMMWaveOutThread* thread);
    void PostFailure(const std::string& text);
    void StartThread();
    void EndThread();

    // Owner-thread state.
    std::thread::id owner_thread_;
    std::shared_ptr<quelmo::platform::WaveOutBackend> backend_;
    std::unique_ptr<quelmo::platform::WaveOutDevice> device_;
    std::unique_ptr<quelmo::platform::HiddenWindow> window_;
    std::unique_ptr<TMMWaveOutThread> thread_;
    std::thread drain_thread_;  // the end's helper in cmWindow; joined before the next and by Close
    quelmo::platform::ThreadMessageQueue queue_;
    TMMAllocator pool_;
    TMMWaveOutWaits waits_;
    int32_t num_buffers_ = 10;
    int32_t device_id_ = 0;
    int32_t requested_device_id_ = 0;  // the DeviceID last asked for, also while it is refused
    uint32_t num_devices_ = 0;
    std::string product_name_;
    uint32_t driver_version_ = 0;
    TMMCBMode callback_mode_ = TMMCBMode::cmWindow;
    std::atomic<bool> looping_{false};
    std::atomic<uint16_t> loop_count_{0};
    TThreadPriority priority_ = TThreadPriority::tpHigher;
    std::atomic<MMRESULT> last_result_{0};
    bool shut_down_ = false;
    std::string pending_failure_;  // under lock_

    // Shared with the callback and device threads.
    mutable std::recursive_mutex lock_;
    std::atomic<TMMWaveOutState> state_{wosClose};
    std::atomic<uint32_t> handle_{0};        // the open device's id, 0 when closed
    std::atomic<uint32_t> generation_{0};    // playbacks started, tags the end message
    // Changed by Start, Reset and a Pause that resets the device; each buffer
    // is stamped with it when queued (dwUser), and its done notice carries it.
    std::atomic<uint32_t> ring_epoch_{0};
    TMMWaveHdr* hdrs_[MaxWaveOutBuffers] = {};
    std::atomic<int32_t> hdrs_in_use_{0};
    std::atomic<int32_t> ring_index_{0};
    std::atomic<int32_t> in_driver_{0};
    std::atomic<int32_t> posted_done_{0};    // done notices posted and not yet taken
    std::atomic<int32_t> processing_{0};     // changed under lock_
    std::atomic<bool> stopping_{false}, closing_{false}, resetting_{false}, end_posted_{false};
    std::atomic<bool> deferred_stop_{false}, deferred_close_{false}, more_buffers_{false};
    std::atomic<bool> failure_posted_{false};
    std::atomic<bool> ring_dropped_{false};  // a Pause reset the device: Restart refills
    std::atomic<bool> abandon_{false};       // destruction has begun (set under lock_)
    bool draining_ = false;                  // under lock_: the end may be in the device's drain
    struct HeldNotice {
        TMMWaveHdr* hdr;
        uint32_t epoch;
    };
    std::vector<HeldNotice> held_;  // under lock_: notices met while resetting_
    std::atomic<int32_t> loops_left_{0};
    std::atomic<uint32_t> buffer_in_use_{2048};
    // Under lock_:
    int64_t loop_start_ = 0;
    int64_t pause_offset_ = 0;
    uint32_t last_sample_pos_ = 0;
    int32_t wrap_count_ = 0;
    uint32_t wrap_size_ = 0;
    uint64_t bytes_played_ = 0;
    // The stream marks of the buffers queued since the device's position was
    // last 0 (Start, Reset), oldest first; those heard whole are dropped as
    // buffers come back. Under marks_lock_, which is taken last (lock_ may be
    // held, never taken under it) and calls nothing.
    struct HeardMark {
        uint64_t begin;   // device frame at which the buffer begins
        uint32_t frames;  // frames the buffer holds
        int64_t ms;       // stream position of its first frame
    };
    std::mutex marks_lock_;
    std::vector<HeardMark> marks_;
    uint64_t queued_frames_ = 0;  // frames queued since the position was 0
    uint64_t taken_frames_ = 0;   // frames of the buffers the device has handed back
    int64_t next_mark_ms_ = -1;   // taken before the load of the buffer queued next
    void ClearMarks(uint64_t queued_frames);
    void AddMark(uint32_t bytes);
    void DropHeardMarks(uint64_t played);
    void NoteTaken(uint32_t bytes);
    // Frames played since the device's position was 0, or false.
    bool PlayedNow(uint64_t& played);
    // Under lock_: frames played since the device's position was 0, from a
    // device position s.
    uint64_t PlayedFrames(uint32_t s) const;
    // Callback thread start handshake.
    std::mutex ready_mutex_;
    std::condition_variable ready_cv_;
    bool thread_ready_ = false;
};

// The callback thread of a TMMWaveOut in cmThread.
class TMMWaveOutThread : public TMMDSPThread {
public:
    explicit TMMWaveOutThread(TMMWaveOut* Owner);
    ~TMMWaveOutThread() override;

protected:
    void Execute() override;

private:
    TMMWaveOut* wave_out_;
};

// False for an id outside -1 .. count-1; else whether the device opens with
// 8-bit mono 22050 Hz PCM.
bool WaveOutReady(int32_t DeviceID);
// The device's product name, or empty.
std::string WaveOutGetDeviceName(int32_t DeviceID);

}  // namespace mm
