// The station screen's answer while a lot runs: the window for the plan on the simulated station
// the environment gives (KIMBX_ADAPTER=sim, KIMBX_SIM_ADAPTERS, KIMBX_SIM_FIRMWARE), on the real
// clock, offscreen. A 5 ms timer of the window's event loop notes when it runs; the longest gap
// between two of its runs is the longest round of the event loop, the longest a click or a key
// would wait. Prints the lot's wall time, the rounds, the longest gap and the 99.9th percentile.
//
//   station_window_bench PLAN.ini HISTORY
#include "app/application.h"
#include "app/qt_dialogs.h"
#include "app/station_window.h"
#include "platform/i18n.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: station_window_bench PLAN.ini HISTORY\n");
        return 2;
    }
    kimbx::Application app(argc, argv);
    kimbx::BindCatalogue((QCoreApplication::applicationDirPath() + "/locale").toStdString());
    kimbx::UseLanguage("en");
    kimbx::QtDialogs dialogs;
    kimbx::Runtime runtime;
    const StationServices services{runtime, dialogs, {}, argv[2]};
    std::string refused;
    const std::unique_ptr<StationWindow> window = StationWindow::Open(services, argv[1], refused);
    if (!window) {
        std::fprintf(stderr, "station_window_bench: %s\n", refused.c_str());
        return 1;
    }
    window->show();
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();

    std::vector<double> gaps;
    QElapsedTimer clock;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(5);
    qint64 last = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back(static_cast<double>(now - last) / 1e6);
        last = now;
    });
    clock.start();
    tick.start();
    window->bbStartClick();
    while (window->Running()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double wall = static_cast<double>(clock.elapsed()) / 1000.0;
    tick.stop();

    int pass = 0;
    for (const StationTile* t : window->Tiles()) pass += t->state == StationTile::State::Pass;
    std::sort(gaps.begin(), gaps.end());
    const double longest = gaps.empty() ? 0 : gaps.back();
    const double p999 = gaps.empty() ? 0 : gaps[gaps.size() * 999 / 1000];
    std::printf("units %zu, PASS %d, lot wall %.1f s, rounds %zu\n", window->Tiles().size(), pass,
                wall, gaps.size());
    std::printf("longest gap between the 5 ms timer's runs: %.1f ms (99.9th percentile %.1f ms)\n",
                longest, p999);
    return pass == static_cast<int>(window->Tiles().size()) ? 0 : 1;
}
