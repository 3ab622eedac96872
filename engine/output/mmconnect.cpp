/*
 * Links a chain of audio buffers to display controls and drives their refreshes on the
 * user-interface thread. Buffers come in through BufferReady or BufferLoad, possibly on another
 * thread. NewBuffer copies or converts them under data_lock_, restarts the linked groups at
 * position 0 and may wake the pump. One hidden window shared by all registered connectors receives
 * start, process and pump messages. A pump pass lets waiting messages through, serves each pumped
 * connector's due slices, then rests until the next display deadline or the next buffer. Started
 * must come first: it sets conn_started_ and posts the start message that makes the connector
 * running; StopConnector undoes both.
 */
#include "engine/output/mmconnect.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/chain/mmglobalmem.h"
#include "engine/chain/mmhooks.h"
#include "engine/chain/mmmessages.h"
#include "engine/chain/mmtime.h"
#include "engine/output/mmtimer.h"
#include "engine/output/mmtimer_hitimer.h"
#include "engine/pcm/pcmanalysis.h"
#include "platform/app_idle.h"
#include "platform/hidden_window.h"

namespace mm {

namespace {

using quelmo::platform::HiddenWindow;

// Replacement clock set by SetConnectorClock; while it is empty now_us reads TimeGetExactTime. Its
// values are compared with microsecond deadlines.
std::function<uint64_t()> g_clock;
// When set, these hooks replace the multimedia timer for pause ticks.
ConnectorTickHooks g_tick_hooks;

// Returns the hook's handle, or the multimedia timer handle. Null means no timer could be made,
// and UpdatePauseTimer throws on that.
void* set_pause_tick(uint32_t interval, std::function<void()> tick) {
    if (g_tick_hooks.set) return g_tick_hooks.set(interval, std::move(tick));
    return MMTimeSetEvent(
        interval, false, [tick = std::move(tick)](MMTimerHandle, uintptr_t) { tick(); }, 0);
}

// Must use the same source as set_pause_tick, because the handle came from there.
void kill_pause_tick(void* handle) {
    if (g_tick_hooks.kill) return g_tick_hooks.kill(handle);
    MMTimeKillEvent(static_cast<MMTimerHandle>(handle));
}

void show_exception(TMMConnector* c, const std::exception_ptr& error) {
    ShowEngineException(c, error);
}

uint64_t now_us() {
    return g_clock ? g_clock() : TimeGetExactTime();
}

// Also true when no application object exists, so Trigger then calls ProcessData directly instead
// of posting.
bool on_main_thread() {
    auto* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

// Unit-wide state of the connectors: user-interface thread only, except
// g_pump_waits.
struct Entry {
    TMMConnector* c;
    // Taken from Unit::next_serial, which starts at 1, so a connector created later at a reused
    // address gets a different serial.
    uint64_t serial;
};

// Where the pump is between its passes.
enum class PumpRest : uint8_t {
    None,     // no pump
    Posted,   // a 45559 is in the window's queue
    Timed,    // the deadline timer runs
    Waiting,  // until a buffer (or a pause tick) brings something to show
};

// The single unit-wide instance is reached only through unit().
struct Unit {
    std::vector<Entry> list;
    std::unique_ptr<HiddenWindow> window;
    std::unique_ptr<QTimer> deadline;  // the pump's wait for its next display deadline
    // Number of connectors with counted_in_pump_ set. A pass does nothing at zero, and the idle
    // handler is removed at zero.
    int pumped = 0;
    // Largest Speed over the list, or 0 when the list is empty; pump turns it into the number of
    // message-processing calls.
    int32_t largest_speed = 0;
    PumpRest rest = PumpRest::None;
    bool in_pass = false;                      // a pass runs (its message processing may nest)
    bool after_wait = false;                   // the next pass follows a wait: the idle step comes first
    std::unique_ptr<QTimer> retired_deadline;  // went while a pass was running
    // Set only when this unit installed the idle handler, so it never removes a handler installed
    // elsewhere.
    bool idle_installed = false;
    uint64_t next_serial = 1;
};

// Function-local static: built on first use and shared by every connector.
Unit& unit() {
    static Unit u;
    return u;
}

// Set while the pump waits for data: the first buffer (or pause tick) that
// finds it set takes it and posts the pump. Any thread.
std::atomic<bool> g_pump_waits{false};

// Set by SetConnectorMessageProcessing; while it is empty, Qt's processEvents is used.
std::function<void()> g_message_processing;

// A pass lets the waiting messages through first: the application's message
// processing, as often as the largest Speed asks.
void process_messages() {
    if (g_message_processing)
        g_message_processing();
    else
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A display picture: slices of the buffer now playing are gathered and handed
// over at most this far apart when the buffer is longer than that.
constexpr uint64_t kDisplayFrameUs = 1000000 / 60;

// Messages carry the connector and its serial: a message for a connector that
// has gone (or for an earlier one at the same address) is ignored, so no
// connector has to remove the others' messages.
TMMConnector* find_connector(uintptr_t p, uint64_t serial) {
    // Linear search by address and serial together; a stale message finds nothing and is dropped.
    for (const Entry& e : unit().list)
        if (reinterpret_cast<uintptr_t>(e.c) == p && e.serial == serial) return e.c;
    return nullptr;
}

// Called when the list changes, when a Speed changes and when a connector starts.
void recompute_speed(const std::vector<Entry>& list) {
    int32_t m = 0;
    for (const Entry& e : list) m = std::max(m, e.c->GetSpeed());
    unit().largest_speed = m;
}

// Only these connectors are served by pump passes and counted in pumped; timer-triggered or manual
// ones are not.
bool pumped_connector(const TMMConnector* c) {
    return c->GetAutoTrigger() && c->GetTriggerMethod() == TMMTriggerMethod::tmMessage && c->GetEnabled() &&
           c->IsRunning();
}

// Clearing the flag keeps wake_pump from posting a second pump message.
void stop_waiting() {
    Unit& u = unit();
    if (u.deadline) u.deadline->stop();
    g_pump_waits = false;
}

// At most one pump message is queued at a time; a second request while one is posted is dropped.
void post_pump_now() {
    Unit& u = unit();
    if (!u.window || u.rest == PumpRest::Posted) return;
    stop_waiting();
    u.rest = PumpRest::Posted;
    u.window->post(MM_CONNECTOR_PUMP, 0, 0);
}

// Instead of waking every millisecond the pump rests until the earliest
// display deadline of its connectors, or, when every played buffer has been
// shown, until the next buffer comes. It never sleeps on this thread.
void schedule_pump() {
    Unit& u = unit();
    if (!u.window) return;
    u.after_wait = true;
    g_pump_waits = true;  // before looking: a buffer that comes meanwhile posts
    const uint64_t now = now_us();
    bool any = false;
    uint64_t at = 0;
    for (const Entry& e : u.list) {
        uint64_t t = 0;
        // PumpDeadline returns false when no group has a slice left that fits in its buffer.
        if (pumped_connector(e.c) && e.c->PumpDeadline(now, kDisplayFrameUs, t)) {
            at = any ? std::min(at, t) : t;
            any = true;
        }
    }
    // The flag stays set, so the next buffer or pause tick takes it in wake_pump and posts the
    // pump.
    if (!any) {
        u.rest = PumpRest::Waiting;
        return;
    }
    // If a buffer took the flag during the loop, it has already posted the pump, so no timer is
    // needed. Otherwise the flag is cleared here because the timer will wake the pump.
    if (!g_pump_waits.exchange(false)) {
        u.rest = PumpRest::Posted;  // a buffer came and posted the pump
        return;
    }
    // Created once and reused. Its timeout posts only while rest is still Timed, because a posted
    // pump or stop_waiting may have overtaken it.
    if (!u.deadline) {
        u.deadline = std::make_unique<QTimer>();
        u.deadline->setSingleShot(true);
        u.deadline->setTimerType(Qt::PreciseTimer);
        QObject::connect(u.deadline.get(), &QTimer::timeout, [] {
            Unit& v = unit();
            if (v.rest != PumpRest::Timed || !v.window) return;
            v.rest = PumpRest::Posted;
            v.window->post(MM_CONNECTOR_PUMP, 0, 0);
        });
    }
    // Example: a deadline 16 667 µs away gives (16667 + 999) / 1000 = 17 ms; any wait is held
    // between 1 and 1000 ms.
    const uint64_t wait_us = at > now ? at - now : 0;
    u.rest = PumpRest::Timed;
    // At least a millisecond: whatever was due has just been served.
    u.deadline->start(static_cast<int>(std::clamp<uint64_t>((wait_us + 999) / 1000, 1, 1000)));
}

// The idle handler of ENTER_IDLE_MODE: idle processing is never done, so the
// application keeps turning its loop instead of waiting for messages.
struct TIdleHandler {
    static void Idle(bool& Done) { Done = false; }
};

void install_idle_handler() {
    Unit& u = unit();
    // Installs nothing unless ENTER_IDLE_MODE is set, and leaves an idle handler already present
    // in place.
    if (!ENTER_IDLE_MODE || u.idle_installed || quelmo::platform::has_idle_handler()) return;
    quelmo::platform::set_idle_handler(&TIdleHandler::Idle);
    u.idle_installed = true;
}

void update_idle_handler() {
    Unit& u = unit();
    // Removes the handler only after the last pumped connector has left and only if this unit
    // installed it.
    if (u.pumped > 0 || !u.idle_installed) return;
    quelmo::platform::set_idle_handler({});
    u.idle_installed = false;
}

void pump() {
    Unit& u = unit();
    if (u.in_pass) return;  // posted again from inside the running pass: that one schedules
    // The queued pump message is consumed here, so the pump counts as resting nowhere until it is
    // scheduled again.
    u.rest = PumpRest::None;
    stop_waiting();
    // Returning here schedules nothing, so the pump stops until HandleStart posts it again.
    if (u.pumped <= 0 || QCoreApplication::closingDown()) return;
    // Marks the pass for its whole length, early returns included. The retired deadline timer is
    // released only once the pass is over.
    struct Pass {
        Unit& u;
        explicit Pass(Unit& v) : u(v) { u.in_pass = true; }
        ~Pass() {
            u.in_pass = false;
            u.retired_deadline.reset();
        }
    } pass(u);
    // After a wait, one platform message is handled before the message-processing loop.
    if (u.after_wait && ENTER_IDLE_MODE) quelmo::platform::handle_message();
    u.after_wait = false;
    // Higher Speed means fewer calls: largest Speed 5000 gives 1 call and Speed 1 gives 5000; an
    // empty list's 0 clamps to 1 and also gives 5000.
    const int32_t calls = 5001 - std::clamp<int32_t>(u.largest_speed, 1, 5000);
    for (int32_t i = 0; i < calls && u.pumped > 0 && !QCoreApplication::closingDown(); ++i)
        process_messages();
    if (u.pumped <= 0 || QCoreApplication::closingDown()) return;
    // A copy, because OnTrigger handlers may add or remove connectors while the list is walked.
    std::vector<Entry> serve = u.list;
    // Every slice that has come due since the last pass, in order: a
    // synchronised connector gets ProcessData again while it serves.
    for (int round = 0; !serve.empty() && round < 65536; ++round) {
        std::vector<Entry> again;
        for (const Entry& e : serve) {
            // An earlier connector's OnTrigger may have destroyed this one.
            TMMConnector* c = find_connector(reinterpret_cast<uintptr_t>(e.c), e.serial);
            if (!c || !pumped_connector(c)) continue;
            const bool served = c->PumpProcessData();
            // Its own OnTrigger may have destroyed it.
            c = find_connector(reinterpret_cast<uintptr_t>(e.c), e.serial);
            // Only a synchronised connector that served something goes into another round; every
            // other connector gets one call per pass. The rounds are capped at 65536.
            if (served && c && c->GetSynchronize()) again.push_back(e);
        }
        serve = std::move(again);
    }
    // Schedules again only while some connector is still pumped and the application is not
    // closing.
    if (u.pumped > 0 && !QCoreApplication::closingDown() && !u.list.empty()) schedule_pump();
}

// p1 and p2 are the connector address and serial written by TMMConnector::post. An exception is
// shown with its connector, or with null for a pump pass or an unmatched message.
void window_proc(uint32_t msg, uintptr_t p1, uintptr_t p2) {
    TMMConnector* c = nullptr;
    try {
        switch (msg) {
            case MM_CONNECTOR_START:
                if ((c = find_connector(p1, p2))) c->HandleStart();
                break;
            case MM_CONNECTOR_PROCESS:
                if ((c = find_connector(p1, p2))) c->HandleProcess();
                break;
            case MM_CONNECTOR_PUMP:
                pump();
                break;
            default:
                break;
        }
    } catch (...) {
        show_exception(c, std::current_exception());
    }
}

}  // namespace

// These setters replace process-wide hooks that every connector uses; the functions after them
// report unit state for tests.
void SetConnectorClock(std::function<uint64_t()> clock) {
    g_clock = std::move(clock);
}
void SetConnectorMessageProcessing(std::function<void()> fn) {
    g_message_processing = std::move(fn);
}
void SetConnectorTickHooks(ConnectorTickHooks hooks) {
    g_tick_hooks = std::move(hooks);
}
int ConnectorPumpedCount() {
    return unit().pumped;
}
// True while the pump is posted, timed or waiting for data.
bool ConnectorPumpInFlight() {
    return unit().rest != PumpRest::None;
}
// Waiting for data needs both the Waiting rest and the flag still untaken by a buffer.
bool ConnectorPumpWaitsForData() {
    return unit().rest == PumpRest::Waiting && g_pump_waits.load();
}
bool ConnectorIdleHandlerInstalled() {
    return unit().idle_installed;
}
int32_t ConnectorLargestSpeed() {
    return unit().largest_speed;
}
std::size_t ConnectorCount() {
    return unit().list.size();
}

// ---- life -----------------------------------------------------------------

TMMConnector::TMMConnector(TMMComponent* AOwner) : TMMDSPComponent(AOwner) {
    SetAcceptsInput(true);
    SetAcceptsOutput(true);
    // The inner timer ticks on this (the user-interface) thread from creation on.
    timer_ = new TMMHiTimer(this);
    // The timer drives Trigger through TriggerTimer; HandleStart enables it only for the timer
    // trigger method.
    timer_->SetInterval(20);
    timer_->SetOnTimer([this](TObject* Sender) { TriggerTimer(Sender); });
    // A connector at design time stays unregistered; ChangeDesigning registers it on leaving
    // design mode.
    if (!IsDesigning()) register_connector();
}

TMMConnector::~TMMConnector() {
    // A plain delete skips BeforeDestruction: tear down here then.
    Teardown();
}

void TMMConnector::BeforeDestruction() {
    // Teardown runs before the base class's teardown. It runs only once, because it returns early
    // once timer_ is null.
    Teardown();
    TMMDSPComponent::BeforeDestruction();
}

void TMMConnector::Teardown() {
    if (!timer_) return;
    // A played buffer may be on its way through BufferReady on the callback
    // thread: it must be out before the buffers and the lock go.
    EndBufferWork();
    // Stopping first frees the buffers and leaves the pump while the connector is still listed and
    // its window still known.
    StopConnector();
    TMMDSPComponent::Stopped();
    unregister_connector();
    TMMHiTimer* t = timer_;
    // timer_ is cleared before the timer is freed, so a later Teardown, such as the one from the
    // destructor, returns at once.
    timer_ = nullptr;
    t->SetEnabled(false);
    TMMComponent::Free(t);
}

void TMMConnector::register_connector() {
    // Idempotent through listed_; each registration takes a fresh serial.
    if (listed_) return;
    Unit& u = unit();
    serial_ = u.next_serial++;
    // The first registered connector creates the shared window; all later ones post to it.
    if (!u.window) u.window = std::make_unique<HiddenWindow>(&window_proc);
    u.list.push_back({this, serial_});
    window_ = u.window.get();
    listed_ = true;
    recompute_speed(u.list);
}

void TMMConnector::unregister_connector() {
    if (!listed_) return;
    Unit& u = unit();
    // Leaves the pump before leaving the list, so pumped only counts listed connectors.
    leave_pump();
    std::erase_if(u.list, [this](const Entry& e) { return e.c == this; });
    listed_ = false;
    window_ = nullptr;
    if (u.list.empty()) {
        // Its posted messages go with it. This may run inside the window's
        // own handler (a pass, or a start or process message whose handler
        // destroyed the last connector): it is then deleted once that
        // handler has returned. The deadline timer of a running pass goes
        // when the pass ends.
        stop_waiting();
        // The running pass's Pass guard releases this timer when the pass ends, so the timer
        // object outlives its own handler.
        if (u.in_pass) u.retired_deadline = std::move(u.deadline);
        HiddenWindow::retire(std::move(u.window));
        u.deadline.reset();
        u.rest = PumpRest::None;
        u.after_wait = false;
    }
    recompute_speed(u.list);
}

void TMMConnector::ChangeDesigning(bool Value) {
    TMMDSPComponent::ChangeDesigning(Value);
    if (!Value) register_connector();
}

// Does nothing while the connector is unregistered, because window_ is then null.
void TMMConnector::post(uint32_t msg) {
    if (window_) window_->post(msg, reinterpret_cast<uintptr_t>(this), serial_);
}

void TMMConnector::leave_pump() {
    // Idempotent: pairs with the single increment in HandleStart.
    if (!counted_in_pump_) return;
    counted_in_pump_ = false;
    --unit().pumped;
    update_idle_handler();
}

// ---- links and properties -------------------------------------------------

IPcmDisplay* TMMConnector::link(int g, int i) const {
    // Out-of-range group or slot gives null instead of indexing outside links_.
    if (g < 0 || g >= GroupCount || i < 0 || i >= slot_count(g)) return nullptr;
    return links_[g][i];
}

IOscopeDisplay* TMMConnector::GetOscope(int Index) const {
    return Index == 0 || Index == 1 ? oscopes_[Index] : nullptr;
}

ISpectrogramDisplay* TMMConnector::GetSpectrogram(int Index) const {
    return Index == 0 || Index == 1 ? spectrograms_[Index] : nullptr;
}

// SetLink may refuse the display, for example one already in the other slot, so the typed pointer
// is stored only when the link took it.
void TMMConnector::SetOscope(int Index, IOscopeDisplay* Value) {
    SetLink(gOscope, Index, Value);
    if ((Index == 0 || Index == 1) && links_[gOscope][Index] == Value) oscopes_[Index] = Value;
}

void TMMConnector::SetSpectrogram(int Index, ISpectrogramDisplay* Value) {
    SetLink(gSpectrogram, Index, Value);
    if ((Index == 0 || Index == 1) && links_[gSpectrogram][Index] == Value) spectrograms_[Index] = Value;
}

void TMMConnector::SetLink(int g, int i, IPcmDisplay* Value) {
    if (g < 0 || g >= GroupCount || i < 0 || i >= slot_count(g)) return;
    if (Value == links_[g][i]) return;
    // In groups other than spectrum, the same display may not sit in both slots; that request is
    // ignored.
    if (g != gSpectrum && Value && links_[g][1 - i] == Value) return;
    links_[g][i] = Value;
    // A cleared slot drops its typed pointer; for a new display the typed setters store it after
    // this returns.
    if (g == gOscope) oscopes_[i] = Value ? oscopes_[i] : nullptr;
    if (g == gSpectrogram) spectrograms_[i] = Value ? spectrograms_[i] : nullptr;
    bool any = false;
    for (int k = 0; k < slot_count(g); ++k) any = any || links_[g][k];
    // mark_new_data only restarts linked groups, so a group with no display is never served.
    groups_[g].linked = any;
    // Drops the data in flight so no slice is served from positions that belonged to the old set
    // of displays.
    groups_[g].new_data = false;
    // A newly linked display gets the format now in use.
    if (Value) SetWaveParams();
}

void TMMConnector::RemoveDisplay(const IPcmDisplay* Display) {
    // Every slot holding the display is cleared, in every group.
    if (!Display) return;
    for (int g = 0; g < GroupCount; ++g)
        for (int i = 0; i < slot_count(g); ++i)
            if (links_[g][i] == Display) SetLink(g, i, nullptr);
}

void TMMConnector::for_each_link(const std::function<void(IPcmDisplay*)>& fn) const {
    for (int g = 0; g < GroupCount; ++g)
        for (int i = 0; i < slot_count(g); ++i)
            if (links_[g][i]) fn(links_[g][i]);
}

void TMMConnector::ResetDisplays() {
    for_each_link([](IPcmDisplay* d) { d->ResetData(); });
}

void TMMConnector::SetEnabled(bool Value) {
    if (Value == enabled_) return;
    enabled_ = Value;
    // At design time only the flag changes.
    if (IsDesigning()) return;
    if (!Value) {
        // Disabling stops serving and leaves the pump. Enabling again after a start goes back
        // through HandleStart.
        if (running_) {
            running_ = false;
            if (auto_trigger_ && trigger_method_ == TMMTriggerMethod::tmMessage) leave_pump();
        }
        ResetDisplays();
    } else if (conn_started_ && real_time_) {
        if (auto_trigger_ && trigger_method_ == TMMTriggerMethod::tmMessage) install_idle_handler();
        post(MM_CONNECTOR_START);
    }
}

void TMMConnector::SetAutoTrigger(bool Value) {
    if (Value == auto_trigger_) return;
    auto_trigger_ = Value;
    if (IsDesigning()) return;
    if (!Value) {
        if (running_) {
            running_ = false;
            if (trigger_method_ == TMMTriggerMethod::tmMessage) leave_pump();
        }
    } else if (conn_started_ && enabled_ && real_time_) {
        install_idle_handler();
        post(MM_CONNECTOR_START);
    }
}

void TMMConnector::SetTriggerMethod(TMMTriggerMethod Value) {
    if (Value == trigger_method_) return;
    if (trigger_method_ == TMMTriggerMethod::tmMessage) timer_->SetEnabled(false);
    trigger_method_ = Value;
}

void TMMConnector::SetSpeed(int32_t Value) {
    if (Value == speed_) return;
    // Stored clamped to 1..5000; the comparison above uses the unclamped value.
    speed_ = std::clamp<int32_t>(Value, 1, 5000);
    if (!IsDesigning()) recompute_speed(unit().list);
}

void TMMConnector::SetRealTime(bool Value) {
    if (Value == real_time_) return;
    // The format path cannot change while the connector is open.
    if (IsOpen()) throw EMMConnectorError(LoadResStr(60));
    real_time_ = Value;
}

// ---- formats --------------------------------------------------------------

void TMMConnector::SetPWaveFormat(const WAVEFORMATEX* Value) {
    TMMDSPComponent::SetPWaveFormat(Value);
    SetWaveParams();
}

void TMMConnector::SetWaveParams() {
    const WAVEFORMATEX* in = GetPWaveFormat();
    // Before a start the format comes from the input: PCM as it is, or the format the converter
    // suggests when auto_convert_ is set. After a start the format in use is kept.
    if (!in) return;
    WAVEFORMATEX taken{};
    if (conn_started_) {
        taken = pcm_format_;
    } else {
        converting_ = false;
        if (in->wFormatTag == WAVE_FORMAT_PCM) {
            pcm_input_ = true;
            std::memcpy(&taken, in, sizeof taken);
        } else {
            pcm_input_ = false;
            if (auto_convert_) {
                taken = acmSuggestPCMFormat(in);
                if (taken.wFormatTag != 0) converting_ = acmQueryConvert(in, &taken, true);
            }
        }
        // With neither PCM nor a conversion, the displays keep their old format.
        if (!pcm_input_ && !converting_) return;
    }
    // 8-bit PCM is unsigned, so silence is 128; other sizes use 0.
    silence_ = taken.wBitsPerSample == 8 ? 128 : 0;
    for_each_link([&](IPcmDisplay* d) { d->SetPCMWaveFormat(&taken); });
}

// ---- chain notifications --------------------------------------------------

void TMMConnector::Started() {
    TMMDSPComponent::Started();
    const WAVEFORMATEX* in = GetPWaveFormat();
    // Runs once per start; a repeated Started while conn_started_ is set changes nothing.
    if (IsDesigning() || !in || conn_started_) return;
    const int32_t size = GetBufferSize();
    if (size <= 0) return;
    {
        // Held because NewBuffer reads these fields on the thread that brings buffers.
        std::lock_guard lock(data_lock_);
        pcm_data_ = nullptr;
        pcm_size_ = 0;
        valid_bytes_ = 0;
        buffer_size_ = size;
        converting_ = false;
        if (in->wFormatTag == WAVE_FORMAT_PCM) {
            pcm_input_ = true;
            std::memcpy(&pcm_format_, in, sizeof pcm_format_);
            // PCM needs no extra format bytes, so cbSize is reset whatever the input carried.
            pcm_format_.cbSize = 0;
            copy_buffer_ = static_cast<uint8_t*>(GlobalAllocMem(static_cast<size_t>(size)));
            pcm_data_ = copy_buffer_;
            pcm_size_ = size;
        } else {
            pcm_input_ = false;
            if (auto_convert_) {
                const WAVEFORMATEX suggested = acmSuggestPCMFormat(in);
                // The converter owns a first buffer of four times the size,
                // which leaves room for the carried bytes of a partial block;
                // NewBuffer writes at its lpSrcBuffer.
                if (suggested.wFormatTag != 0)
                    converter_ = acmBeginConvert(in, &suggested, nullptr, size, true);
                if (converter_) {
                    converting_ = true;
                    pcm_format_ = suggested;
                    pcm_data_ = converter_->lpDstBuffer;
                    pcm_size_ = converter_->DstBufSize;
                }
            }
        }
        // Every group restarts empty; only NewBuffer or a pause tick marks new data.
        for (GroupState& g : groups_) {
            g.new_data = false;
            g.position = 0;
            g.positions[0] = g.positions[1] = 0;
            g.refresh_count = 0;
        }
        // Without a PCM path or data buffer the connector stays unstarted, and NewBuffer and
        // process_data then do nothing.
        if ((!pcm_input_ && !converting_) || !pcm_data_) return;
        conn_started_ = true;
    }
    recompute_speed(unit().list);
    SetWaveParams();
    // Only real-time connectors get the start message; the others are served from NewBuffer
    // itself.
    if (enabled_ && real_time_) {
        if (auto_trigger_ && trigger_method_ == TMMTriggerMethod::tmMessage) install_idle_handler();
        post(MM_CONNECTOR_START);
    }
}

void TMMConnector::HandleStart() {
    // Runs through the window on the user-interface thread; a start message that arrives after a
    // stop finds conn_started_ cleared.
    if (!conn_started_) return;
    // Clears any count left from process messages that were posted but not handled.
    pending_ = 0;
    running_ = true;
    if (!auto_trigger_) return;
    if (trigger_method_ == TMMTriggerMethod::tmTimer) {
        timer_->SetEnabled(true);
    } else {
        // Counted only once, however many start messages arrive.
        if (!counted_in_pump_) {
            counted_in_pump_ = true;
            ++unit().pumped;
        }
        post_pump_now();
    }
}

void TMMConnector::HandleProcess() {
    // Only a handled message lowers pending_; HandleStart resets pending_ to 0.
    if (enabled_ && running_) {
        ProcessData();
        --pending_;
    }
}

void TMMConnector::StopConnector() {
    // Also reached from Stopped and from Teardown; a second call returns here.
    if (!conn_started_) return;
    {
        std::lock_guard lock(data_lock_);
        conn_started_ = false;  // NewBuffer copies nothing from here on
    }
    if (running_) {
        running_ = false;
        if (auto_trigger_) {
            if (trigger_method_ == TMMTriggerMethod::tmTimer)
                timer_->SetEnabled(false);
            else
                leave_pump();
        }
    }
    // Also for a connector stopped before its start message came: the idle
    // handler must not outlive the last pumped connector.
    update_idle_handler();
    cpaused_ = false;
    // Kills any pause tick, and clears new data in every group.
    UpdatePauseTimer(false);
    {
        std::lock_guard lock(data_lock_);
        if (converter_) acmDoneConvert(converter_);
        GlobalFreeMem(copy_buffer_);
        pcm_data_ = nullptr;
        pcm_size_ = 0;
        valid_bytes_ = 0;
    }
    // When refresh_on_stop_ is set, the displays are reset after the data buffers have been freed.
    if (refresh_on_stop_) ResetDisplays();
}

void TMMConnector::Stopped() {
    StopConnector();
    TMMDSPComponent::Stopped();
}

void TMMConnector::fill_silence() {
    // Overwrites the whole buffer, not just its valid bytes, so whatever is shown next is silence.
    std::lock_guard lock(data_lock_);
    if (pcm_data_ && pcm_size_ > 0) std::memset(pcm_data_, silence_, static_cast<size_t>(pcm_size_));
}

void TMMConnector::Paused() {
    // Fills the buffer with silence once per pause; a real-time connector then gets pause ticks
    // that show it again and again.
    if (conn_started_ && !cpaused_) {
        cpaused_ = true;
        fill_silence();
        if (real_time_) UpdatePauseTimer(true);
    }
    TMMDSPComponent::Paused();
}

void TMMConnector::Restarted() {
    if (cpaused_) {
        cpaused_ = false;
        if (real_time_) UpdatePauseTimer(false);
    }
    TMMDSPComponent::Restarted();
}

void TMMConnector::Reseting() {
    if (conn_started_) fill_silence();
    TMMDSPComponent::Reseting();
}

void TMMConnector::UpdatePauseTimer(bool On) {
    // Cleared even when only stopping the ticks, so no slice from before the change is served.
    for (GroupState& g : groups_) g.new_data = false;
    if (pause_timer_) {
        // Returns only when no pause tick of this connector runs any more.
        kill_pause_tick(pause_timer_);
        pause_timer_ = nullptr;
    }
    if (!On) return;
    // Default 25. For buffers under 8192 bytes it is the buffer length in milliseconds, rounded:
    // 4096 bytes at 176 400 bytes/s gives (4 096 000 + 88 200) / 176 400 = 23.
    uint32_t interval = 25;
    const WAVEFORMATEX* in = GetPWaveFormat();
    if (buffer_size_ < 8192 && in && in->nAvgBytesPerSec > 0)
        interval = static_cast<uint32_t>(
            (static_cast<uint64_t>(buffer_size_) * 1000 + in->nAvgBytesPerSec / 2) / in->nAvgBytesPerSec);
    pause_timer_ = set_pause_tick(interval, [this] { PauseTick(); });
    if (!pause_timer_) throw EOutOfResources("Not enough timers available");
}

void TMMConnector::PauseTick() {
    // A tick that runs after Restarted shows nothing.
    if (!cpaused_) return;
    // Restarts the silent buffer from position 0 as if it had just arrived, so paused displays
    // keep refreshing.
    arrival_ = now_us();
    mark_new_data();
    wake_pump();
}

// On the thread that brought the data, while the connector is started (so
// the window exists).
void TMMConnector::wake_pump() {
    // The exchange lets exactly one of several racing buffers or ticks post the pump; it posts
    // only while the pump is waiting.
    if (running_ && auto_trigger_ && trigger_method_ == TMMTriggerMethod::tmMessage &&
        g_pump_waits.exchange(false))
        post(MM_CONNECTOR_PUMP);
}

void TMMConnector::mark_new_data() {
    // Groups without a display are skipped and keep new_data false.
    for (GroupState& g : groups_) {
        if (!g.linked) continue;
        g.position = 0;
        g.positions[0] = g.positions[1] = 0;
        g.new_data = true;
    }
}

// ---- buffers --------------------------------------------------------------

void TMMConnector::BufferReady(TMMWaveHdr* lpWaveHdr) {
    if (lpWaveHdr) {
        TMMWaveHdr* show = lpWaveHdr;
        // When synchronised, the buffer now playing is shown instead of the one just handed back.
        // This needs a PlayingHdr and a ready buffer that holds bytes.
        if (synchronize_ && lpWaveHdr->PlayingHdr && lpWaveHdr->WaveHdr.dwBytesRecorded > 0)
            show = lpWaveHdr->PlayingHdr;
        NewBuffer(show->WaveHdr.lpData, show->WaveHdr.dwBytesRecorded);
    }
    TMMDSPComponent::BufferReady(lpWaveHdr);
}

void TMMConnector::BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) {
    TMMDSPComponent::BufferLoad(lpWaveHdr, MoreBuffers);
    // The base class loads the data first, so the bytes shown are the ones just loaded.
    if (lpWaveHdr) NewBuffer(lpWaveHdr->WaveHdr.lpData, lpWaveHdr->WaveHdr.dwBytesRecorded);
}

void TMMConnector::NewBuffer(const void* Data, uint32_t Bytes) {
    // These checks run without the lock; conn_started_ is checked again under it.
    if (!enabled_ || cpaused_ || !(pcm_input_ || converting_) || !Data || Bytes == 0) return;
    const uint64_t arrival = now_us();
    {
        std::lock_guard lock(data_lock_);
        // Stopped frees the buffers: a late buffer finds the connector stopped.
        if (!conn_started_) return;
        // Never more than the buffer size given at start, so the copy fits copy_buffer_.
        int32_t valid = static_cast<int32_t>(std::min<uint64_t>(Bytes, static_cast<uint64_t>(buffer_size_)));
        if (converter_) {
            valid = std::min(valid, converter_->SrcBufSize);
            std::memcpy(converter_->lpSrcBuffer, Data, static_cast<size_t>(valid));
            // From here valid counts converted bytes. Zero or less means nothing is ready yet, and
            // the displays keep the previous buffer.
            valid = acmDoConvert(converter_, valid);
            if (valid <= 0) return;
            pcm_data_ = converter_->lpDstBuffer;
        } else if (copy_buffer_) {
            std::memcpy(copy_buffer_, Data, static_cast<size_t>(valid));
        } else {
            return;
        }
        valid_bytes_ = valid;
        arrival_ = arrival;
        mark_new_data();
        wake_pump();
    }
    // A connector that is not real-time and triggers itself is served right here, on the thread
    // that brought the buffer.
    if (!real_time_ && auto_trigger_) ProcessData();
}

int32_t TMMConnector::step_of(int g) const {
    int32_t step = 0;
    // The step is the largest BytesPerRefresh of the group's displays, so every display gets at
    // least the bytes it asked for.
    for (int i = 0; i < slot_count(g); ++i)
        if (links_[g][i]) step = std::max(step, links_[g][i]->BytesPerRefresh());
    // A control that asks for nothing still moves on, one frame at a time.
    return step > 0 ? step : std::max<int32_t>(1, pcm_format_.nBlockAlign);
}

bool TMMConnector::due(int32_t position, uint64_t elapsed) const {
    if (!synchronize_) return true;
    // Byte position over byte rate gives the playback time of the slice. For example, 8820 at 176
    // 400 bytes/s is due 50 000 µs after arrival.
    const uint32_t rate = pcm_format_.nAvgBytesPerSec;
    if (rate == 0) return true;  // no rate to pace by
    const auto due_us = static_cast<uint64_t>(static_cast<long double>(position) * 1000000.0L / rate);
    return elapsed >= due_us;
}

void TMMConnector::ProcessData() {
    process_data();
}

bool TMMConnector::PumpProcessData() {
    // Same work as ProcessData; the pump uses the result to decide whether a synchronised
    // connector gets another round.
    return process_data();
}

bool TMMConnector::process_data() {
    // A connector that is not real-time is served whenever it is started, even though it is never
    // running.
    if (!enabled_ || !(running_ || (!real_time_ && conn_started_))) return false;
    bool served = false;
    {
        std::lock_guard lock(data_lock_);
        if (!conn_started_ || !pcm_data_) return false;
        const uint64_t now = now_us(), arrival = arrival_;
        // Held at zero when the clock reads earlier than the arrival.
        const uint64_t elapsed = now >= arrival ? now - arrival : 0;
        for (int g = 0; g < GroupCount; ++g) {
            GroupState& gs = groups_[g];
            if (!gs.new_data) continue;
            if (g == gOscope || g == gSpectrogram) {
                const int32_t before = gs.refresh_count;
                if (g == gOscope)
                    serve_oscope(elapsed);
                else
                    serve_spectrogram(elapsed);
                // These two groups count as served when they refreshed a display or finished their
                // buffer.
                served = served || !gs.new_data || gs.refresh_count != before;
                continue;
            }
            const int32_t step = step_of(g);
            const int32_t pos = gs.position;
            // At most one slice per group per call; a slice that is not yet due waits for a later
            // call.
            if (!due(pos, elapsed)) continue;
            served = true;
            gs.position = pos + step;
            // The position moves even when the slice does not fit, and the group then ends until
            // new data comes. With 4096 valid bytes and a step of 1024, the slices at 0, 1024,
            // 2048 and 3072 refresh, and position 4096 ends the group.
            if (static_cast<int64_t>(pos) + step > valid_bytes_) {
                gs.new_data = false;
                continue;
            }
            for (int i = 0; i < slot_count(g); ++i)
                if (links_[g][i]) links_[g][i]->RefreshPCMData(pcm_data_ + pos);
            ++gs.refresh_count;
        }
    }
    // OnTrigger is called after the lock is released and even when nothing was served; it may
    // destroy this connector.
    if (OnTrigger) OnTrigger(this);
    return served;
}

bool TMMConnector::next_slice_fits(int g) const {
    const GroupState& gs = groups_[g];
    if (!gs.new_data) return false;
    // Spectrogram displays keep their own positions; the group has a slice left while any one of
    // them fits.
    if (g == gSpectrogram) {
        for (int i = 0; i < 2; ++i)
            if (spectrograms_[i] && static_cast<int64_t>(gs.positions[i]) +
                                            std::max<int32_t>(1, spectrograms_[i]->BytesPerRefresh()) <=
                                        valid_bytes_)
                return true;
        return false;
    }
    return static_cast<int64_t>(gs.position) + step_of(g) <= valid_bytes_;
}

bool TMMConnector::PumpDeadline(uint64_t now, uint64_t frame_us, uint64_t& at) {
    std::lock_guard lock(data_lock_);
    if (!conn_started_ || !pcm_data_) return false;
    bool any = false;
    for (int g = 0; g < GroupCount; ++g) any = any || next_slice_fits(g);
    if (!any) return false;
    const uint32_t rate = pcm_format_.nAvgBytesPerSec;
    // A synchronised connector with a known rate is paced by the arrival time plus each slice's
    // playback time.
    if (!synchronize_ || rate == 0) {
        // Nothing to pace by: a slice per pass, a millisecond apart.
        at = now + 1000;
        return true;
    }
    const uint64_t arrival = arrival_;
    const auto due_at = [&](int64_t position) {
        return arrival + static_cast<uint64_t>(static_cast<long double>(std::max<int64_t>(position, 0)) *
                                               1000000.0L / rate);
    };
    // The next slice of any group, and the last one that fits in the buffer.
    uint64_t next = UINT64_MAX, last = 0;
    for (int g = 0; g < GroupCount; ++g) {
        if (!next_slice_fits(g)) continue;
        const GroupState& gs = groups_[g];
        int32_t position = gs.position;
        if (g == gSpectrogram) {
            position = INT32_MAX;
            for (int i = 0; i < 2; ++i)
                if (spectrograms_[i] && static_cast<int64_t>(gs.positions[i]) +
                                                std::max<int32_t>(1, spectrograms_[i]->BytesPerRefresh()) <=
                                            valid_bytes_)
                    position = std::min<int32_t>(position, gs.positions[i]);
        }
        next = std::min(next, due_at(position));
        last = std::max(last, due_at(static_cast<int64_t>(valid_bytes_) - step_of(g)));
    }
    // Waits for the next due slice, but gathers slices up to one display frame ahead, not past the
    // last slice. For example, with next at +2 ms, last at +40 ms and a frame of 16.7 ms, the
    // result is +16.7 ms; with next at +20 ms it is +20 ms.
    at = std::max(next, std::min(now + frame_us, std::max(last, next)));
    return true;
}

void TMMConnector::serve_oscope(uint64_t elapsed) {
    GroupState& gs = groups_[gOscope];
    const int32_t step = step_of(gOscope);
    int32_t pos = gs.position;
    int32_t d = -1;
    // With a trigger mode set, the slice starts at the next zero crossing of the remaining bytes
    // (1 for an upward flank, 2 otherwise). The search happens before the due check and is skipped
    // while paused.
    if (trigger_mode_ != TMMTriggerMode::tmNone && !cpaused_ && pos < valid_bytes_)
        d = pcmFindZeroCross(&pcm_format_, pcm_data_ + pos, static_cast<uint32_t>(valid_bytes_ - pos), 0,
                             trigger_mode_ == TMMTriggerMode::tmUpFlank ? 1 : 2, trigger_level_);
    if (!due(pos, elapsed)) return;
    if (d > 0) pos += d;
    const int32_t slice = pos;
    const IOscopeDisplay* o = oscopes_[0] ? oscopes_[0] : oscopes_[1];
    int32_t advance = step;
    // A scrolling, accelerated oscilloscope moves on by the amount derived from its FFT length,
    // bit length and mode, used only when it is positive and fits in 32 bits.
    if (o && o->Scroll() && o->Accelerate()) {
        const int64_t a = static_cast<int64_t>(o->FFTLength() / 4) * (o->BitLength() + 1) * (o->Mode() + 1);
        if (a > 0 && a < INT32_MAX) advance = static_cast<int32_t>(a);
    }
    gs.position = pos + advance;
    // Fit is checked with the plain step, even when the position advanced further.
    if (static_cast<int64_t>(slice) + step > valid_bytes_) {
        gs.new_data = false;
        return;
    }
    for (int i = 0; i < 2; ++i)
        if (links_[gOscope][i]) links_[gOscope][i]->RefreshPCMData(pcm_data_ + slice);
    ++gs.refresh_count;
}

void TMMConnector::serve_spectrogram(uint64_t elapsed) {
    GroupState& gs = groups_[gSpectrogram];
    bool any_due = false, any_fits = false;
    bool was_due[2] = {false, false};
    int32_t slice[2] = {0, 0}, step[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        ISpectrogramDisplay* s = spectrograms_[i];
        if (!s) continue;
        step[i] = std::max<int32_t>(1, s->BytesPerRefresh());
        slice[i] = gs.positions[i];
        if (!due(slice[i], elapsed)) continue;
        was_due[i] = any_due = true;
        // An accelerated display moves on by a quarter of its step, at least one byte, so its
        // slices overlap.
        gs.positions[i] = slice[i] + std::max<int32_t>(1, s->Accelerate() ? step[i] / 4 : step[i]);
        if (static_cast<int64_t>(slice[i]) + step[i] <= valid_bytes_) any_fits = true;
    }
    if (!any_due) return;
    // The group ends only when no due display still has a slice that fits; a display that is not
    // due keeps it alive.
    if (!any_fits) {
        gs.new_data = false;
        return;
    }
    for (int i = 0; i < 2; ++i) {
        // Each display that is due and fits is refreshed and counted on its own.
        if (!was_due[i] || static_cast<int64_t>(slice[i]) + step[i] > valid_bytes_) continue;
        spectrograms_[i]->RefreshPCMData(pcm_data_ + slice[i]);
        ++gs.refresh_count;
    }
}

void TMMConnector::Trigger() {
    if (!enabled_ || !(running_ || (!real_time_ && conn_started_))) return;
    // Auto-triggered message connectors are served by the pump, so here they are ignored.
    if (auto_trigger_ && trigger_method_ != TMMTriggerMethod::tmTimer) return;
    // While one process message is still queued, further triggers from other threads are dropped.
    if (pending_ > 0) return;
    // On the user-interface thread the data is processed at once; other threads hand it over
    // through the window.
    if (on_main_thread()) {
        ProcessData();
    } else {
        ++pending_;
        post(MM_CONNECTOR_PROCESS);
    }
}

void TMMConnector::TriggerTimer(TObject*) {
    Trigger();
}

void TMMConnector::GetPeak(int16_t& Left, int16_t& Right) {
    std::lock_guard lock(data_lock_);
    // Peaks are read over the valid bytes only.
    if (conn_started_ && pcm_data_ && (pcm_input_ || converting_)) {
        PCMFINDPEAK(&pcm_format_, pcm_data_, valid_bytes_, Left, Right);
        return;
    }
    // Without data, both channels report the silence byte: 128 for 8-bit PCM, otherwise 0.
    Left = Right = silence_;
}

}  // namespace mm
