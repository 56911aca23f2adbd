#include "app/application.h"

#include <QImageReader>
#include <clocale>
#include <exception>

namespace kimbx {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // QApplication takes the desktop's locale for the C library; the program's fixed formats
    // (voltages, the trace's seconds, file formats) always print numbers with a point.
    std::setlocale(LC_NUMERIC, "C");
    imageFormats_ = std::thread([] { QImageReader::supportedImageFormats(); });
}

Application::~Application() {
    imageFormats_.join();
}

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
