// A hidden window: a QObject that lives on the thread that made it and receives
// posted messages there, through that thread's event loop. Each message number
// has its own event type, so the posted messages of one number can be removed
// before they are handled. Qt Core only.
//
// Thread contract: post() may be called from any thread while the window
// exists (its owner makes sure every poster has stopped before destroying it).
// The handler, remove_posted(), retire() and destruction run on the owner's
// thread. A window is never destroyed from inside its own handler: retire()
// it instead.
#pragma once

#include <QEvent>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>

namespace quelmo::platform {

class HiddenWindow : public QObject {
public:
    using Handler = std::function<void(uint32_t msg, uintptr_t param1, uintptr_t param2)>;

    explicit HiddenWindow(Handler handler);
    ~HiddenWindow() override;

    // Queues a message for the owner's thread.
    void post(uint32_t msg, uintptr_t param1, uintptr_t param2);
    // Drops every posted message of that number not yet handled.
    void remove_posted(uint32_t msg);

    // The event type that carries the message number (registered on first use).
    static QEvent::Type event_type(uint32_t msg);

    // Destroys the window now or, while its handler runs further up this
    // thread's stack, when the event loop is back at the level where it was
    // called (deleteLater). Its messages are no longer handled from here on.
    static void retire(std::unique_ptr<HiddenWindow> window);
    // True while the handler runs (on the owner's thread).
    bool handling() const { return handling_ > 0; }

protected:
    bool event(QEvent* e) override;

private:
    Handler handler_;
    int handling_ = 0;
    bool retired_ = false;
};

}  // namespace quelmo::platform
