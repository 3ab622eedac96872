/*
 * Sends every message to one replaceable service: by default a modal QMessageBox, and for tests a
 * recorder that keeps each request and answers from a queue. showMessage wraps caption, text and
 * icon in a one-button request for whichever service is current.
 */
#include "app/message_service.h"

#include <QMessageBox>

namespace quelmo {
namespace {

class BoxService : public MessageService {
public:
    MsgResult show(QWidget* parent, const MessageRequest& r) override {
        QMessageBox box(parent);
        box.setWindowTitle(r.caption);
        box.setText(r.text);
        switch (r.icon) {
            case MsgIcon::None: box.setIcon(QMessageBox::NoIcon); break;
            case MsgIcon::Information: box.setIcon(QMessageBox::Information); break;
            case MsgIcon::Warning: box.setIcon(QMessageBox::Warning); break;
            case MsgIcon::Error: box.setIcon(QMessageBox::Critical); break;
            case MsgIcon::Question: box.setIcon(QMessageBox::Question); break;
        }
        switch (r.buttons) {
            case MsgButtons::Ok: box.setStandardButtons(QMessageBox::Ok); break;
            case MsgButtons::OkCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
            case MsgButtons::YesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
            case MsgButtons::YesNoCancel:
                box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
                break;
        }
        // exec returns the button pressed; anything but Yes, No or Cancel counts as Ok.
        switch (box.exec()) {
            case QMessageBox::Yes: return MsgResult::Yes;
            case QMessageBox::No: return MsgResult::No;
            case QMessageBox::Cancel: return MsgResult::Cancel;
            default: return MsgResult::Ok;
        }
    }
};

BoxService g_default;
MessageService* g_current = &g_default;

}  // namespace

MessageService& messages() { return *g_current; }

// g_current therefore never becomes null, so messages() dereferences it without a check.
void setMessageService(MessageService* service) { g_current = service ? service : &g_default; }

void showMessage(QWidget* parent, const QString& caption, const QString& text, MsgIcon icon) {
    messages().show(parent, MessageRequest{caption, text, icon, MsgButtons::Ok});
}

MsgResult RecordingMessageService::show(QWidget*, const MessageRequest& request) {
    shown.push_back(request);
    // Answers are used front first: with {No, Cancel} the first question gets No, the second
    // Cancel, and later ones the fallback below.
    if (!answers.empty()) {
        MsgResult r = answers.front();
        answers.erase(answers.begin());
        return r;
    }
    // The fallback is Yes for the Yes/No kinds and Ok for Ok and OkCancel.
    switch (request.buttons) {
        case MsgButtons::YesNo:
        case MsgButtons::YesNoCancel: return MsgResult::Yes;
        default: return MsgResult::Ok;
    }
}

}  // namespace quelmo
