// The application's idle handler and its one-message step, on Qt's event loop
// (the old class library's OnIdle and HandleMessage).
//
// Once set, the handler runs each time the user-interface thread's event loop
// is about to wait for events. When it answers that idle processing is not
// done, the loop does not wait but turns again at once (and runs the handler
// again); when it answers done, the loop waits as usual.
//
// User-interface thread only (the thread of the application object).
#pragma once

#include <functional>

namespace quelmo::platform {

using IdleHandler = std::function<void(bool& done)>;

// Installs the handler; an empty one removes it.
void set_idle_handler(IdleHandler handler);
bool has_idle_handler();
// Runs the handler once; true when there is none or it answered done.
bool run_idle_handler();
// Handles the events that are there without waiting for any; when there were
// none, runs the idle step instead.
void handle_message();

}  // namespace quelmo::platform
