// The two places where the engine shows something to the user without owning
// a window: a message box (a caption, a text, one OK button) and the
// application's exception display. The program installs its own handlers at
// start-up; until then both write to standard error. Tests install recorders.
//
// Thread contract: the Show... routines may be called from any thread. The
// exception display runs its handler on the main thread (posted when called
// elsewhere, so a worker never waits for it); the message box runs its handler
// on the calling thread, which is the user-interface thread for every engine
// use. Installing a handler is done once at start-up (or by a test).
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "engine/chain/mmobject.h"

namespace mm {

using MessageBoxHandler = std::function<void(const std::string& caption, const std::string& text)>;
// sender may be null ("no sender"); it is only valid during the call.
using ExceptionHandler = std::function<void(TObject* sender, const std::string& text)>;

void SetMessageBoxHandler(MessageBoxHandler handler);
void SetExceptionHandler(ExceptionHandler handler);

void ShowEngineMessageBox(const std::string& caption, const std::string& text);
// The text of the exception (what() of a std::exception, else "Unknown exception").
void ShowEngineException(TObject* sender, const std::exception_ptr& error);

}  // namespace mm
