/*
 * Displays the playback texts in a column of plain labels, one per field, each created by add
 * under an object name. Every setter later finds its label with findChild by that name and does
 * nothing when no child has that name. text() reads a label back and gives an empty string for an
 * unknown name. The auto-scroll flag is only stored.
 */
#include "app/display.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quelmo {

PlainLabelDisplay::PlainLabelDisplay(QWidget* parent) : QWidget(parent) {
    // The layout parents itself to this widget; add reaches it through layout().
    new QVBoxLayout(this);
    add("Cart", QStringLiteral("CART"));
    add("HDR_Description", QStringLiteral("Description"));
    add("HDR_Agency", QStringLiteral("Agency"));
    add("BeginDate", {});
    add("EndDate", {});
    add("HDR_Owner", {});
    add("Time", {});
    add("Length", {});
    add("Aux", {});
    add("AudioType", {});
    add("ModeLed", {});
    add("SampRateDisp", {});
}

QLabel* PlainLabelDisplay::add(const char* name, const QString& initial) {
    auto* label = new QLabel(initial, this);
    label->setObjectName(QString::fromLatin1(name));
    layout()->addWidget(label);
    return label;
}

QString PlainLabelDisplay::text(const char* name) const {
    auto* label = findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

// Each generated setter looks up the label by the name given in the constructor; setRunningTime
// writes to the label named "Time".
#define QUELMO_SET(fn, name)                                                      \
    void PlainLabelDisplay::fn(const QString& text) {                             \
        if (auto* l = findChild<QLabel*>(QStringLiteral(name))) l->setText(text); \
    }
QUELMO_SET(setCart, "Cart")
QUELMO_SET(setDescription, "HDR_Description")
QUELMO_SET(setAgency, "HDR_Agency")
QUELMO_SET(setBeginDate, "BeginDate")
QUELMO_SET(setEndDate, "EndDate")
QUELMO_SET(setOwner, "HDR_Owner")
QUELMO_SET(setLength, "Length")
QUELMO_SET(setAux, "Aux")
QUELMO_SET(setAudioType, "AudioType")
QUELMO_SET(setRunningTime, "Time")
#undef QUELMO_SET

void PlainLabelDisplay::setStereo(bool stereo) {
    if (auto* l = findChild<QLabel*>(QStringLiteral("ModeLed")))
        l->setText(stereo ? QStringLiteral("Stereo") : QStringLiteral("Mono"));
}

void PlainLabelDisplay::setSampleRate(int khz) {
    // A rate of 0 blanks the label, as PlaybackDisplay requires.
    if (auto* l = findChild<QLabel*>(QStringLiteral("SampRateDisp")))
        l->setText(khz == 0 ? QString() : QString::number(khz));
}

}  // namespace quelmo
