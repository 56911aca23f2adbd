#include "app/program.h"

#include "platform/i18n.h"
#include "platform/registry.h"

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
    UseLanguage(StoredLanguage("en")); // the technician's choice, English without one
}

Services ProgramServices(Runtime& runtime, Dialogs& dialogs) {
    runtime.sys->setBeepSound([](unsigned) { QApplication::beep(); });
    Services services{*runtime.ftdi, *runtime.sys, dialogs,
                      [](const QUrl& url) { QDesktopServices::openUrl(url); }};
    services.runtime = &runtime;
    if (runtime.simulated)
        services.resetSimulatedSensor = [&runtime] { return runtime.resetSimulatedSensor(); };
    return services;
}

Windows::Windows(const Services& services) : form1(services) {
    form1.BuildForm2 = [this] { return &form2(); };
    form1.BuildForm3 = [this] { return &form3(); };
}

Windows::~Windows() {
    // The main window outlives the other two and must not reach them once they are gone.
    form1.Form2 = nullptr;
    form1.Form3 = nullptr;
    form3_.reset();
    form2_.reset();
}

TForm2& Windows::form2() {
    if (!form2_) {
        form2_ = std::make_unique<TForm2>(&form1);
        form1.Form2 = form2_.get();
    }
    return *form2_;
}

TForm3& Windows::form3() {
    if (!form3_) {
        form3_ = std::make_unique<TForm3>(&form1);
        form1.Form3 = form3_.get();
    }
    return *form3_;
}

} // namespace kimbx
