/*
 * Builds a fixed-size dialog with a labelled line edit and OK and Cancel buttons, and on each show
 * fills the edit with the text of the preferences dialog's current list item, selected and
 * focused. OK writes the edit's text back into that same item and accepts; Cancel only rejects.
 * The target dialog is the one given to setConfig, else one looked up among the parent's direct
 * children.
 */
#include "app/station_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <algorithm>

#include "app/config_dialog.h"

namespace quelmo {

TStation::TStation(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Station"));
    setWindowTitle(QStringLiteral("Station"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPointSize(8);
    setFont(f);
    setFixedSize(281, 75);

    // The labelled edit is 265 wide, 69 of it the label's; a font that needs
    // more for the label takes it from the edit.
    auto* label = new QLabel(QStringLiteral("Station Name"), this);
    label->setObjectName(QStringLiteral("StationLabelCaption"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Example: a label hint of 80 gives 82, so the edit starts at x 90 and is 183 wide; a hint of
    // 60 keeps 69 and the edit is 196 wide.
    const int labelWidth = std::max(69, label->sizeHint().width() + 2);
    label->setGeometry(8, 8, labelWidth, 28);
    StationLabel = new QLineEdit(this);
    StationLabel->setObjectName(QStringLiteral("StationLabel"));
    StationLabel->setGeometry(8 + labelWidth, 10, 265 - labelWidth, 22);
    label->setBuddy(StationLabel);

    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    BitBtn1->setGeometry(16, 40, 75, 25);
    // OK is the default button, so Enter accepts; Cancel is kept from becoming the default when it
    // takes the focus.
    BitBtn1->setDefault(true);
    BitBtn2 =
        new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), QStringLiteral("Cancel"), this);
    BitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    BitBtn2->setGeometry(176, 40, 75, 25);
    BitBtn2->setAutoDefault(false);
    connect(BitBtn1, &QPushButton::clicked, this, &TStation::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TStation::BitBtn2Click);
}

TConfig* TStation::config() const {
    if (config_) return config_;
    // Only direct children of the parent are searched; without a parent or such a child there is
    // no list to edit, and OK just accepts.
    return parentWidget() ? parentWidget()->findChild<TConfig*>(QString(), Qt::FindDirectChildrenOnly)
                          : nullptr;
}

void TStation::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormShow();
}

void TStation::FormShow() {
    const TConfig* c = config();
    const QListWidgetItem* item = c ? c->dist()->currentItem() : nullptr;
    StationLabel->setText(item ? item->text() : QString());
    StationLabel->selectAll();
    StationLabel->setFocus();
}

void TStation::BitBtn1Click() {
    // No selected station (the list lost its selection): nothing to rename.
    if (TConfig* c = config())
        if (QListWidgetItem* item = c->dist()->currentItem()) item->setText(StationLabel->text());
    accept();
}

void TStation::BitBtn2Click() {
    reject();
}

}  // namespace quelmo
