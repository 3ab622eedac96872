#include "engine/output/mmwaveout.h"

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "engine/chain/mmmath.h"
#include "engine/chain/mmmessages.h"
#include "engine/chain/mmrefill.h"
#include "engine/chain/mmtime.h"
#include "engine/chain/osflags.h"
#include "engine/pcm/mmpcmsup.h"
#include "platform/hidden_window.h"
#include "platform/waveout_queue.h"

namespace mm {

namespace qp = quelmo::platform;

namespace {

std::mutex g_hooks_mutex;
TMMWaveOutHooks g_hooks;  // guarded by g_hooks_mutex

TMMWaveOutHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

std::string device_message(const char* op, const std::string& text) { return std::string(op) + ":\n\r" + text; }

// Samples to milliseconds and to bytes (up to whole blocks), 64-bit.
int64_t samples_to_time64(const WAVEFORMATEX* f, int64_t samples) {
    if (samples <= 0 || f->nSamplesPerSec == 0) return 0;
    return MulDiv64(samples, 1000, f->nSamplesPerSec);
}

int64_t samples_to_bytes64(const WAVEFORMATEX* f, int64_t samples) {
    if (samples <= 0 || f->nSamplesPerSec == 0) return 0;
    int64_t bytes = MulDiv64(samples, f->nAvgBytesPerSec, f->nSamplesPerSec);
    const int64_t align = f->nBlockAlign ? f->nBlockAlign : 1;
    return (bytes + align - 1) / align * align;
}

uint32_t header_flags(const TMMWaveHdr* h) { return qp::load_flags(&h->WaveHdr); }

// A done notice to the hidden window carries the device handle and the ring
// stamp of its buffer in its first parameter.
static_assert(sizeof(uintptr_t) >= 8, "the handle and the stamp share one parameter");
uintptr_t pack_done(uint32_t handle, uint32_t stamp) {
    return (uintptr_t{stamp} << 32) | handle;
}
uint32_t done_stamp(uintptr_t p1) {
    return static_cast<uint32_t>(p1 >> 32);
}
void set_header_flags(TMMWaveHdr* h, uint32_t f) { qp::store_flags(&h->WaveHdr, f); }

}  // namespace

void SetWaveOutHooks(TMMWaveOutHooks h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
}

// ---- construction ------------------------------------------------------------

TMMWaveOut::TMMWaveOut(TMMComponent* AOwner)
    : TMMCustomWaveOutComponent(AOwner),
      owner_thread_(std::this_thread::get_id()),
      backend_(qp::wave_out_backend()) {
    num_devices_ = backend_ ? backend_->device_count() : 0;
    SetDeviceID(0);
}

TMMWaveOut::~TMMWaveOut() { Shutdown(); }

void TMMWaveOut::BeforeDestruction() {
    Shutdown();
    TMMCustomWaveOutComponent::BeforeDestruction();
}

void TMMWaveOut::Shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    // A playback still running, or a stop or close still waiting for a refill:
    // let the refill end, then finish the stop and the close before anything
    // the threads use is freed.
    // A refill in progress sees this and gives up. The end's drain is cut: it
    // would otherwise hold the wait below for as long as the device plays.
    bool cut_drain = false;
    {
        std::lock_guard lock(lock_);
        abandon_ = true;
        cut_drain = draining_;
    }
    if (cut_drain && device_) device_->reset();
    if ((State() & (wosPlay | wosPause)) || deferred_stop_ || deferred_close_) {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        // The threads use this object: a refill whose load ignores the request
        // is waited for until it returns.
        WaitRefillEnd();
        try {
            Stop();
        } catch (...) {
        }
    }
    deferred_close_ = deferred_stop_.load();
    try {
        Close();
    } catch (...) {
    }
    // Whatever a failed close left behind.
    EndThread();
    JoinDrain();
    device_.reset();
    handle_ = 0;
    FreeWaveHeaders();
    window_.reset();
}

// ---- properties --------------------------------------------------------------

void TMMWaveOut::SetPWaveFormat(const WAVEFORMATEX* Value) {
    Close();
    TMMCustomWaveOutComponent::SetPWaveFormat(Value);
}

int32_t TMMWaveOut::GetBufferSize() { return TMMCustomWaveOutComponent::GetBufferSize(); }

void TMMWaveOut::SetBufferSize(int32_t Value) {
    if (Value == RequestedBufferSize()) return;
    if (State() & wosOpen) Error(LoadResStr(60));
    pool_.Discard();
    TMMCustomWaveOutComponent::SetBufferSize(std::max(Value, 32));
}

void TMMWaveOut::SetNumBuffers(int32_t Value) {
    if (Value == num_buffers_ || Value < 2) return;
    if (State() & wosOpen) Error(LoadResStr(60));
    num_buffers_ = std::min(Value, MaxWaveOutBuffers);
}

void TMMWaveOut::SetDeviceID(int32_t ID) {
    if (State() & wosOpen) Error(LoadResStr(60));
    requested_device_id_ = ID;
    product_name_ = LoadResStr(161);
    driver_version_ = 0;
    const bool valid = ID >= -1 && ID < static_cast<int64_t>(num_devices_);
    if (num_devices_ > 0 && valid) {
        qp::WaveOutCaps caps;
        last_result_ = backend_->get_caps(ID, &caps);
        if (last_result_ == 0) {
            product_name_ = caps.product_name;
            driver_version_ = caps.driver_version;
        }
    }
    device_id_ = valid ? ID : InvalidId;
}

void TMMWaveOut::SetCallBackMode(TMMCBMode Value) {
    if (State() & wosOpen) Error(LoadResStr(60));
    if (Value == TMMCBMode::cmCallback && !os_flags().Win95) {
        if (auto box = hooks().MessageBox)
            box("TMMWaveOut",
                "\"CallBacks\" are called at interrupt time !\n\rThis is currently only supported under Windows 95");
        return;
    }
    callback_mode_ = Value;
}

void TMMWaveOut::SetLooping(bool Value) {
    if (Value == looping_) return;
    looping_ = Value;
    loops_left_ = loop_count_;
}

void TMMWaveOut::SetLoopCount(uint16_t Value) {
    if (Value == loop_count_) return;
    loop_count_ = Value;
    loops_left_ = Value;
}

void TMMWaveOut::SetPriority(TThreadPriority Value) {
    priority_ = Value;
    if (thread_) thread_->SetPriority(Value);
}

std::thread::id TMMWaveOut::CallbackThreadId() const { return thread_ ? thread_->ThreadID() : std::thread::id(); }

// ---- chain notifications -----------------------------------------------------

void TMMWaveOut::Opened() { Open(); }
void TMMWaveOut::Closed() { Close(); }
void TMMWaveOut::Started() { Start(); }
void TMMWaveOut::Paused() { Pause(); }
void TMMWaveOut::Restarted() { Restart(); }
void TMMWaveOut::Stopped() { Stop(); }
void TMMWaveOut::BufferReady(TMMWaveHdr*) {}

// ---- errors ------------------------------------------------------------------

void TMMWaveOut::FireError() {
    if (OnError && OnOwnerThread()) OnError(this);
}

void TMMWaveOut::Error(const std::string& Msg) {
    FireError();
    throw EMMWaveOutError(Msg);
}

void TMMWaveOut::DeviceError(const char* op, MMRESULT r) {
    Error(device_message(op, WaveOutErrorString(r)));
    throw EMMWaveOutError(op);  // not reached: Error always raises
}

std::string TMMWaveOut::WaveOutErrorString(MMRESULT Code) {
    std::string text;
    if (!qp::wave_out_error_text(Code, &text)) return LoadResStr(86);
    return text.substr(0, 255);
}

// ---- waits -------------------------------------------------------------------

bool TMMWaveOut::WaitBusy(const std::function<bool()>& done, uint32_t ms) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(ms);
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return false;
        if (IsMainThread()) CheckSynchronize();
        // Refills are short: look again soon at first, then more calmly.
        std::this_thread::sleep_for(now - start < std::chrono::milliseconds(5) ? std::chrono::microseconds(50)
                                                                                : std::chrono::microseconds(1000));
    }
    return true;
}

// The old waits of `steps` times 10 ms, polled more finely so that they end
// as soon as the condition holds.
void TMMWaveOut::StepWait(uint32_t steps, const std::function<bool()>& done) {
    WaitBusy(done, steps * 10);
}

bool TMMWaveOut::StopPending() const {
    return deferred_stop_ || deferred_close_ || failure_posted_ ||
           (end_posted_ && (State() & (wosPlay | wosPause)));
}

bool TMMWaveOut::WaitForStop(uint32_t TimeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (StopPending()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        if (window_) QCoreApplication::sendPostedEvents(window_.get(), 0);
        if (IsMainThread()) CheckSynchronize();
        // A stop that met a refill: once the refill is over it completes here,
        // whether or not its end message has arrived yet.
        if (deferred_stop_ && processing_.load() == 0) {
            try {
                Stop();
            } catch (...) {
            }
            continue;
        }
        if (StopPending()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void TMMWaveOut::FinishPendingStop(const char* op) {
    if (!StopPending()) return;
    if (!WaitForStop(waits_.BusyMs))
        Error(device_message(op, LoadResStr(std::strcmp(op, "WaveOutOpen") == 0 ? 162 : 80)));
}

// ---- device queries ----------------------------------------------------------

bool TMMWaveOut::QueryDevice(int32_t DeviceID, const WAVEFORMATEX* pwfx) {
    if (!backend_ || !pwfx) return false;
    if (DeviceID < -1 || DeviceID >= static_cast<int64_t>(num_devices_)) return false;
    const uint32_t flags = qp::kWaveOpenQuery | (Mapped && DeviceID >= 0 ? qp::kWaveOpenMapped : 0);
    last_result_ = backend_->open(DeviceID, pwfx, flags, nullptr, nullptr, nullptr);
    return last_result_ == 0;
}

bool WaveOutReady(int32_t DeviceID) {
    auto backend = qp::wave_out_backend();
    if (DeviceID < -1 || DeviceID >= static_cast<int64_t>(backend->device_count())) return false;
    WAVEFORMATEX f{};
    pcmBuildWaveHeader(&f, 8, 1, 22050);
    std::unique_ptr<qp::WaveOutDevice> dev;
    if (backend->open(DeviceID, &f, 0, nullptr, nullptr, &dev) != 0) return false;
    dev->close();
    return true;
}

std::string WaveOutGetDeviceName(int32_t DeviceID) {
    auto backend = qp::wave_out_backend();
    if (DeviceID < -1 || DeviceID >= static_cast<int64_t>(backend->device_count())) return {};
    qp::WaveOutCaps caps;
    if (backend->get_caps(DeviceID, &caps) != 0) return {};
    return caps.product_name;
}

void TMMWaveOut::SynchronizeVCL(const std::function<void()>& Method) {
    if (callback_mode_ == TMMCBMode::cmThread && thread_)
        thread_->Synchronize(Method);
    else
        Method();
}

// ---- position ----------------------------------------------------------------

uint32_t TMMWaveOut::GetSamplePosition() {
    if (!(State() & wosOpen) || !device_) return 0;
    uint32_t frames = 0;
    const MMRESULT r = device_->get_position(&frames);
    last_result_ = r;
    if (r) DeviceError("WaveOutGetPosition", r);
    return frames;
}

int64_t TMMWaveOut::GetPosition() {
    const WAVEFORMATEX* f = GetPWaveFormat();
    if (!(State() & wosOpen) || !f || deferred_close_) return 0;
    int64_t p = GetSamplePosition();
    {
        std::lock_guard lock(lock_);
        p += pause_offset_ + int64_t{wrap_count_} * wrap_size_ - loop_start_;
    }
    switch (TimeFormat) {
        case TMMTimeFormats::tfMillisecond:
            return samples_to_time64(f, p);
        case TMMTimeFormats::tfByte:
            return samples_to_bytes64(f, p);
        case TMMTimeFormats::tfSample:
            break;
    }
    return p;
}

uint32_t TMMWaveOut::GetPositionHigh() { return static_cast<uint32_t>(static_cast<uint64_t>(GetPosition()) >> 32); }

uint64_t TMMWaveOut::PlayedFrames(uint32_t s) const {
    return static_cast<uint64_t>(
        std::max<int64_t>(0, int64_t{s} + pause_offset_ + int64_t{wrap_count_} * wrap_size_));
}

void TMMWaveOut::ClearMarks(uint64_t queued_frames) {
    std::lock_guard lock(marks_lock_);
    marks_.clear();
    queued_frames_ = queued_frames;
    taken_frames_ = queued_frames;
    next_mark_ms_ = -1;
}

void TMMWaveOut::AddMark(uint32_t bytes) {
    const WAVEFORMATEX* f = GetPWaveFormat();
    const uint32_t align = f && f->nBlockAlign ? f->nBlockAlign : 1;
    std::lock_guard lock(marks_lock_);
    const uint32_t frames = bytes / align;
    // A buffer without a mark (the owner could not tell) leaves a hole that
    // the mark before it must not be stretched over.
    if (next_mark_ms_ >= 0) marks_.push_back({queued_frames_, frames, next_mark_ms_});
    queued_frames_ += frames;
    next_mark_ms_ = -1;
}

void TMMWaveOut::DropHeardMarks(uint64_t played) {
    std::lock_guard lock(marks_lock_);
    std::size_t heard = 0;
    // The last one heard whole stays: it tells where the stream is once all has played.
    while (heard + 1 < marks_.size() && marks_[heard + 1].begin <= played) ++heard;
    if (heard > 0) marks_.erase(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(heard));
}

void TMMWaveOut::NoteTaken(uint32_t bytes) {
    const WAVEFORMATEX* f = GetPWaveFormat();
    const uint32_t align = f && f->nBlockAlign ? f->nBlockAlign : 1;
    std::lock_guard lock(marks_lock_);
    taken_frames_ += bytes / align;
}

bool TMMWaveOut::PlayedNow(uint64_t& played) {
    const WAVEFORMATEX* f = GetPWaveFormat();
    if (!(State() & wosPlay) || !device_ || !f || f->nSamplesPerSec == 0 || deferred_close_) return false;
    uint32_t s = 0;
    // A display's question: a device that gives no position leaves the
    // caller to its own; the failure itself comes back from the writes.
    if (device_->get_position(&s) != MMSYSERR_NOERROR) return false;
    std::lock_guard lock(lock_);
    played = PlayedFrames(s);
    return true;
}

bool TMMWaveOut::GetOutputLead(int64_t& Ms) {
    uint64_t played = 0;
    if (!PlayedNow(played)) return false;
    const uint32_t rate = GetPWaveFormat()->nSamplesPerSec;
    std::lock_guard lock(marks_lock_);
    Ms = taken_frames_ > played ? static_cast<int64_t>((taken_frames_ - played) * 1000 / rate) : 0;
    return true;
}

bool TMMWaveOut::GetHeardPosition(int64_t& Ms) {
    uint64_t played = 0;
    if (!PlayedNow(played)) return false;
    const WAVEFORMATEX* f = GetPWaveFormat();
    DropHeardMarks(played);
    std::lock_guard lock(marks_lock_);
    if (marks_.empty()) return false;
    const HeardMark& m = marks_.front();
    const uint64_t into = played > m.begin ? std::min<uint64_t>(played - m.begin, m.frames) : 0;
    Ms = m.ms + static_cast<int64_t>(into * 1000 / f->nSamplesPerSec);
    return true;
}

// ---- open and close ----------------------------------------------------------

void TMMWaveOut::Open() {
    if (num_devices_ == 0 && backend_) {
        // None was found: a sound server that starts after the player (at a
        // desktop's login) is found at the first open once it runs. A count
        // that found devices is never taken again.
        num_devices_ = backend_->device_count();
        if (num_devices_ > 0) SetDeviceID(requested_device_id_);
    }
    if (num_devices_ == 0) Error(LoadResStr(161));
    if (device_id_ == InvalidId) Error(LoadResStr(61));
    if (!GetPWaveFormat()) Error(device_message("WaveOutOpen", LoadResStr(89)));

    FinishPendingStop("WaveOutOpen");
    if (State() & wosOpen) Close();
    // A close that could not complete: never return as if opened.
    if ((State() & wosOpen) || closing_) Error(device_message("WaveOutOpen", LoadResStr(162)));
    closing_ = false;
    resetting_ = false;
    stopping_ = false;
    end_posted_ = false;
    try {
        if (!QueryDevice(device_id_, GetPWaveFormat())) {
            // A device that is gone or busy says so, rather than have the
            // format blamed for it.
            const MMRESULT r = last_result_;
            if (r && r != WAVERR_BADFORMAT) DeviceError("WaveOutOpen", r);
            Error(device_message("WaveOutOpen", LoadResStr(70)));
        }
        if (!window_)
            window_ = std::make_unique<qp::HiddenWindow>(
                [this](uint32_t msg, uintptr_t p1, uintptr_t p2) { WaveOutHandler(msg, p1, p2); });
        JoinDrain();
        device_.reset();
        deferred_close_ = false;
        TMMCustomSoundComponent::Opened();
        buffer_in_use_ = static_cast<uint32_t>(GetBufferSize());
        if (callback_mode_ == TMMCBMode::cmThread) StartThread();
        // A link that changes its format while it opens replaces ours (and
        // frees the old copy): take the format only now.
        const WAVEFORMATEX* f = GetPWaveFormat();
        if (!f) Error(device_message("WaveOutOpen", LoadResStr(89)));
        const uint32_t flags = Mapped && device_id_ >= 0 ? qp::kWaveOpenMapped : 0;
        std::unique_ptr<qp::WaveOutDevice> dev;
        const MMRESULT r = backend_->open(device_id_, f, flags, &WaveOutDriverCallback, this, &dev);
        last_result_ = r;
        if (r) DeviceError("WaveOutOpen", r);
        handle_ = dev->handle();
        device_ = std::move(dev);
        StepWait(waits_.OpenSteps, [this] { return (State() & wosOpen) != 0; });
        if (!(State() & wosOpen)) Error(device_message("WaveOutOpen", LoadResStr(162)));
        if (OnOpen) OnOpen(this);
    } catch (...) {
        FireError();
        state_ = wosOpen;
        Close();
        state_ = wosClose;
        throw;
    }
}

void TMMWaveOut::Close() {
    if (!(State() & wosOpen) || (closing_ && !deferred_close_)) return;
    try {
        closing_ = true;
        if (State() & (wosPlay | wosPause)) {
            // A failing stop must not keep the device open.
            try {
                Stop();
            } catch (...) {
            }
        }
        if (deferred_stop_) {
            deferred_close_ = true;
            return;
        }
        deferred_close_ = false;
        // The stop is complete, so the end's helper is past the device: only
        // its end message may still be on its way.
        JoinDrain();
        std::string failure;
        bool timed_out = false;
        if (device_) {
            const MMRESULT r = device_->close();
            last_result_ = r;
            if (r) {
                failure = device_message("WaveOutClose", WaveOutErrorString(r));
            } else {
                StepWait(waits_.CloseSteps, [this] { return (State() & wosClose) != 0; });
                timed_out = !(State() & wosClose);
            }
            {
                std::lock_guard lock(lock_);
                wrap_count_ = 0;
                wrap_size_ = 0;
            }
            // The device object goes either way: no callback comes after this.
            device_.reset();
            handle_ = 0;
            if (r || timed_out) state_ = wosClose;
        } else {
            state_ = wosClose;
        }
        TMMCustomSoundComponent::Closed();
        if (callback_mode_ == TMMCBMode::cmThread || thread_) EndThread();
        DoClosed();
        if (!failure.empty()) Error(failure);
        if (timed_out) Error(device_message("WaveOutClose", LoadResStr(163)));
    } catch (...) {
        closing_ = false;
    }
}

void TMMWaveOut::DoClosed() {
    handle_ = 0;
    closing_ = false;
    if (!IsDestroying() && OnClose) OnClose(this);
}

// ---- callback thread -----------------------------------------------------------

void TMMWaveOut::StartThread() {
    {
        std::lock_guard lock(ready_mutex_);
        thread_ready_ = false;
    }
    queue_.clear();
    try {
        thread_ = std::make_unique<TMMWaveOutThread>(this);
    } catch (const std::exception&) {
        thread_.reset();
        Error(device_message("WaveOut", LoadResStr(88)));
    }
    thread_->Resume();
    std::unique_lock lock(ready_mutex_);
    if (!ready_cv_.wait_for(lock, std::chrono::milliseconds(waits_.ThreadMs), [this] { return thread_ready_; })) {
        lock.unlock();
        Error(device_message("WaveOut", LoadResStr(88)));
    }
}

void TMMWaveOut::EndThread() {
    if (!thread_) return;
    queue_.signal_terminate();
    thread_->Terminate();
    // Between refills the thread ends at once; a refill sees the stop and
    // gives up. The join below never waits for a thread that still runs.
    WaitRefillEnd([this] { return thread_->Finished(); });
    thread_.reset();  // joins
    queue_.clear();
}

void TMMWaveOut::WaitRefillEnd(const std::function<bool()>& done) {
    const std::function<bool()> over = done ? done : [this] { return processing_.load() == 0; };
    // Past the first round only a load that never looks at RefillCancelled()
    // keeps us here.
    while (!WaitBusy(over, waits_.BusyMs)) {
    }
}

TMMWaveOutThread::TMMWaveOutThread(TMMWaveOut* Owner) : TMMDSPThread(Owner), wave_out_(Owner) {}

TMMWaveOutThread::~TMMWaveOutThread() { Shutdown(); }

void TMMWaveOutThread::Execute() { wave_out_->ThreadExecute(this); }

void TMMWaveOut::ThreadExecute(TMMWaveOutThread* thread) {
    thread->SetPriority(priority_);
    {
        std::lock_guard lock(ready_mutex_);
        thread_ready_ = true;
    }
    ready_cv_.notify_all();
    using Wake = qp::ThreadMessageQueue::Wake;
    qp::ThreadMessage m;
    while (!thread->Terminated()) {
        Wake w = queue_.take(&m, std::chrono::milliseconds(0));
        if (w == Wake::Timeout) w = queue_.take(&m, std::chrono::milliseconds(1000));
        if (w == Wake::Terminate) break;
        if (w == Wake::Reset) {
            posted_done_ -= static_cast<int32_t>(queue_.acknowledge_reset(MM_WOM_DONE));
            continue;
        }
        if (w != Wake::Message) continue;
        if (m.msg == MM_WOM_DONE) --posted_done_;
        if (m.msg != MM_WOM_DONE || m.param1 != handle_.load() || stopping_) continue;
        try {
            ProcessWaveHeader(reinterpret_cast<TMMWaveHdr*>(m.param2), static_cast<uint32_t>(m.tag));
        } catch (const std::exception& e) {
            PostFailure(e.what());
        } catch (...) {
            PostFailure(LoadResStr(81));
        }
    }
}

void TMMWaveOut::PostFailure(const std::string& text) {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        pending_failure_ = text;
        failure_posted_ = true;
    }
    if (window_) window_->post(MM_WOM_FAILURE, handle_.load(), 0);
}

// ---- driver callback and hidden window -------------------------------------------

void TMMWaveOut::WaveOutDriverCallback(uint32_t handle, uint32_t msg, void* instance, WAVEHDR* hdr) {
    auto* self = static_cast<TMMWaveOut*>(instance);
    if (!self) return;
    switch (msg) {
        case MM_WOM_OPEN:
            self->state_ = wosOpen;
            break;
        case MM_WOM_CLOSE:
            self->state_ = wosClose;
            break;
        case MM_WOM_DONE: {
            // The ring the buffer was queued in, not the one running now: a
            // buffer of a ring that a Stop, Reset or Pause dropped is dropped.
            const uint32_t stamp = hdr ? static_cast<uint32_t>(hdr->dwUser) : 0;
            if (self->stopping_ || stamp != self->ring_epoch_.load()) {
                --self->in_driver_;
                return;
            }
            // Counted as on its way before it leaves the driver's count, so the
            // ring never looks empty while a notice is still to be handled.
            ++self->posted_done_;
            --self->in_driver_;
            self->PostDone(handle, hdr, stamp);
            break;
        }
        default:
            break;
    }
}

void TMMWaveOut::PostDone(uint32_t handle, WAVEHDR* hdr, uint32_t stamp) {
    const auto p2 = reinterpret_cast<uintptr_t>(hdr);
    if (callback_mode_ == TMMCBMode::cmThread)
        queue_.post(qp::ThreadMessage{MM_WOM_DONE, handle, p2, stamp});
    else if (window_)
        window_->post(MM_WOM_DONE, pack_done(handle, stamp), p2);
}

void TMMWaveOut::WaveOutHandler(uint32_t msg, uintptr_t p1, uintptr_t p2) {
    try {
        switch (msg) {
            case MM_WOM_DONE:
                --posted_done_;
                if (static_cast<uint32_t>(p1) == handle_.load() && !stopping_)
                    ProcessWaveHeader(reinterpret_cast<TMMWaveHdr*>(p2), done_stamp(p1));
                break;
            case MM_WOM_STOP:
                if (p1 == handle_.load() && p2 == generation_.load()) Stop();
                break;
            case MM_WOM_FAILURE: {
                std::string text;
                {
                    std::lock_guard lock(lock_);
                    text = std::move(pending_failure_);
                    pending_failure_.clear();
                }
                failure_posted_ = false;
                if (text.empty()) break;  // a later message already reported it
                FireError();
                if (p1 == handle_.load()) {
                    try {
                        Stop();
                    } catch (...) {
                    }
                    Close();
                }
                if (OnFailure && OnFailure(this, text)) break;
                if (auto show = hooks().ShowException) show(this, text);
                break;
            }
            default:
                break;
        }
    } catch (const std::exception& e) {
        FireError();
        Close();
        if (auto show = hooks().ShowException) show(this, e.what());
    }
}

// ---- control -----------------------------------------------------------------

void TMMWaveOut::Start() {
    FinishPendingStop("WaveOutStart");
    if (!(State() & wosOpen)) Open();
    if (!(State() & wosOpen) || (State() & wosPlay)) return;
    {
        std::lock_guard lock(lock_);
        bytes_played_ = 0;
        pause_offset_ = 0;
        last_sample_pos_ = 0;
        wrap_count_ = 0;
        wrap_size_ = 0;
        loop_start_ = 0;
        loops_left_ = loop_count_.load();
        deferred_stop_ = false;
        resetting_ = false;
        ring_dropped_ = false;
        stopping_ = false;
        end_posted_ = false;
        ring_index_ = 0;
        in_driver_ = 0;
        hdrs_in_use_ = 0;
        held_.clear();
        ++generation_;
        ++ring_epoch_;
    }
    ClearMarks(0);
    queue_.remove(MM_WOM_DONE);
    posted_done_ = 0;
    try {
        const bool busy = ShowHourGlass && int64_t{GetBufferSize()} * num_buffers_ > 100000;
        auto cursor = hooks().BusyCursor;
        struct Restore {
            std::function<void(bool)> fn;
            ~Restore() {
                if (fn) fn(false);
            }
        } restore{busy ? cursor : nullptr};
        if (restore.fn) restore.fn(true);

        MMRESULT r = device_->pause();
        if (r) DeviceError("WaveOutPause", r);
        TMMCustomSoundComponent::Started();
        more_buffers_ = true;
        int32_t queued = 0;
        const uint32_t epoch = ring_epoch_.load();
        for (int32_t i = 0; i < num_buffers_ && more_buffers_; ++i) {
            AllocWaveHeader(hdrs_[i]);
            PrepareWaveHeader(hdrs_[i]);
            if (LoadWaveHeader(hdrs_[i]) <= 0) break;
            hdrs_in_use_ = queued + 1;
            QueueWaveHeader(hdrs_[i], epoch);
            ++queued;
        }
        NoteSourceDry();
        hdrs_in_use_ = queued;
        state_ |= wosPlay;
        if (queued == 0) {
            TMMCustomSoundComponent::Stopped();
            Error(device_message("WaveOutStart", LoadResStr(80)));
        }
        if (!(State() & wosPause)) {
            r = device_->restart();
            if (r) DeviceError("WaveOutRestart", r);
        }
        if (OnStart) OnStart(this);
    } catch (...) {
        FireError();
        state_ |= wosPlay;
        Close();
        state_ = wosClose;
        throw;
    }
}

void TMMWaveOut::Pause() {
    if (!(State() & wosOpen)) Open();
    if (!(State() & wosOpen) || (State() & wosPause)) return;
    try {
        if (State() & wosPlay) {
            {
                std::lock_guard lock(lock_);
                MMRESULT r = device_->pause();
                if (r) DeviceError("WaveOutPause", r);
                state_ |= wosPause;
                if (UpstreamSound()) {
                    pause_offset_ += GetSamplePosition();
                    // The ring is dropped here; Restart fills it again.
                    resetting_ = true;
                    ring_dropped_ = true;
                    ++ring_epoch_;
                    held_.clear();
                    r = device_->reset();
                    if (static_cast<int32_t>(r) > 0) DeviceError("WaveOutReset", r);
                    ring_index_ = 0;
                    in_driver_ = 0;
                    // The dropped ring is never heard; the new one is marked afresh.
                    ClearMarks(PlayedFrames(0));
                }
            }
            // No refill may run while paused (the player moves the read
            // position then): let one in progress end and the notices already
            // queued be handled.
            if (callback_mode_ == TMMCBMode::cmThread)
                WaitBusy([this] { return processing_.load() == 0 && queue_.count(MM_WOM_DONE) == 0; },
                         waits_.BusyMs);
        }
        state_ |= wosPause;
        TMMCustomSoundComponent::Paused();
        if (OnPause) OnPause(this);
    } catch (...) {
        FireError();
        Close();
        throw;
    }
}

void TMMWaveOut::Restart() {
    if ((State() & (wosPlay | wosPause)) != (wosPlay | wosPause)) return;
    try {
        // A pause with another sound device upstream reset the device and
        // dropped the ring: without a new one the playback would never go on.
        const bool refill = ring_dropped_;
        if (!refill) resetting_ = false;
        TMMCustomSoundComponent::Restarted();
        int32_t queued = 0;
        if (refill) {
            ring_dropped_ = false;
            // Pause let any refill end; one that is still running keeps the ring.
            if (!WaitBusy([this] { return processing_.load() == 0; }, waits_.BusyMs)) {
                Stop();
                return;
            }
            DropStaleNotices();
            queued = RefillRing();
        }
        const MMRESULT r = device_->restart();
        if (r) DeviceError("WaveOutRestart", r);
        state_ &= static_cast<TMMWaveOutState>(~wosPause);
        if (OnRestart) OnRestart(this);
        if (refill && queued == 0) Stop();
    } catch (...) {
        FireError();
        Close();
        throw;
    }
}

void TMMWaveOut::Stop() {
    if (!(State() & (wosPlay | wosPause))) return;
    try {
        {
            std::lock_guard lock(lock_);
            stopping_ = true;
            resetting_ = true;
            wrap_count_ = 0;
            wrap_size_ = 0;
        }
        const MMRESULT r = device_->reset();
        if (static_cast<int32_t>(r) > 0) DeviceError("WaveOutReset", r);
        DoStopped();
    } catch (...) {
        FireError();
        Close();
        throw;
    }
}

void TMMWaveOut::Reset() {
    if (!(State() & (wosPlay | wosPause)) || resetting_) return;
    try {
        {
            // From here on every buffer still queued belongs to a dropped ring.
            // The mark stays until the new ring is queued.
            std::lock_guard lock(lock_);
            resetting_ = true;
            ++ring_epoch_;
            held_.clear();
        }
        MMRESULT r = device_->pause();
        if (r) DeviceError("WaveOutPause", r);
        // A refill already past its entry test sees the new ring and gives up;
        // it must be over before the ring is reloaded. One that will not end
        // (a load that never returns) leaves the ring to it: the playback
        // stops instead, once that refill is over.
        if (!WaitBusy([this] { return processing_.load() == 0; }, waits_.BusyMs)) {
            Stop();
            return;
        }
        if (callback_mode_ == TMMCBMode::cmThread && thread_) {
            queue_.signal_reset();
            if (!queue_.wait_reset_done(std::chrono::milliseconds(waits_.BusyMs)))
                queue_.acknowledge_reset(MM_WOM_DONE);  // the thread does not answer: drop them here
        } else if (window_) {
            window_->remove_posted(MM_WOM_DONE);
        }
        r = device_->reset();
        if (static_cast<int32_t>(r) > 0) DeviceError("WaveOutReset", r);
        StepWait(waits_.ResetSteps, [this] { return in_driver_.load() <= 0; });
        r = device_->restart();
        if (r) DeviceError("WaveOutRestart", r);
        r = device_->pause();
        if (r) DeviceError("WaveOutPause", r);
        {
            std::lock_guard lock(lock_);
            pause_offset_ = 0;
            last_sample_pos_ = 0;
            wrap_count_ = 0;
            wrap_size_ = 0;
            loop_start_ = 0;
        }
        ClearMarks(0);
        DropStaleNotices();
        TMMCustomSoundComponent::Reseting();
        const int32_t queued = RefillRing();
        if (!(State() & wosPause)) {
            r = device_->restart();
            if (r) DeviceError("WaveOutRestart", r);
        }
        if (queued == 0) Stop();
    } catch (...) {
        FireError();
        Close();
        throw;
    }
}

void TMMWaveOut::DropStaleNotices() {
    {
        std::lock_guard lock(lock_);
        ring_index_ = 0;
        in_driver_ = 0;
    }
    queue_.remove(MM_WOM_DONE);
    if (window_) window_->remove_posted(MM_WOM_DONE);
    posted_done_ = 0;
}

int32_t TMMWaveOut::RefillRing() {
    const uint32_t epoch = ring_epoch_.load();
    more_buffers_ = true;
    int32_t queued = 0;
    for (int32_t i = 0; i < num_buffers_ && more_buffers_; ++i) {
        if (LoadWaveHeader(hdrs_[i]) <= 0) break;
        QueueWaveHeader(hdrs_[i], epoch);
        ++queued;
    }
    NoteSourceDry();
    std::vector<HeldNotice> held;
    {
        // Buffers of the new ring that came back while it was being filled
        // are handled now, in the order they came.
        std::lock_guard lock(lock_);
        hdrs_in_use_ = queued;
        resetting_ = false;
        held.swap(held_);
    }
    for (const HeldNotice& h : held) {
        if (callback_mode_ == TMMCBMode::cmThread)
            queue_.post(
                qp::ThreadMessage{MM_WOM_DONE, handle_.load(), reinterpret_cast<uintptr_t>(h.hdr), h.epoch});
        else if (window_)
            window_->post(MM_WOM_DONE, pack_done(handle_.load(), h.epoch),
                          reinterpret_cast<uintptr_t>(h.hdr));
    }
    return queued;
}

// ---- the ring ----------------------------------------------------------------

void TMMWaveOut::AllocWaveHeader(TMMWaveHdr*& hdr) {
    const auto size = static_cast<uint32_t>(GetBufferSize());
    if (!hdr) {
        void* block = pool_.AllocBuffer(kAllocZeroInit, size + static_cast<uint32_t>(WaveHdrDataOffset));
        if (!block) Error(LoadResStr(64));
        hdr = static_cast<TMMWaveHdr*>(block);
    }
    std::memset(hdr, 0, sizeof(TMMWaveHdr));
    hdr->WaveHdr.lpData = WaveHdrData(hdr);
    hdr->WaveHdr.dwBufferLength = size;
}

void TMMWaveOut::PrepareWaveHeader(TMMWaveHdr* hdr) {
    if (!hdr || !device_) return;
    const MMRESULT r = device_->prepare(&hdr->WaveHdr);
    if (r) DeviceError("WaveOutWrite", r);
}

void TMMWaveOut::UnPrepareWaveHeaders() {
    const int32_t n = hdrs_in_use_;
    for (int32_t i = 0; i < n && i < MaxWaveOutBuffers; ++i) {
        TMMWaveHdr* h = hdrs_[i];
        if (!h) continue;
        int polls = 0;
        while (!(header_flags(h) & WHDR_DONE) && polls < 65000) ++polls;
        if (!(header_flags(h) & WHDR_DONE)) set_header_flags(h, WHDR_DONE);
        if (device_) device_->unprepare(&h->WaveHdr);
    }
}

void TMMWaveOut::FreeWaveHeaders() {
    for (auto& h : hdrs_) {
        if (!h) continue;
        void* p = h;
        pool_.FreeBuffer(p);
        h = nullptr;
    }
}

void TMMWaveOut::BufferLoad(TMMWaveHdr* hdr, bool& MoreBuffers) {
    const auto size = static_cast<uint32_t>(GetBufferSize());
    hdr->WaveHdr.dwBufferLength = size;
    hdr->WaveHdr.dwBytesRecorded = 0;
    const bool looping = looping_;
    hdr->LoopRec.LoopFlag = looping ? -1 : 0;
    if (looping) {
        hdr->LoopRec.LoopCount = loop_count_;
        hdr->LoopRec.LoopsLeft = loops_left_;
        hdr->LoopRec.LoopedMark = 0;
    }
    TMMCustomWaveOutComponent::BufferLoad(hdr, MoreBuffers);
    // A stage may report more than the buffer holds, or a negative count:
    // the device never reads past the block.
    const auto recorded = static_cast<int32_t>(hdr->WaveHdr.dwBytesRecorded);
    const uint32_t clamped = recorded <= 0 ? 0 : std::min(static_cast<uint32_t>(recorded), size);
    hdr->WaveHdr.dwBytesRecorded = clamped;
    hdr->WaveHdr.dwBufferLength = clamped;
    if (looping) loops_left_ = hdr->LoopRec.LoopsLeft;
}

void TMMWaveOut::NoteSourceDry() {
    // The last buffer is queued: the device need not wait for more behind it.
    if (!more_buffers_ && device_) device_->no_more();
}

int32_t TMMWaveOut::LoadWaveHeader(TMMWaveHdr* hdr) {
    bool more = false;
    more_buffers_ = false;
    if (!hdr) return 0;
    if (OnStreamPosition) {
        const int64_t ms = OnStreamPosition();
        std::lock_guard lock(marks_lock_);
        next_mark_ms_ = ms;
    }
    BufferLoad(hdr, more);
    const auto recorded = static_cast<int32_t>(hdr->WaveHdr.dwBytesRecorded);
    if (recorded <= 0) more = false;
    more_buffers_ = more;
    return recorded;
}

void TMMWaveOut::DoBufferFilled(TMMWaveHdr* hdr) {
    if (OnBufferFilled) OnBufferFilled(this, hdr);
}

void TMMWaveOut::QueueWaveHeader(TMMWaveHdr* hdr, uint32_t epoch) {
    DoBufferFilled(hdr);
    if (stopping_) return;
    // The ring this buffer belongs to travels with it through the device.
    hdr->WaveHdr.dwUser = epoch;
    if (FIX_BUFFERS)
        set_header_flags(hdr, (header_flags(hdr) & ~WHDR_DONE) | WHDR_PREPARED);
    else
        PrepareWaveHeader(hdr);
    hdr->SavedBytes = hdr->WaveHdr.dwBytesRecorded;
    AddMark(hdr->SavedBytes);
    // Counted before the write: a buffer that completes at once must not make
    // the ring look empty.
    {
        std::lock_guard lock(lock_);
        ++in_driver_;
    }
    const MMRESULT r = device_->write(&hdr->WaveHdr);
    if (r) {
        --in_driver_;
        DeviceError("WaveOutWrite", r);
    }
    hdr->WaveHdr.dwBytesRecorded = hdr->SavedBytes;
}

void TMMWaveOut::DoBufferReady(TMMWaveHdr* hdr) {
    int32_t idx = ring_index_ + 1;
    if (idx >= hdrs_in_use_) idx = 0;
    ring_index_ = idx;
    hdr->WaveHdr.dwBytesRecorded = hdr->SavedBytes;
    TMMWaveHdr* next = hdrs_[idx];
    hdr->PlayingHdr = next;
    if (next) next->WaveHdr.dwBytesRecorded = next->SavedBytes;
    TMMDSPComponent::BufferReady(hdr);
}

void TMMWaveOut::ProcessWaveHeader(TMMWaveHdr* notice, uint32_t epoch) {
    {
        // The same lock as DoStopped's test: a stop either sees this
        // processing or this processing sees the stop. A notice of an earlier
        // ring (dropped by a Start, Reset or Pause) would put the ring out of
        // step. One that comes while Reset or Restart fills the new ring waits
        // until that refill is over: refills never run on two threads.
        std::lock_guard lock(lock_);
        if (!(State() & wosPlay) || stopping_ || epoch != ring_epoch_.load()) return;
        if (resetting_) {
            held_.push_back({notice, epoch});
            ++posted_done_;
            return;
        }
        ++processing_;
    }
    TMMRefillScope scope([this, epoch] { return RefillDropped(epoch); });
    try {
        TMMWaveHdr* hdr = notice;
        if (FIX_BUFFERS) {
            hdr = hdrs_[ring_index_];
        } else if (device_) {
            device_->unprepare(&notice->WaveHdr);
        }
        if (!hdr) throw EMMWaveOutError(LoadResStr(81));
        {
            std::lock_guard lock(lock_);
            bytes_played_ += hdr->WaveHdr.dwBufferLength;
        }
        try {
            NoteTaken(hdr->SavedBytes);
            DoBufferReady(hdr);
            const uint32_t s = GetSamplePosition();
            uint64_t played = 0;
            {
                std::lock_guard lock(lock_);
                if (s < last_sample_pos_ && last_sample_pos_ - s >= 0xFFFF) {
                    wrap_size_ = (last_sample_pos_ & 0xFFF00000u) | 0xFFFFFu;
                    ++wrap_count_;
                }
                last_sample_pos_ = s;
                played = PlayedFrames(s);
            }
            DropHeardMarks(played);
            if (more_buffers_ && !RefillDropped(epoch)) {
                if (looping_ && hdr->LoopRec.LoopedMark != 0) {
                    {
                        std::lock_guard lock(lock_);
                        loop_start_ = s;
                        hdr->LoopRec.LoopedMark = 0;
                    }
                    TMMCustomSoundComponent::Looped();
                    if (OnLooping) OnLooping(this);
                }
                // A stop, close or reset ends this wait as well.
                for (int i = 0; i < 65000 && !(header_flags(hdr) & WHDR_DONE) && !RefillDropped(epoch); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (!RefillDropped(epoch)) {
                    const int32_t r = LoadWaveHeader(hdr);
                    // A load that gave up because the ring is no longer wanted
                    // is no failure; the buffer just stays out of the device.
                    if (!RefillDropped(epoch)) {
                        if (r <= 0) Error(LoadResStr(81));
                        QueueWaveHeader(hdr, epoch);
                        NoteSourceDry();
                    }
                }
            }
        } catch (...) {
            FireError();
            throw;
        }
    } catch (...) {
        {
            std::lock_guard lock(lock_);
            --processing_;
        }
        throw;
    }
    FinalStep(epoch);
}

bool TMMWaveOut::RefillDropped(uint32_t epoch) const {
    return stopping_ || deferred_stop_ || abandon_ || epoch != ring_epoch_.load();
}

void TMMWaveOut::FinalStep(uint32_t epoch) {
    bool post_end = false;
    bool ran_out = false;
    {
        std::lock_guard lock(lock_);
        // A ring that a Reset or Pause dropped is being refilled by them: its
        // emptiness is not the end of the playback.
        const bool drained =
            in_driver_.load() <= 0 && posted_done_.load() <= 0 && epoch == ring_epoch_.load() && !resetting_;
        if (processing_ == 1 && (deferred_stop_ || drained) && !end_posted_) {
            end_posted_ = true;
            stopping_ = true;
            post_end = true;
            ran_out = !deferred_stop_;
        } else {
            --processing_;
        }
    }
    if (!post_end) return;
    if (ran_out && OnOwnerThread()) {
        // cmWindow: the last buffer was processed on the owner thread. A drain
        // here would hold up every user action for as long as the device
        // still plays, and a Stop could not even run to cut it: the end goes
        // to a helper thread, still counted as processing, as on the callback
        // thread.
        JoinDrain();  // the last playback's helper, past its work by now
        try {
            drain_thread_ = std::thread([this] { DrainThreadExecute(); });
            return;
        } catch (const std::system_error&) {
            // No thread to be had: the end is still heard to its last frame,
            // at the cost of the owner thread waiting for it.
        }
    }
    EndPlayback(ran_out);
}

void TMMWaveOut::EndPlayback(bool ran_out) {
    // Still counted as processing while the device drains and is paused, so
    // a stop on the owner thread cannot close it under us. A playback that ran
    // out is heard to its last frame: the device may still hold it after the
    // last buffer came back (a sound server's buffer). A Stop meanwhile resets
    // the device, which cuts at once and ends the drain.
    bool drain = false;
    {
        // Destruction cuts a drain it finds marked; one that begins after it
        // has looked would not be cut, so none begins.
        std::lock_guard lock(lock_);
        drain = ran_out && !abandon_;
        draining_ = drain;
    }
    const MMRESULT drained = drain ? device_->drain() : MMSYSERR_NOERROR;
    const MMRESULT r = device_->pause();
    uint32_t handle = 0, generation = 0;
    {
        // The stop names this playback: once processing is given up, a Stop
        // and the next cart's Start may run before the post, and a stop
        // carrying their generation would end the next cart.
        std::lock_guard lock(lock_);
        draining_ = false;
        handle = handle_.load();
        generation = generation_.load();
        --processing_;
    }
    if (r) DeviceError("WaveOutPause", r);
    if (drained) DeviceError("WaveOutDrain", drained);
    if (window_) window_->post(MM_WOM_STOP, handle, generation);
}

void TMMWaveOut::DrainThreadExecute() {
    // Reported on the owner thread, with Stop and Close, as the callback
    // thread's failures are.
    try {
        EndPlayback(true);
    } catch (const std::exception& e) {
        PostFailure(e.what());
    } catch (...) {
        PostFailure(LoadResStr(81));
    }
}

void TMMWaveOut::JoinDrain() {
    if (drain_thread_.joinable()) drain_thread_.join();
}

void TMMWaveOut::DoStopped() {
    if (!(State() & (wosPlay | wosPause))) return;
    {
        std::lock_guard lock(lock_);
        if (processing_ > 0) {
            deferred_stop_ = true;
            return;
        }
    }
    state_ &= static_cast<TMMWaveOutState>(~(wosPlay | wosPause));
    StepWait(waits_.DrainSteps, [this] { return in_driver_.load() == 0; });
    TMMCustomSoundComponent::Stopped();
    // Notices of this playback that are still on their way are stale now.
    queue_.remove(MM_WOM_DONE);
    if (window_) window_->remove_posted(MM_WOM_DONE);
    posted_done_ = 0;
    UnPrepareWaveHeaders();
    FreeWaveHeaders();
    hdrs_in_use_ = 0;
    in_driver_ = 0;
    ring_index_ = 0;
    deferred_stop_ = false;
    if (!IsDestroying() && OnStop) OnStop(this);
    if (deferred_close_) Close();
}

}  // namespace mm
