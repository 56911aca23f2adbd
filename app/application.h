// The application object: an exception that escapes an event handler is shown in a message
// box and the program goes on.
#pragma once

#include "platform/dialogs.h"

#include <QApplication>
#include <thread>

namespace kimbx {

class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    ~Application() override;
    bool notify(QObject* receiver, QEvent* event) override;

    void setDialogs(Dialogs* dialogs) { dialogs_ = dialogs; }
    // The toolkit's standard exception display.
    void showException(const QString& what);

private:
    Dialogs* dialogs_ = nullptr;
    // Qt's image-format plugins, loaded on a second core: the first image read loads all of
    // them, and the first one is the style's group-box frame in the window's first paint.
    std::thread imageFormats_;
};

} // namespace kimbx
