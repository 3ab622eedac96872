/*
 * Implements the chain link: a process-wide component list, connect rules, unlink notices sent to
 * every list member, downstream format propagation, buffer-size and state bookkeeping, and the
 * pulled BufferLoad and pushed BufferReady walks. Links change on the owning thread but are read
 * by buffer threads, so every link write and every entry into a partner goes through g_link_mutex,
 * and each component counts the buffer calls inside it. Destruction closes to buffer calls and
 * waits them out, then unlinks, leaves the list and clears partner pointers still aimed at it.
 */
#include "engine/chain/mmdsp.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>
#include <thread>

#include "engine/chain/mmexcept.h"
#include "engine/chain/mmglobalmem.h"
#include "engine/chain/mmroutines.h"
#include "engine/chain/mmthread.h"
#include "engine/files/wave_format.h"

namespace mm {

namespace {
// Guards dsp_list(); the destructor takes it while holding g_link_mutex, and nothing takes them in
// the other order.
std::mutex g_dsp_mutex;
// Guards every link (input_, output_) against the buffer calls that follow them.
std::mutex g_link_mutex;
// The components the calling thread is inside of, for buffer calls.
thread_local std::vector<const TMMDSPComponent*> t_inside;
std::vector<TMMDSPComponent*>& dsp_list() {
    static std::vector<TMMDSPComponent*> list;
    return list;
}

bool in_dsp_list(TMMDSPComponent* c) {
    std::lock_guard lock(g_dsp_mutex);
    const auto& l = dsp_list();
    return std::find(l.begin(), l.end(), c) != l.end();
}

std::string prop_string(const std::string& s) {
    return s.substr(0, PropStringMax);
}

TMMDSPComponent* link_named(const TMMDSPComponent* c, const std::string& name) {
    if (name == "Input") return c->GetInput();
    if (name == "Output") return c->GetOutput();
    return nullptr;
}
}  // namespace

std::vector<TMMDSPComponent*> DSPListSnapshot() {
    std::lock_guard lock(g_dsp_mutex);
    return dsp_list();
}

std::size_t DSPListCount() {
    std::lock_guard lock(g_dsp_mutex);
    return dsp_list().size();
}

TMMDSPComponent::TMMDSPComponent(TMMComponent* AOwner) : TMMNonVisualComponent(AOwner) {
    std::lock_guard lock(g_dsp_mutex);
    dsp_list().push_back(this);
}

TMMDSPComponent::~TMMDSPComponent() {
    EndBufferWork();
    // A plain delete: unlink through this class's own operations.
    if (!unlinked_) Unlink();
    {
        std::lock_guard lock(g_dsp_mutex);
        auto& l = dsp_list();
        l.erase(std::remove(l.begin(), l.end(), this), l.end());
    }
    // No partner may keep a pointer to a destroyed link, whatever it exposes.
    std::lock_guard links(g_link_mutex);
    // Taken after this component left the list, so only others are scanned; the held link lock
    // keeps Enter from reading a link while it is cleared.
    for (TMMDSPComponent* c : DSPListSnapshot()) {
        if (c->input_ == this) {
            c->input_ = nullptr;
            c->input_port_.clear();
        }
        if (c->output_ == this) {
            c->output_ = nullptr;
            c->output_port_.clear();
        }
    }
    GlobalFreeMem(format_);
}

void TMMDSPComponent::Unlink() {
    unlinked_ = true;
    SetInput(nullptr);
    SetOutput(nullptr);
    SetPWaveFormat(nullptr);
}

void TMMDSPComponent::BeforeDestruction() {
    EndBufferWork();
    Unlink();
    TMMNonVisualComponent::BeforeDestruction();
}

bool TMMDSPComponent::ExposesLink(const std::string& PropName) const {
    if (PropName == "Input") return ExposesInput();
    if (PropName == "Output") return ExposesOutput();
    return false;
}

// ---- connect rules --------------------------------------------------------

bool TMMDSPComponent::CanConnectInput(TMMComponent* C) {
    // Rejects itself, non-chain components and those that neither expose nor accept an output;
    // with an output present it asks that output the same, so the check walks downstream. Example:
    // in A→B→C, A.CanConnectInput(C) reaches C.CanConnectInput(C), which is false, so no loop
    // forms.
    if (C == this) return false;
    auto* d = dynamic_cast<TMMDSPComponent*>(C);
    if (!d) return false;
    if (!d->ExposesOutput() && !d->AcceptsOutput()) return false;
    if (!output_) return true;
    return output_->CanConnectInput(C);
}

bool TMMDSPComponent::CanConnectOutput(TMMComponent* C) {
    if (C == this) return false;
    auto* d = dynamic_cast<TMMDSPComponent*>(C);
    if (!d) return false;
    if (!d->ExposesInput() && !d->AcceptsInput()) return false;
    if (!input_) return true;
    return input_->CanConnectOutput(C);
}

void TMMDSPComponent::SetInput(TMMDSPComponent* Value) {
    // Reconnecting the same partner, or one the rules refuse, does nothing; any real change stops
    // a running component first.
    if (Value == input_ || (Value && !CanConnectInput(Value))) return;
    Stopped();
    InputStored = true;
    if (input_) {
        // The old upstream partner hears that this Input is going and drops its output if it
        // points here through "Input"; this side and its format are cleared after.
        GlobalDeconnectNotification(this, TMMPort::poInput, "Input");
        SetInputPort(nullptr, "");
        ChangePWaveFormat(nullptr);
    }
    if (!Value) return;
    // Before Value is taken, whatever holds Value as input through "Output" drops it, then both
    // sides are set and the format is pulled from Value.
    GlobalDeconnectNotification(Value, TMMPort::poOutput, "Output");
    SetInputPort(Value, "Output");
    Value->SetOutputPort(this, "Input");
    UpdateParams();
}

void TMMDSPComponent::SetOutput(TMMDSPComponent* Value) {
    if (Value == output_ || (Value && !CanConnectOutput(Value))) return;
    Stopped();
    OutputStored = true;
    if (output_) {
        GlobalDeconnectNotification(this, TMMPort::poOutput, "Output");
        // output_ is read again because the notices just ran on every list member; the old
        // downstream loses its format before the link is cut.
        if (output_) output_->ChangePWaveFormat(nullptr);
        SetOutputPort(nullptr, "");
    }
    if (!Value) return;
    GlobalDeconnectNotification(Value, TMMPort::poInput, "Input");
    SetOutputPort(Value, "Input");
    Value->SetInputPort(this, "Output");
    UpdateParams();
}

void TMMDSPComponent::SetInputPort(TMMDSPComponent* C, const std::string& PortName) {
    {
        std::lock_guard links(g_link_mutex);
        // Enter reads this pointer under the same lock, so a buffer call sees either the old or
        // the new partner.
        input_ = C;
    }
    input_port_ = prop_string(PortName);
}

void TMMDSPComponent::SetOutputPort(TMMDSPComponent* C, const std::string& PortName) {
    {
        std::lock_guard links(g_link_mutex);
        output_ = C;
    }
    output_port_ = prop_string(PortName);
}

void TMMDSPComponent::DeconnectNotification(TMMDSPComponent* C, TMMPort Port, const std::string& PropName) {
    if (!C) return;
    // poInput means C's Input is going, so the receiver clears its output only if C is that
    // output, reached through PropName, C exposes PropName and C's link of that name points back
    // here. Example: B.SetInput sends (B, poInput, "Input"); old upstream A, output_ B with port
    // "Input", clears while B's input is still A.
    if (Port == TMMPort::poInput) {
        if (C == output_ && output_port_ == PropName && C->ExposesLink(PropName) &&
            link_named(C, PropName) == this)
            SetOutputPort(nullptr, "");
    } else {
        if (C == input_ && input_port_ == PropName && C->ExposesLink(PropName) &&
            link_named(C, PropName) == this)
            SetInputPort(nullptr, "");
    }
}

void TMMDSPComponent::Notification(TMMComponent* AComponent, TOperation Operation) {
    TMMNonVisualComponent::Notification(AComponent, Operation);
    if (Operation != TOperation::opRemove || !AComponent) return;
    if (AComponent == input_)
        SetInput(nullptr);
    else if (AComponent == output_)
        SetOutput(nullptr);
}

// ---- formats --------------------------------------------------------------

void TMMDSPComponent::UpdateParams() {
    // Skipped while loading, reading or destroying; Loaded() pushes the format afterwards.
    if (ComponentState() & (csLoading | csReading | csDestroying)) return;
    if (input_)
        ChangePWaveFormat(input_->GetPWaveFormat());
    else if (output_)
        output_->ChangePWaveFormat(format_);
}

void TMMDSPComponent::SetPWaveFormat(const WAVEFORMATEX* Value) {
    // Compared by pointer: passing format_ itself, as Loaded does, skips the copy but still pushes
    // downstream, and each push runs the output's ChangePWaveFormat, so one change travels the
    // whole chain.
    if (Value != format_) {
        if (started_) Stopped();
        WAVEFORMATEX* copy = wioCopyWaveFormat(Value);
        GlobalFreeMem(format_);
        format_ = copy;
    }
    if (ComponentState() & (csLoading | csReading | csDestroying)) return;
    if (output_) output_->ChangePWaveFormat(format_);
}

void TMMDSPComponent::ChangePWaveFormat(const WAVEFORMATEX* Value) {
    SetPWaveFormat(Value);
}

void TMMDSPComponent::Loaded() {
    TMMNonVisualComponent::Loaded();
    SetPWaveFormat(format_);
}

// ---- buffer size ----------------------------------------------------------

int32_t TMMDSPComponent::GetBufferSize() {
    return open_ ? real_buffer_size_ : buffer_size_;
}

void TMMDSPComponent::SetBufferSize(int32_t Value) {
    if (Value == buffer_size_) return;
    if (started_) Stopped();
    buffer_size_ = Value;
}

// ---- state notifications --------------------------------------------------

void TMMDSPComponent::Opened() {
    if (open_) return;
    // A block alignment of 0 counts as no format: whole blocks cannot be formed.
    if (format_ && format_->nBlockAlign > 0) {
        const int32_t align = format_->nBlockAlign;
        // Rounds down to whole blocks, at least one: size 2048 with align 6 gives 2046; size 4
        // with align 6 gives 6.
        real_buffer_size_ = Max(buffer_size_ - (buffer_size_ % align), align);
    } else {
        real_buffer_size_ = buffer_size_;
    }
    open_ = true;
    started_ = false;
    paused_ = false;
}

void TMMDSPComponent::Closed() {
    open_ = false;
}

void TMMDSPComponent::Started() {
    if (!started_ && open_) started_ = true;
}

void TMMDSPComponent::Paused() {
    paused_ = true;
}
void TMMDSPComponent::Restarted() {
    paused_ = false;
}

void TMMDSPComponent::Stopped() {
    if (started_) {
        started_ = false;
        paused_ = false;
    }
}

void TMMDSPComponent::Reseting() {}
void TMMDSPComponent::Looped() {}

// ---- pull and push --------------------------------------------------------

TMMDSPComponent* TMMDSPComponent::Enter(TMMDSPComponent* const& link) {
    TMMDSPComponent* c;
    {
        std::lock_guard links(g_link_mutex);
        c = link;
        if (!c || c->closed_to_buffers_) return nullptr;
        // Counted under the lock that EndBufferWork uses to set closed_to_buffers_, so every call
        // is either refused or counted before the wait reads the count.
        c->buffer_calls_.fetch_add(1, std::memory_order_relaxed);
    }
    t_inside.push_back(c);
    return c;
}

void TMMDSPComponent::Leave() {
    auto it = std::find(t_inside.rbegin(), t_inside.rend(), this);
    // Removes this component's latest entry on the thread; the release decrement pairs with the
    // acquire loads in EndBufferWork, so the waiter sees the call's work once the count drops.
    if (it != t_inside.rend()) t_inside.erase(std::next(it).base());
    buffer_calls_.fetch_sub(1, std::memory_order_release);
}

void TMMDSPComponent::EndBufferWork() {
    {
        std::lock_guard links(g_link_mutex);
        if (closed_to_buffers_ && buffer_calls_.load(std::memory_order_acquire) == 0) return;
        closed_to_buffers_ = true;
    }
    // Calls on this very thread (a handler that destroys its own link) are
    // further up the stack: they cannot be waited for.
    const auto own = static_cast<int>(std::count(t_inside.begin(), t_inside.end(), this));
    // Example: a handler inside this component's BufferLoad deletes it: t_inside holds it once,
    // the count is 1, own is 1, so no wait happens.
    while (buffer_calls_.load(std::memory_order_acquire) > own) {
        // A call inside may be waiting for the main thread, so a waiting main thread keeps serving
        // its call queue rather than blocking that call.
        if (IsMainThread()) CheckSynchronize();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void TMMDSPComponent::BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) {
    if (OnBufferLoad) OnBufferLoad(this, lpWaveHdr, MoreBuffers);
    // BufferCall holds the partner for the whole call, so its destruction waits; OnBufferLoad runs
    // before upstream fills the buffer, OnBufferFilled after and only when bytes were recorded.
    if (const BufferCall in(input_); in.partner) in.partner->BufferLoad(lpWaveHdr, MoreBuffers);
    if (OnBufferFilled && lpWaveHdr->WaveHdr.dwBytesRecorded != 0) OnBufferFilled(this, lpWaveHdr);
}

void TMMDSPComponent::BufferReady(TMMWaveHdr* lpWaveHdr) {
    if (OnBufferReady) OnBufferReady(this, lpWaveHdr);
    if (const BufferCall out(output_); out.partner) out.partner->BufferReady(lpWaveHdr);
}

// ---- free routines --------------------------------------------------------

void GlobalDeconnectNotification(TMMDSPComponent* C, TMMPort Port, const std::string& PropName) {
    // Iterates a snapshot so notices run without the list lock; each member is checked again
    // because an earlier notice may have destroyed it.
    for (TMMDSPComponent* d : DSPListSnapshot())
        if (in_dsp_list(d)) d->DeconnectNotification(C, Port, PropName);
}

bool DSPOutConnectCheck(TObject* A, TMMComponent* B) {
    auto* a = dynamic_cast<TMMDSPComponent*>(A);
    if (!a) throw EInvalidCast();
    return a->CanConnectOutput(B);
}

bool DSPInpConnectCheck(TMMComponent* A, TObject* B) {
    auto* b = dynamic_cast<TMMDSPComponent*>(B);
    if (!b) throw EInvalidCast();
    return b->CanConnectInput(A);
}

}  // namespace mm
