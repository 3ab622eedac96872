/*
 * A monotonic microsecond clock, a wait that can keep the calling thread's Qt events served, and a
 * splitter of milliseconds into clock parts.
 */
#include "engine/chain/mmtime.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <thread>

#include "engine/chain/mmmath.h"

namespace mm {

uint64_t TimeGetExactTime() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void Delay(uint32_t ms, bool ProcessMessages) {
    using clock = std::chrono::steady_clock;
    // Zero returns at once, without serving any event.
    if (ms == 0) return;
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    const bool can_serve = ProcessMessages && QCoreApplication::instance() != nullptr &&
                           QAbstractEventDispatcher::instance(QThread::currentThread()) != nullptr;
    // With no application object or no dispatcher on this thread there is no loop to run, so it
    // only sleeps to the deadline.
    if (!can_serve) {
        std::this_thread::sleep_until(deadline);
        return;
    }
    for (;;) {
        if (QCoreApplication::closingDown()) return;
        const auto now = clock::now();
        if (now >= deadline) return;
        // Rounded up so a round never ends before the deadline: 2.3 ms left gives a 3 ms timer.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(static_cast<int>(left));
        // exec() returns non-zero when the application's loops are told to exit.
        if (loop.exec() != 0) return;
        // A timer still running means the loop was quit before the timeout.
        if (timer.isActive()) return;  // quit by someone else
    }
}

void TimeDecode(int32_t ms, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec) {
    if (ms <= 0) {
        Hour = Min = Sec = MSec = 0;
        return;
    }
    uint16_t minutes_lo = 0, rest = 0;
    // Minutes of a positive 32-bit value reach 35791: more than 16 bits allow,
    // so split in two steps that each fit.
    const uint32_t minutes = static_cast<uint32_t>(ms) / 60000u;
    rest = static_cast<uint16_t>(static_cast<uint32_t>(ms) % 60000u);
    DivMod32(minutes, 60, Hour, minutes_lo);
    Min = minutes_lo;
    DivMod32(rest, 1000, Sec, MSec);
}

}  // namespace mm
