#include "platform/app_idle.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

namespace quelmo::platform {

namespace {

struct Idle {
    IdleHandler handler;
    QMetaObject::Connection hook;
    QAbstractEventDispatcher* dispatcher = nullptr;
};

Idle& idle() {
    static Idle s;
    return s;
}

QAbstractEventDispatcher* main_dispatcher() {
    auto* app = QCoreApplication::instance();
    return app ? QAbstractEventDispatcher::instance(app->thread()) : nullptr;
}

}  // namespace

void set_idle_handler(IdleHandler handler) {
    Idle& s = idle();
    if (s.hook) QObject::disconnect(s.hook);
    s.hook = {};
    s.handler = std::move(handler);
    if (!s.handler) return;
    s.dispatcher = main_dispatcher();
    if (!s.dispatcher) return;
    // The dispatcher announces every wait; a wake-up asked for here makes
    // that turn of the loop return at once instead of blocking.
    s.hook = QObject::connect(s.dispatcher, &QAbstractEventDispatcher::aboutToBlock, s.dispatcher, [] {
        if (!run_idle_handler() && idle().dispatcher) idle().dispatcher->wakeUp();
    });
}

bool has_idle_handler() {
    return static_cast<bool>(idle().handler);
}

bool run_idle_handler() {
    const IdleHandler h = idle().handler;  // the handler may replace itself
    if (!h) return true;
    bool done = true;
    h(done);
    return done;
}

void handle_message() {
    QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(QThread::currentThread());
    const bool handled = d && d->processEvents(QEventLoop::AllEvents);
    if (!handled) run_idle_handler();
}

}  // namespace quelmo::platform
