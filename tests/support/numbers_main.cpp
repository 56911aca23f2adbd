// Prints the program's fixed number formats after the application has started, so that a
// test can run it under any desktop locale: numbers <trace-file>.
#include "app/application.h"
#include "params/display.h"
#include "platform/clock.h"
#include "platform/i18n.h"
#include "platform/trace.h"

#include <QLocale>
#include <clocale>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kimbx::Application app(argc, argv);
    kimbx::ReadoutAnswer r{};
    r.dacLin = 600;
    std::printf("%s\n", kimbx::MakeInfoTexts(r, false).info[17].c_str());
    kimbx::VirtualClock clock;
    clock.sleepUntilUs(3340000);
    kimbx::Trace(clock, argv[1]).line("Sleep 50");
    const QString point = QLocale::system().decimalPoint();
    std::printf("%s\n",
                kimbx::TempKompText(64, point.isEmpty() ? '.' : point[0].toLatin1()).c_str());
    // The desktop's own number format, to show that the locale was really in force.
    std::setlocale(LC_NUMERIC, "");
    std::printf("%.2f\n", 5.87);
    return 0;
}
