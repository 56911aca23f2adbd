// The program's start, shared by main and the start-up benchmark: the application object's
// set-up, the services on the chosen platform, and the three windows.
#pragma once

#include "app/application.h"
#include "app/data_logger_window.h"
#include "app/eeprom_editor.h"
#include "app/formmain.h"
#include "runtime/runtime.h"

namespace kimbx {

// "2.50.1": the program's version.
QString ProgramVersion();

// Title "KIMBY", its version and desktop entry, the exception display through dialogs, the
// catalogue (beside the program or installed) and the stored language (English without one)
// from the first line on (the main window selects it again when it is built). The window icon
// follows the first paint.
void SetUpApplication(Application& app, Dialogs& dialogs);

// The runtime's driver and clock, the toolkit's beep, the dialogs and the shell's "open".
Services ProgramServices(Runtime& runtime, Dialogs& dialogs);

// The main window; the EEPROM editor and the data logger are built when first asked for (the
// main window asks when it opens them), hidden.
class Windows {
public:
    explicit Windows(const Services& services);
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;
    ~Windows();

    TForm1 form1;
    TForm2& form2();
    TForm3& form3();

private:
    std::unique_ptr<TForm2> form2_;
    std::unique_ptr<TForm3> form3_;
};

} // namespace kimbx
