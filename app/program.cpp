#include "app/program.h"

#include "platform/i18n.h"

#include <QDesktopServices>

namespace kimbx {

void SetUpApplication(Application& app, Dialogs& dialogs) {
    app.setDialogs(&dialogs);
    // Only the name: a display name set here would be appended to every window title.
    app.setApplicationName("KIMBY");
    BindCatalogue((QCoreApplication::applicationDirPath() + "/locale").toStdString());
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
