// TMMDSPComponent: a link of a processing chain. At most one Input (upstream)
// and one Output (downstream); audio is pulled (BufferLoad walks up to the
// reader), played buffers are pushed (BufferReady walks down), wave formats run
// downstream, and state notifications are spread by the device component.
//
// Which links a class exposes to the outside is told by ExposesInput() and
// ExposesOutput(); the connect rules and the unlink notices read them. The
// base exposes neither; TMMDSPInterface, the wave output, the converters and
// the wave file reader expose both, the MPEG reader and the audio-file
// component only Output.
//
// Every component is entered in the process-wide DSPList at construction and
// leaves it when destroyed. Destroy components with Free() (a ComponentPtr):
// the teardown unlinks both sides and drops the format with full dispatch; a
// plain delete still unlinks, through this class's own operations only, and no
// partner keeps a pointer to a destroyed link.
//
// Thread contract: linking, formats, buffer sizes and the state notifications
// run on the thread that owns the components (the user-interface thread).
// BufferLoad runs on the thread that starts or resets the device and, for every
// refill, on the thread that processes played buffers; BufferReady on that
// processing thread. The chain takes no lock: a stage that shares state between
// its notifications and its buffer work guards it itself. DSPList is under a
// mutex (changed by construction and destruction only).
//
// Buffer work and destruction: BufferLoad and BufferReady enter a partner
// only through its link, read under a process-wide link lock that also guards
// every change of a link. A component that is being destroyed refuses to be
// entered and waits for the calls already inside it to return (serving the
// main thread's call queue meanwhile), so a refill never runs in a freed
// link; the wait lasts as long as those calls (see RefillCancelled,
// engine/chain/mmrefill.h, for how loads keep it short). A derived class that
// frees state of its own before the base's destructor calls EndBufferWork()
// first.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/chain/mmobject.h"
#include "engine/chain/mmwavehdr.h"
#include "platform/mmsystem.h"

namespace mm {

inline constexpr std::size_t PropStringMax = 20;  // TPropString: port names

class TMMDSPComponent : public TMMNonVisualComponent {
  public:
    explicit TMMDSPComponent(TMMComponent* AOwner = nullptr);
    ~TMMDSPComponent() override;

    virtual void UpdateParams();
    virtual void DeconnectNotification(TMMDSPComponent* C, TMMPort Port, const std::string& PropName);
    virtual void SetInput(TMMDSPComponent* Value);
    virtual TMMDSPComponent* GetInput() const { return input_; }
    virtual void SetOutput(TMMDSPComponent* Value);
    virtual TMMDSPComponent* GetOutput() const { return output_; }
    // The component keeps its own copy of the format (null for null).
    virtual void SetPWaveFormat(const WAVEFORMATEX* Value);
    virtual WAVEFORMATEX* GetPWaveFormat() const { return format_; }
    // The size in use while open, else the requested size.
    virtual int32_t GetBufferSize();
    virtual void SetBufferSize(int32_t Value);
    // A format arriving from upstream; converters derive their own from it.
    virtual void ChangePWaveFormat(const WAVEFORMATEX* Value);

    virtual void Opened();
    virtual void Closed();
    virtual void Started();
    virtual void Paused();
    virtual void Restarted();
    virtual void Stopped();
    virtual void Reseting();
    virtual void Looped();

    virtual void BufferReady(TMMWaveHdr* lpWaveHdr);
    virtual void BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers);

    // Store the link and its port name (cut to 20 characters); nothing else.
    virtual void SetInputPort(TMMDSPComponent* C, const std::string& PortName);
    virtual void SetOutputPort(TMMDSPComponent* C, const std::string& PortName);
    virtual bool CanConnectInput(TMMComponent* C);
    virtual bool CanConnectOutput(TMMComponent* C);

    virtual bool ExposesInput() const { return false; }
    virtual bool ExposesOutput() const { return false; }
    bool ExposesLink(const std::string& PropName) const;

    TMMBufferEvent OnBufferReady;
    TMMBufferLoadEvent OnBufferLoad;
    TMMBufferEvent OnBufferFilled;

    bool IsOpen() const { return open_; }
    bool IsStarted() const { return started_; }
    bool IsPaused() const { return paused_; }
    int32_t RequestedBufferSize() const { return buffer_size_; }
    int32_t BufferSizeInUse() const { return real_buffer_size_; }
    const std::string& InputPortName() const { return input_port_; }
    const std::string& OutputPortName() const { return output_port_; }
    bool AcceptsInput() const { return accepts_input_; }
    bool AcceptsOutput() const { return accepts_output_; }

    // Whether the links would be written when a form is stored.
    bool InputStored = true;
    bool OutputStored = true;

  protected:
    void Loaded() override;
    void Notification(TMMComponent* AComponent, TOperation Operation) override;
    void BeforeDestruction() override;
    // From here on no buffer work enters this component; returns when the
    // calls already inside it (on other threads) have returned.
    void EndBufferWork();
    void SetAcceptsInput(bool v) { accepts_input_ = v; }
    void SetAcceptsOutput(bool v) { accepts_output_ = v; }

  private:
    void Unlink();
    // The partner held in link, entered for one buffer call; null when none
    // or when it is being destroyed. Leave() after the call.
    static TMMDSPComponent* Enter(TMMDSPComponent* const& link);
    void Leave();
    // One buffer call into the partner held in a link, left when it ends.
    struct BufferCall {
        TMMDSPComponent* partner;
        explicit BufferCall(TMMDSPComponent* const& link) : partner(Enter(link)) {}
        ~BufferCall() {
            if (partner) partner->Leave();
        }
        BufferCall(const BufferCall&) = delete;
        BufferCall& operator=(const BufferCall&) = delete;
    };

    TMMDSPComponent* input_ = nullptr;
    TMMDSPComponent* output_ = nullptr;
    WAVEFORMATEX* format_ = nullptr;
    int32_t buffer_size_ = 2048;
    int32_t real_buffer_size_ = 2048;
    bool open_ = false;
    bool started_ = false;
    bool paused_ = false;
    bool accepts_input_ = false;
    bool accepts_output_ = false;
    std::string input_port_;
    std::string output_port_;
    bool unlinked_ = false;
    bool closed_to_buffers_ = false;  // under the link lock
    std::atomic<int> buffer_calls_{0};
};

// Calls DeconnectNotification(C, Port, PropName) on every member of DSPList,
// in list order.
void GlobalDeconnectNotification(TMMDSPComponent* C, TMMPort Port, const std::string& PropName);
// A, taken as a TMMDSPComponent (EInvalidCast when it is not one), CanConnectOutput(B).
bool DSPOutConnectCheck(TObject* A, TMMComponent* B);
// B, taken as a TMMDSPComponent (EInvalidCast when it is not one), CanConnectInput(A).
bool DSPInpConnectCheck(TMMComponent* A, TObject* B);

// The members of DSPList in creation order.
std::vector<TMMDSPComponent*> DSPListSnapshot();
std::size_t DSPListCount();

}  // namespace mm
