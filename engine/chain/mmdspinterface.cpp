/*
 * Adds seven notify events to the base state notifications: each override lets the base update its
 * state first and raises the event afterwards. Open, Close, Start and Stop fire only on a real
 * change of state; Pause, Restart and Looped fire on every call.
 */
#include "engine/chain/mmdspinterface.h"

namespace mm {

void TMMDSPInterface::Opened() {
    if (IsOpen()) return;
    TMMDSPComponent::Opened();
    if (OnOpen) OnOpen(this);
}

void TMMDSPInterface::Closed() {
    if (!IsOpen()) return;
    TMMDSPComponent::Closed();
    if (OnClose) OnClose(this);
}

void TMMDSPInterface::Started() {
    if (IsStarted() || !IsOpen()) return;
    TMMDSPComponent::Started();
    if (OnStart) OnStart(this);
}

void TMMDSPInterface::Paused() {
    TMMDSPComponent::Paused();
    if (OnPause) OnPause(this);
}

void TMMDSPInterface::Restarted() {
    TMMDSPComponent::Restarted();
    if (OnRestart) OnRestart(this);
}

void TMMDSPInterface::Stopped() {
    if (!IsStarted()) return;
    TMMDSPComponent::Stopped();
    if (OnStop) OnStop(this);
}

void TMMDSPInterface::Looped() {
    TMMDSPComponent::Looped();
    if (OnLooped) OnLooped(this);
}

}  // namespace mm
