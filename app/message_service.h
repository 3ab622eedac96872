// Every message box and question of the player goes through one service, so
// that widget tests can read what would be shown and answer it.
// User-interface thread only.
#pragma once

#include <QString>
#include <functional>
#include <vector>

class QWidget;

namespace quelmo {

enum class MsgIcon { None, Information, Warning, Error, Question };
enum class MsgButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MsgResult { Ok, Cancel, Yes, No };

struct MessageRequest {
    QString caption;
    QString text;
    MsgIcon icon = MsgIcon::None;
    MsgButtons buttons = MsgButtons::Ok;
};

class MessageService {
public:
    virtual ~MessageService() = default;
    virtual MsgResult show(QWidget* parent, const MessageRequest& request) = 0;
};

// The service in use: modal QMessageBox unless a test installed another.
MessageService& messages();
// Installs a service (nullptr restores the default); the caller keeps ownership.
void setMessageService(MessageService* service);

// Shorthand for a box with one OK button.
void showMessage(QWidget* parent, const QString& caption, const QString& text,
                 MsgIcon icon = MsgIcon::None);

// A service for tests: records every request and answers from a queue
// (Ok, or the first button, when the queue is empty).
class RecordingMessageService : public MessageService {
public:
    MsgResult show(QWidget* parent, const MessageRequest& request) override;
    std::vector<MessageRequest> shown;
    std::vector<MsgResult> answers;
};

// Installs a recording service for the life of the object.
class ScopedMessageRecorder {
public:
    ScopedMessageRecorder() { setMessageService(&service); }
    ~ScopedMessageRecorder() { setMessageService(nullptr); }
    RecordingMessageService service;
};

}  // namespace quelmo
