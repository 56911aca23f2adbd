// The application object: an exception that escapes an event handler is shown in a message
// box and the program goes on.
#pragma once

#include "platform/dialogs.h"

#include <QApplication>

namespace kimbx {

class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    void setDialogs(Dialogs* dialogs) { dialogs_ = dialogs; }
    // The toolkit's standard exception display.
    void showException(const QString& what);

private:
    Dialogs* dialogs_ = nullptr;
};

} // namespace kimbx
