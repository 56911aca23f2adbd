/*
 * Steps an integer position between two limits with two auto-repeating arrow buttons and mirrors
 * it as text in an optional associated edit. Every change goes through setPosition, which clamps
 * the value and refreshes the edit; click adds the increment and then emits clicked.
 */
#include "app/updown.h"

#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

UpDown::UpDown(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    up_ = new QToolButton(this);
    down_ = new QToolButton(this);
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {up_, down_}) {
        b->setAutoRepeat(true);
        b->setFixedSize(18, 12);
        layout->addWidget(b);
    }
    connect(up_, &QToolButton::clicked, this, [this] { click(btNext); });
    connect(down_, &QToolButton::clicked, this, [this] { click(btPrev); });
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void UpDown::setMinimum(int v) {
    min_ = v;
    if (max_ < min_) max_ = min_;
    setPosition(position_);
}

void UpDown::setMaximum(int v) {
    max_ = v;
    if (min_ > max_) min_ = max_;
    setPosition(position_);
}

void UpDown::setPosition(int v) {
    position_ = std::clamp(v, min_, max_);
    showPosition();
}

void UpDown::setAssociate(QLineEdit* edit) {
    associate_ = edit;
    showPosition();
}

void UpDown::showPosition() {
    // An unchanged text is not set again (each set lays the text out anew).
    if (!associate_) return;
    const QString text = QString::number(position_);
    if (associate_->text() != text) associate_->setText(text);
}

void UpDown::click(Button button) {
    // The clamp stops the step at a limit. For example, position 99 with increment 5 and maximum
    // 100 gives 100. clicked is emitted even when the position is already at the limit.
    setPosition(button == btNext ? position_ + increment_ : position_ - increment_);
    emit clicked(button);
}
