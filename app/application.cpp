#include "app/application.h"

#include <exception>

namespace kimbx {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

void Application::showException(const QString& what) {
    if (dialogs_)
        dialogs_->ShowMessage(activeWindow(), what, applicationName(), Dialogs::Icon::Error);
}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        showException(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showException("Unbekannte Ausnahme");
    }
    return false;
}

} // namespace kimbx
