/*
 * Gives each message number its own registered Qt event type, kept in two maps under one mutex, so
 * that posted events can be removed by number and recognised in event(). post() wraps the message
 * in a MessageEvent queued to the window's thread. event() calls the handler under a depth
 * counter, and retire() checks that counter to choose between deleting at once and deleteLater.
 */
#include "platform/hidden_window.h"

#include <QCoreApplication>
#include <mutex>
#include <unordered_map>

namespace quelmo::platform {

namespace {

class MessageEvent : public QEvent {
public:
    MessageEvent(QEvent::Type type, uint32_t msg, uintptr_t p1, uintptr_t p2)
        : QEvent(type), msg(msg), param1(p1), param2(p2) {}
    const uint32_t msg;
    const uintptr_t param1;
    const uintptr_t param2;
};

std::mutex g_types_mutex;
std::unordered_map<uint32_t, QEvent::Type>& types() {
    static std::unordered_map<uint32_t, QEvent::Type> map;
    return map;
}
std::unordered_map<int, uint32_t>& messages() {
    static std::unordered_map<int, uint32_t> map;
    return map;
}

bool is_message_type(int type) {
    std::lock_guard lock(g_types_mutex);
    return messages().count(type) != 0;
}

}  // namespace

HiddenWindow::HiddenWindow(Handler handler) : handler_(std::move(handler)) {}

HiddenWindow::~HiddenWindow() = default;

// Each number is registered once. The reverse map lets event() tell message events from Qt's own,
// whose types are never in it.
QEvent::Type HiddenWindow::event_type(uint32_t msg) {
    std::lock_guard lock(g_types_mutex);
    auto it = types().find(msg);
    if (it != types().end()) return it->second;
    const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    types().emplace(msg, type);
    messages().emplace(static_cast<int>(type), msg);
    return type;
}

void HiddenWindow::post(uint32_t msg, uintptr_t param1, uintptr_t param2) {
    QCoreApplication::postEvent(this, new MessageEvent(event_type(msg), msg, param1, param2));
}

void HiddenWindow::remove_posted(uint32_t msg) {
    QCoreApplication::removePostedEvents(this, event_type(msg));
}

// The window is marked retired first, so a message already queued is dropped by event() until
// deleteLater destroys the window.
void HiddenWindow::retire(std::unique_ptr<HiddenWindow> window) {
    if (!window) return;
    window->retired_ = true;
    if (window->handling()) {
        window.release()->deleteLater();
        return;
    }
    window.reset();
}

bool HiddenWindow::event(QEvent* e) {
    if (is_message_type(e->type())) {
        // A retired window or an empty handler still consumes the event, so it never reaches
        // QObject::event.
        if (retired_ || !handler_) return true;
        auto* m = static_cast<MessageEvent*>(e);
        // The destructor lowers the depth even when the handler throws, so handling() stays true
        // only while a handler is actually on the stack.
        struct Handling {
            int& depth;
            explicit Handling(int& d) : depth(d) { ++depth; }
            ~Handling() { --depth; }
            Handling(const Handling&) = delete;
            Handling& operator=(const Handling&) = delete;
        } handling(handling_);
        handler_(m->msg, m->param1, m->param2);
        return true;
    }
    return QObject::event(e);
}

}  // namespace quelmo::platform
