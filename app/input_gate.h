// While an operation with the sensor runs, the program's windows take no input: a click or a key
// that arrives meanwhile is dropped, never queued and replayed once the operation has ended (it
// would start a device command the technician no longer expects). The windows show a busy
// cursor; the log can still be scrolled, and a question the operation itself asks stays usable.
// A repeating operation (the continuous readout, the data logger) names the control that ends
// it: a click on that control is never dropped, it is handed to the operation as a request to
// end once the round under way has returned.
#pragma once

#include <QCursor>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

class QAbstractScrollArea;

namespace kimbx {

// The control that ends a repeating operation, and what a click on it asks for.
struct StopControl {
    QPointer<QWidget> control;
    std::function<void()> stop;
};

class InputGate : public QObject {
public:
    // `windows` lists the program's windows (some may not be built yet); `log` is the log,
    // whose scrolling is let through.
    InputGate(std::function<std::vector<QWidget*>()> windows, QAbstractScrollArea* log);
    ~InputGate() override;

    // The first operation starts: input to the windows is dropped from now on, but for a click
    // (or Space, Return) on `stop.control`, which calls `stop.stop` instead, until the gate
    // opens or the next operation closes it.
    void close(StopControl stop = {});
    // The last operation has ended: input that arrived meanwhile is dropped as the event loop
    // delivers it; then input is let through again.
    void open();
    // Lets input through at once.
    void openNow();
    bool closed() const { return closed_; }

    // Whether an input event for `receiver` is dropped while the gate is closed.
    bool drops(QObject* receiver, const QEvent* event) const;
    // Whether an input event for `receiver` asks the repeating operation to end.
    bool asksToStop(QObject* receiver, const QEvent* event) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<std::vector<QWidget*>()> windows_;
    QPointer<QAbstractScrollArea> log_;
    struct SavedCursor {
        QPointer<QWidget> window;
        QCursor cursor; // the window's own, given back when the gate opens
    };
    std::vector<SavedCursor> cursorSet_;
    StopControl stop_;
    bool closed_ = false;
    unsigned generation_ = 0; // counts the closings, so that a late opening knows it is stale
};

// Clicks, keys, wheel turns, touches and shortcuts: what a user does, not what the program does.
bool IsUserInput(QEvent::Type type);

// Every window of the program, as the gate keeps them: each top-level widget but the questions
// and file dialogs, so that a window added later (the history view, the station) is never left
// out.
std::vector<QWidget*> ProgramWindows();

} // namespace kimbx
