// KIMBX-Manager: setup and service tool for the KIMB(X) sensors.
#include "app/application.h"
#include "app/formmain.h"
#include "app/runtime.h"
#include "eeprom/unit2.h"
#include "logger/unit3.h"
#include "platform/i18n.h"

#include <QDesktopServices>
#include <exception>
#include <memory>

int main(int argc, char** argv) {
    kimbx::Application app(argc, argv);
    kimbx::QtDialogs dialogs;
    app.setDialogs(&dialogs);
    app.setApplicationName("KIMBY");
    app.setApplicationDisplayName("KIMBY");
    kimbx::BindCatalogue((QCoreApplication::applicationDirPath() + "/locale").toStdString());
    kimbx::UseLanguage("en"); // English from the first line on; the main window selects it too

    try {
        kimbx::Runtime runtime;
        runtime.sys->setBeepSound([](unsigned) { QApplication::beep(); });
        kimbx::Services services{*runtime.ftdi, *runtime.sys, dialogs,
                                 [](const QUrl& url) { QDesktopServices::openUrl(url); }};
        TForm1 form1(services);
        TForm2 form2(&form1);
        TForm3 form3(&form1);
        form1.Form2 = &form2;
        form1.Form3 = &form3;
        form1.show();
        return app.exec();
    } catch (const std::exception& e) {
        app.showException(QString::fromLocal8Bit(e.what()));
        return 1;
    }
}
