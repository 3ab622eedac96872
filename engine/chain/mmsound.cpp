/*
 * Spreads device life-cycle notices from a sound component along its chain of DSP components.
 * SpreadStart finds where to begin by walking inputs upstream, SpreadDown walks outputs from there
 * and stops at the next sound component, and each notice handler tells the chain before running
 * the base handler on itself. Accessors and device controls of the two abstract classes throw
 * EAbstractError unless a descendant overrides them.
 */
#include "engine/chain/mmsound.h"

#include "engine/chain/mmexcept.h"

namespace mm {

bool IsSoundComponent(const TMMComponent* c) {
    return dynamic_cast<const TMMCustomSoundComponent*>(c) != nullptr;
}

TMMDSPComponent* TMMCustomSoundComponent::SpreadStart(bool mark_upstream) {
    TMMDSPComponent* cur = this;
    // The connect rules refuse loops; the bound only guards a broken chain.
    for (std::size_t guard = DSPListCount() + 1; guard > 0; --guard) {
        // Reaching the head of the chain starts the spread there; meeting another sound component
        // upstream starts it at this component instead, so the components above are not told.
        TMMDSPComponent* up = cur->GetInput();
        if (!up) return cur;
        if (up != this && IsSoundComponent(up)) {
            if (mark_upstream) upstream_sound_ = true;
            return this;
        }
        cur = up;
    }
    return this;
}

void TMMCustomSoundComponent::SpreadDown(TMMDSPComponent* start,
                                         const std::function<void(TMMDSPComponent*)>& tell,
                                         bool tell_device) {
    std::size_t guard = DSPListCount() + 1;
    for (TMMDSPComponent* cur = start; cur && guard > 0; cur = cur->GetOutput(), --guard) {
        // This component is skipped here; its own base handler runs after the spread.
        if (cur == this) continue;
        if (IsSoundComponent(cur)) {
            if (tell_device) tell(cur);
            return;
        }
        tell(cur);
    }
}

void TMMCustomSoundComponent::SpreadPlain(const std::function<void(TMMDSPComponent*)>& tell) {
    SpreadDown(SpreadStart(false), tell, true);
}

void TMMCustomSoundComponent::SpreadEnding(const std::function<void(TMMDSPComponent*)>& tell) {
    std::size_t guard = DSPListCount() + 1;
    // The nearest sound component downstream is told first; SpreadDown then gets tell_device false
    // so it is not told twice.
    for (TMMDSPComponent* cur = GetOutput(); cur && guard > 0; cur = cur->GetOutput(), --guard)
        if (cur != this && IsSoundComponent(cur)) {
            tell(cur);
            break;
        }
    SpreadDown(SpreadStart(false), tell, false);
}

void TMMCustomSoundComponent::Opened() {
    // upstream_sound_ is cleared before each open so it reflects only the chain as found now.
    upstream_sound_ = false;
    TMMDSPComponent* start = SpreadStart(true);
    SpreadDown(
        start,
        [this](TMMDSPComponent* c) {
            // Each reached component takes this device's buffer size before its Opened runs.
            c->SetBufferSize(GetBufferSize());
            c->Opened();
        },
        true);
    TMMDSPComponent::Opened();
}

void TMMCustomSoundComponent::Started() {
    SpreadPlain([](TMMDSPComponent* c) { c->Started(); });
    TMMDSPComponent::Started();
}

void TMMCustomSoundComponent::Paused() {
    SpreadPlain([](TMMDSPComponent* c) { c->Paused(); });
    TMMDSPComponent::Paused();
}

void TMMCustomSoundComponent::Restarted() {
    SpreadPlain([](TMMDSPComponent* c) { c->Restarted(); });
    TMMDSPComponent::Restarted();
}

void TMMCustomSoundComponent::Reseting() {
    SpreadPlain([](TMMDSPComponent* c) { c->Reseting(); });
    TMMDSPComponent::Reseting();
}

void TMMCustomSoundComponent::Looped() {
    SpreadPlain([](TMMDSPComponent* c) { c->Looped(); });
    TMMDSPComponent::Looped();
}

void TMMCustomSoundComponent::Stopped() {
    SpreadEnding([](TMMDSPComponent* c) { c->Stopped(); });
    TMMDSPComponent::Stopped();
}

void TMMCustomSoundComponent::Closed() {
    SpreadEnding([](TMMDSPComponent* c) { c->Closed(); });
    TMMDSPComponent::Closed();
}

// Each accessor here throws EAbstractError; a descendant must override any it uses.
void TMMCustomSoundComponent::SetNumBuffers(int32_t) {
    throw EAbstractError();
}
int32_t TMMCustomSoundComponent::GetNumBuffers() {
    throw EAbstractError();
}
void TMMCustomSoundComponent::SetDeviceID(int32_t) {
    throw EAbstractError();
}
int32_t TMMCustomSoundComponent::GetDeviceID() {
    throw EAbstractError();
}
void TMMCustomSoundComponent::SetProductName(const std::string&) {
    throw EAbstractError();
}
std::string TMMCustomSoundComponent::GetProductName() {
    throw EAbstractError();
}
void TMMCustomSoundComponent::SetCallBackMode(TMMCBMode) {
    throw EAbstractError();
}
TMMCBMode TMMCustomSoundComponent::GetCallBackMode() {
    throw EAbstractError();
}

// The same holds for the wave-out position and transport controls.
int64_t TMMCustomWaveOutComponent::GetPosition() {
    throw EAbstractError();
}
void TMMCustomWaveOutComponent::Open() {
    throw EAbstractError();
}
void TMMCustomWaveOutComponent::Close() {
    throw EAbstractError();
}
void TMMCustomWaveOutComponent::Reset() {
    throw EAbstractError();
}
void TMMCustomWaveOutComponent::Start() {
    throw EAbstractError();
}
void TMMCustomWaveOutComponent::Pause() {
    throw EAbstractError();
}
void TMMCustomWaveOutComponent::Restart() {
    throw EAbstractError();
}
void TMMCustomWaveOutComponent::Stop() {
    throw EAbstractError();
}

}  // namespace mm
