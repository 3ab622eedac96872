/*
 * Keeps the application's message-box and exception handlers under one mutex and routes engine
 * messages and errors to them, writing to stderr when none is set. Each call copies the handler
 * under the lock and runs it after releasing it, so a handler may replace the hooks itself. Errors
 * become text on the calling thread; off the main thread that text is queued to the Qt
 * application's thread.
 */
#include "engine/chain/mmhooks.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <cstdio>
#include <mutex>

#include "engine/chain/mmthread.h"

namespace mm {

namespace {
std::mutex g_hook_mutex;
MessageBoxHandler g_box;
ExceptionHandler g_exception;

std::string text_of(const std::exception_ptr& error) {
    if (!error) return "Unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown exception";
    }
}

void run_exception_handler(TObject* sender, const std::string& text) {
    ExceptionHandler h;
    {
        std::lock_guard lock(g_hook_mutex);
        h = g_exception;
    }
    if (h)
        h(sender, text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}
}  // namespace

void SetMessageBoxHandler(MessageBoxHandler handler) {
    std::lock_guard lock(g_hook_mutex);
    g_box = std::move(handler);
}

void SetExceptionHandler(ExceptionHandler handler) {
    std::lock_guard lock(g_hook_mutex);
    g_exception = std::move(handler);
}

void ShowEngineMessageBox(const std::string& caption, const std::string& text) {
    MessageBoxHandler h;
    {
        std::lock_guard lock(g_hook_mutex);
        h = g_box;
    }
    if (h)
        h(caption, text);
    else
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

void ShowEngineException(TObject* sender, const std::exception_ptr& error) {
    const std::string text = text_of(error);
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no queue to post to, so the handler runs on the
    // calling thread.
    if (IsMainThread() || !app) {
        run_exception_handler(sender, text);
        return;
    }
    // The sender may be gone by the time the main thread gets to it.
    QMetaObject::invokeMethod(
        app, [text] { run_exception_handler(nullptr, text); }, Qt::QueuedConnection);
}

}  // namespace mm
