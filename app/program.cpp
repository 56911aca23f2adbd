#include "app/program.h"

#include "platform/i18n.h"

#include <QDesktopServices>

namespace kimbx {

QString ProgramVersion() {
    return QString::fromStdString(ProgramVersionText());
}

void SetUpApplication(Application& app, Dialogs& dialogs) {
    app.setDialogs(&dialogs);
    // Only the name: a display name set here would be appended to every window title.
    app.setApplicationName("KIMBY");
    app.setApplicationVersion(ProgramVersion());
    app.setDesktopFileName("de.quendel_electronic.kimbx_manager");
    // The window icon follows right after the first paint (TForm1::FinishStart).
    BindCatalogue(CatalogueFolder(QCoreApplication::applicationDirPath().toStdString()));
    UseLanguage("en");
}

Services ProgramServices(Runtime& runtime, Dialogs& dialogs) {
    runtime.sys->setBeepSound([](unsigned) { QApplication::beep(); });
    return Services{*runtime.ftdi, *runtime.sys, dialogs,
                    [](const QUrl& url) { QDesktopServices::openUrl(url); }};
}

Windows::Windows(const Services& services) : form1(services), form2(&form1), form3(&form1) {
    form1.Form2 = &form2;
    form1.Form3 = &form3;
}

} // namespace kimbx
