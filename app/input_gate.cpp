#include "app/input_gate.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>

namespace kimbx {

bool IsUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonDblClick:
        return true;
    default:
        return false;
    }
}

std::vector<QWidget*> ProgramWindows() {
    std::vector<QWidget*> windows;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (!qobject_cast<QDialog*>(w)) windows.push_back(w);
    return windows;
}

InputGate::InputGate(std::function<std::vector<QWidget*>()> windows, QAbstractScrollArea* log)
    : windows_(std::move(windows)), log_(log) {}

InputGate::~InputGate() {
    if (closed_ && QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

void InputGate::close(StopControl stop) {
    ++generation_; // an opening still pending is called off
    stop_ = std::move(stop);
    if (closed_) return;
    closed_ = true;
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
    for (QWidget* w : windows_())
        if (w) {
            cursorSet_.push_back({w, w->cursor()});
            w->setCursor(Qt::BusyCursor);
        }
}

void InputGate::open() {
    if (!closed_) return;
    // Input that the window system delivered during the operation is still queued: the event
    // loop hands it over (to the filter, which drops it) before it runs the timers posted now,
    // so the gate opens two rounds of the loop later. The operation itself returns at once.
    const unsigned generation = generation_;
    QTimer::singleShot(0, this, [this, generation] {
        QTimer::singleShot(0, this, [this, generation] {
            if (generation == generation_) openNow();
        });
    });
}

void InputGate::openNow() {
    if (!closed_) return;
    closed_ = false;
    stop_ = {};
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
    for (const SavedCursor& saved : cursorSet_)
        if (saved.window) saved.window->setCursor(saved.cursor);
    cursorSet_.clear();
}

bool InputGate::drops(QObject* receiver, const QEvent* event) const {
    if (!IsUserInput(event->type())) return false;
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (!widget) return false; // the window system's window passes it on to a widget
    // A question or file dialog of the operation itself is answered as usual.
    if (qobject_cast<QDialog*>(widget->window())) return false;
    // The log scrolls: its wheel and its scroll bars.
    if (log_) {
        const bool wheel = event->type() == QEvent::Wheel;
        if (wheel && (widget == log_ || widget == log_->viewport())) return false;
        for (QScrollBar* bar : {log_->verticalScrollBar(), log_->horizontalScrollBar()})
            if (bar && (widget == bar || bar->isAncestorOf(widget))) return false;
    }
    const std::vector<QWidget*> windows = windows_();
    for (QWidget* w : windows)
        if (w && (widget == w || w->isAncestorOf(widget))) return true;
    return false;
}

bool InputGate::asksToStop(QObject* receiver, const QEvent* event) const {
    if (!stop_.control || !stop_.stop || !stop_.control->isEnabled()) return false;
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (!widget || (widget != stop_.control && !stop_.control->isAncestorOf(widget))) return false;
    if (event->type() == QEvent::MouseButtonPress)
        return static_cast<const QMouseEvent*>(event)->button() == Qt::LeftButton;
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<const QKeyEvent*>(event)->key();
        return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter ||
               key == Qt::Key_Select;
    }
    return false;
}

bool InputGate::eventFilter(QObject* watched, QEvent* event) {
    if (closed_ && asksToStop(watched, event)) {
        // Heard, not delivered: the button itself would act inside the round under way.
        event->accept();
        const std::function<void()> stop = stop_.stop;
        stop();
        return true;
    }
    if (closed_ && drops(watched, event)) {
        event->accept(); // taken here; nothing is delivered, nothing waits
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace kimbx
