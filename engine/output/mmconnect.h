// The connector: played buffers to level meters, paced to the sound.
//
// TMMConnector sits as the Output of a wave output. Every played buffer
// reaches it (BufferReady, on the wave output's callback thread); it keeps a
// copy (converted to PCM through the ACM when the audio is not PCM) and hands
// the copy to its display controls in slices, each slice not before the
// moment its audio plays (Trunc(offset x 1000000 / bytes per second) µs after
// the buffer arrived). While the output is paused the displays are fed
// silence once per buffer time from the shared 25 ms tick.
//
// Pacing runs on the user-interface thread from a self-posting message of the
// connectors' hidden window (the pump: 45559; one pump for all connectors,
// never two), from the connector's inner 20 ms timer (tmTimer, a TMMHiTimer),
// or from Trigger. A pump pass lets the waiting messages through (5001 - the
// largest Speed times), then serves every slice that has come due, in order;
// then the pump rests until its next display deadline (the last slice of the
// buffer now playing, at most a display frame away) or, when everything has
// been shown, until the next buffer or pause tick posts it. So it wakes about
// twice per buffer rather than every millisecond, and never sleeps.
//
// Thread contract:
//  - construction, destruction, properties, links, the chain notifications,
//    ProcessData and the window messages: the user-interface thread;
//  - NewBuffer (BufferReady / BufferLoad): any one thread at a time, usually
//    the wave output's callback thread;
//  - the pause tick: the shared tick's thread.
//  data_lock_ (lives as long as the object) guards the copy buffer, the
//  converter, the PCM data pointer and size, the valid bytes and the started
//  flag as NewBuffer sees it. Flags read across threads, the group flags and
//  positions and the arrival time are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/chain/mmdsp.h"
#include "engine/chain/mmexcept.h"
#include "engine/convert/mmacmsup.h"
#include "engine/output/mmconnect_display.h"

namespace quelmo::platform {
class HiddenWindow;
}

namespace mm {

class EMMConnectorError : public Exception {
  public:
    using Exception::Exception;
};

enum class TMMTriggerMethod : uint8_t { tmMessage, tmTimer };
enum class TMMTriggerMode : uint8_t { tmNone, tmUpFlank, tmDownFlank };

// Messages of the connectors' window.
inline constexpr uint32_t MM_CONNECTOR_START = 45557;
inline constexpr uint32_t MM_CONNECTOR_PROCESS = 45558;
inline constexpr uint32_t MM_CONNECTOR_PUMP = 45559;

// Unit-wide setting: True installs an idle handler that keeps the
// application's loop turning while a connector is pumped, and has the pump
// handle one message (or idle) after each wait.
inline bool ENTER_IDLE_MODE = false;

class TMMHiTimer;

class TMMConnector : public TMMDSPComponent {
  public:
    enum Group { gLevel, gMeter, gOscope, gLight, gSpectrum, gSpectrogram, GroupCount };

    explicit TMMConnector(TMMComponent* AOwner = nullptr);
    ~TMMConnector() override;

    virtual void NewBuffer(const void* Data, uint32_t Bytes);
    virtual void Trigger();
    void ProcessData();
    // The pump's pass: ProcessData, and whether any group served a slice or
    // used up its buffer.
    bool PumpProcessData();
    // The pump's next wake-up for this connector, in the connector's clock:
    // false when everything played so far has been shown.
    bool PumpDeadline(uint64_t now, uint64_t frame_us, uint64_t& at);
    void GetPeak(int16_t& Left, int16_t& Right);

    bool GetEnabled() const { return enabled_; }
    void SetEnabled(bool Value);
    bool GetAutoConvert() const { return auto_convert_; }
    void SetAutoConvert(bool Value) { auto_convert_ = Value; }
    bool GetAutoTrigger() const { return auto_trigger_; }
    void SetAutoTrigger(bool Value);
    bool GetSynchronize() const { return synchronize_; }
    void SetSynchronize(bool Value) { synchronize_ = Value; }
    int32_t GetSpeed() const { return speed_; }
    void SetSpeed(int32_t Value);
    TMMTriggerMethod GetTriggerMethod() const { return trigger_method_; }
    void SetTriggerMethod(TMMTriggerMethod Value);
    TMMTriggerMode GetTriggerMode() const { return trigger_mode_; }
    void SetTriggerMode(TMMTriggerMode Value) { trigger_mode_ = Value; }
    int32_t GetTriggerLevel() const { return trigger_level_; }
    void SetTriggerLevel(int32_t Value) { trigger_level_ = Value; }
    bool GetRefreshOnStop() const { return refresh_on_stop_; }
    void SetRefreshOnStop(bool Value) { refresh_on_stop_ = Value; }
    bool GetRealTime() const { return real_time_; }
    // Refused while the chain has the connector open.
    void SetRealTime(bool Value);
    bool GetEnterIdle() const { return ENTER_IDLE_MODE; }
    void SetEnterIdle(bool Value) { ENTER_IDLE_MODE = Value; }

    // Display links; Index 0 or 1 (the spectra 0 to 3).
    IPcmDisplay* GetLevel(int Index) const { return link(gLevel, Index); }
    void SetLevel(int Index, IPcmDisplay* Value) { SetLink(gLevel, Index, Value); }
    IPcmDisplay* GetMeter(int Index) const { return link(gMeter, Index); }
    void SetMeter(int Index, IPcmDisplay* Value) { SetLink(gMeter, Index, Value); }
    IOscopeDisplay* GetOscope(int Index) const;
    void SetOscope(int Index, IOscopeDisplay* Value);
    IPcmDisplay* GetLight(int Index) const { return link(gLight, Index); }
    void SetLight(int Index, IPcmDisplay* Value) { SetLink(gLight, Index, Value); }
    IPcmDisplay* GetSpectrum(int Index) const { return link(gSpectrum, Index); }
    void SetSpectrum(int Index, IPcmDisplay* Value) { SetLink(gSpectrum, Index, Value); }
    ISpectrogramDisplay* GetSpectrogram(int Index) const;
    void SetSpectrogram(int Index, ISpectrogramDisplay* Value);
    // A display that goes away: every link to it is cleared.
    void RemoveDisplay(const IPcmDisplay* Display);

    TNotifyEvent OnTrigger;

    // State, for the window and the tests.
    bool IsConnectorStarted() const { return conn_started_; }
    bool IsRunning() const { return running_; }
    bool IsConverting() const { return converting_; }
    bool IsPCMInput() const { return pcm_input_; }
    bool IsConnectorPaused() const { return cpaused_; }
    // The PCM format the displays get (valid while started).
    const WAVEFORMATEX* PCMFormat() const { return &pcm_format_; }
    int32_t RefreshCount(Group g) const { return groups_[g].refresh_count.load(); }
    bool PauseTimerRunning() const { return pause_timer_ != nullptr; }
    TMMHiTimer* InnerTimer() const { return timer_; }

    void ChangeDesigning(bool Value) override;
    void SetPWaveFormat(const WAVEFORMATEX* Value) override;
    void Started() override;
    void Paused() override;
    void Restarted() override;
    void Stopped() override;
    void Reseting() override;
    void BufferReady(TMMWaveHdr* lpWaveHdr) override;
    void BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) override;

    bool ExposesInput() const override { return true; }
    bool ExposesOutput() const override { return true; }

    // Window message handling (user-interface thread).
    void HandleStart();
    void HandleProcess();

  protected:
    void BeforeDestruction() override;

  private:
    struct GroupState {
        std::atomic<bool> new_data{false};
        std::atomic<int32_t> position{0};
        std::atomic<int32_t> positions[2] = {0, 0};  // spectrogram: one per control
        std::atomic<int32_t> refresh_count{0};
        std::atomic<bool> linked{false};
    };

    IPcmDisplay* link(int g, int i) const;
    void SetLink(int g, int i, IPcmDisplay* Value);
    int slot_count(int g) const { return g == gSpectrum ? 4 : 2; }
    int32_t step_of(int g) const;
    void mark_new_data();
    void fill_silence();
    void SetWaveParams();
    void UpdatePauseTimer(bool On);
    void PauseTick();
    void wake_pump();
    bool process_data();
    bool next_slice_fits(int g) const;
    void TriggerTimer(TObject* Sender);
    void StopConnector();
    void Teardown();
    void ResetDisplays();
    void post(uint32_t msg);
    void leave_pump();
    bool due(int32_t position, uint64_t elapsed) const;
    void serve_oscope(uint64_t elapsed);
    void serve_spectrogram(uint64_t elapsed);
    void for_each_link(const std::function<void(IPcmDisplay*)>& fn) const;
    void register_connector();
    void unregister_connector();

    // Properties.
    std::atomic<bool> enabled_{true};
    bool auto_convert_ = true;
    std::atomic<bool> auto_trigger_{true};
    std::atomic<bool> synchronize_{true};
    int32_t speed_ = 5000;
    std::atomic<TMMTriggerMethod> trigger_method_{TMMTriggerMethod::tmMessage};
    TMMTriggerMode trigger_mode_ = TMMTriggerMode::tmNone;
    int32_t trigger_level_ = 0;
    bool refresh_on_stop_ = true;
    std::atomic<bool> real_time_{true};

    std::array<std::array<IPcmDisplay*, 4>, GroupCount> links_{};
    std::array<IOscopeDisplay*, 2> oscopes_{};
    std::array<ISpectrogramDisplay*, 2> spectrograms_{};
    std::array<GroupState, GroupCount> groups_;

    std::mutex data_lock_;
    std::atomic<bool> conn_started_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> cpaused_{false};
    std::atomic<bool> pcm_input_{false};
    std::atomic<bool> converting_{false};
    bool counted_in_pump_ = false;  // this connector is in the pumped count
    TACMConvert* converter_ = nullptr;
    WAVEFORMATEX pcm_format_{};
    uint8_t* copy_buffer_ = nullptr;
    int32_t buffer_size_ = 0;
    uint8_t* pcm_data_ = nullptr;
    int32_t pcm_size_ = 0;
    int32_t valid_bytes_ = 0;
    std::atomic<uint8_t> silence_{0};
    std::atomic<uint64_t> arrival_{0};
    std::atomic<int32_t> pending_{0};
    void* pause_timer_ = nullptr;  // an event of the shared tick
    TMMHiTimer* timer_ = nullptr;  // the inner 20 ms timer (owned)
    uint64_t serial_ = 0;
    quelmo::platform::HiddenWindow* window_ = nullptr;  // the unit's window while listed
    bool listed_ = false;
};

// The clock the connector paces by (microseconds); null restores
// TimeGetExactTime. For tests; set while no connector runs.
void SetConnectorClock(std::function<uint64_t()> clock);

// What a pump pass calls as the application's message processing (null:
// QCoreApplication::processEvents). For tests; set while no connector runs.
void SetConnectorMessageProcessing(std::function<void()> fn);

// Where the pause timer's ticks come from: by default an event of the shared
// 25 ms tick. set returns a handle (null: no timer available); kill returns
// only when no tick of that handle runs any more. Empty hooks restore the
// default. For tests; set while no connector runs.
struct ConnectorTickHooks {
    std::function<void*(uint32_t interval_ms, std::function<void()> tick)> set;
    std::function<void(void* handle)> kill;
};
void SetConnectorTickHooks(ConnectorTickHooks hooks);

// Unit-wide state, for tests (user-interface thread).
int ConnectorPumpedCount();
bool ConnectorPumpInFlight();
// The pump rests until a buffer or a pause tick brings something to show.
bool ConnectorPumpWaitsForData();
bool ConnectorIdleHandlerInstalled();
int32_t ConnectorLargestSpeed();
std::size_t ConnectorCount();

}  // namespace mm
