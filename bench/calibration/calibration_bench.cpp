// How close the two longer calibrations come to what the line allows. The main window
// (offscreen, on the virtual clock, warnings off) runs against the simulated sensor:
//   - the combined reference calibration bbLevelClick, with both references taken, so that
//     each is followed by its quiet readout and a final readout ends it;
//   - the acquisition-delay sweep bKalClick, four tries with their readouts, then the
//     transfer of the settings with its check readout and its final readout.
// Each is compared with its floor: the waits it prescribes plus the wire time of the bytes on
// the half-duplex line (10 bits per byte at 2400 baud; an echo is the same wire time as the
// byte sent, so each byte counts once), less the bytes that arrive while the program waits
// anyway (the 4-byte calibration answers come during the 400 ms after their command).
//
// Always exits 0: the output is a report. A calibration that does not end as expected is
// reported as such.
#include "app/program.h"
#include "bench/support/bench_support.h"
#include "calibration/delay.h"
#include "platform/i18n.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using namespace kimbx;

constexpr int kEcho = 3;
constexpr int kReadout = kEcho + 75;

// The protocol of one operation: its waits, the bytes on the line, and how many of those
// arrive during a wait.
struct Protocol {
    const char* name;
    std::int64_t waitsMs;
    int bytes;
    int bytesInWaits;
    const char* parts;
};

// Combined calibration: per reference the command (echo), 400 ms with the 4-byte answer in
// it, the quiet readout, 250 ms; then the final readout.
constexpr Protocol kCombined{"combined reference calibration", 2 * (400 + 250),
                             2 * (kEcho + 4 + kReadout) + kReadout, 2 * 4,
                             "2 x (command 3 + answer 4 + readout 78) + readout 78"};
// Delay sweep: per code the delay write (echo), 500 ms, the quiet readout, 500 ms; then the
// transfer: 24 write frames, 450 ms, the check readout and the final readout.
constexpr Protocol kSweep{"acquisition-delay sweep", 4 * (500 + 500) + 450,
                          4 * (kEcho + kReadout) + 24 * kEcho + 2 * kReadout, 0,
                          "4 x (write 3 + readout 78) + 24 x write 3 + 2 x readout 78"};

void Report(const Protocol& p, std::int64_t tookUs, const bench::WireTotals& seen, bool asExpected,
            const std::string& result) {
    const double byteUs = bench::ByteUs();
    const double floorUs =
        static_cast<double>(p.waitsMs) * 1000.0 + (p.bytes - p.bytesInWaits) * byteUs;
    const double ratio = static_cast<double>(tookUs) / floorUs;
    std::printf("%s against the simulated sensor (virtual clock, 2400 baud)\n", p.name);
    std::printf("  result: %s\n", result.c_str());
    std::printf("  measured:  %10.3f ms\n", static_cast<double>(tookUs) / 1000.0);
    std::printf("  floor:     %10.3f ms = waits %lld ms + (%d - %d) bytes x %.3f ms\n"
                "             bytes: %s; %d arrive within the waits\n",
                floorUs / 1000.0, static_cast<long long>(p.waitsMs), p.bytes, p.bytesInWaits,
                byteUs / 1000.0, p.parts, p.bytesInWaits);
    std::printf("  ratio:     %10.5f (goal 1.00)\n", ratio);
    std::printf("  the trace shows waits of %lld ms and %ld bytes received%s\n",
                static_cast<long long>(seen.sleepMs), seen.receivedBytes,
                seen.sleepMs == p.waitsMs && seen.receivedBytes == p.bytes
                    ? ", as the floor assumes"
                    : ": NOT what the floor assumes");
    std::printf("  above the floor: %.1f us (the simulated line rounds a byte to %lld us)\n",
                static_cast<double>(tookUs) - floorUs,
                static_cast<long long>(sim::SimFtdi::byteTimeUs(2400)));
    std::printf("summary\t%s (virtual clock)\t%.3f ms\t%.3f ms\t%.5f\t1.00\t%s\n", p.name,
                static_cast<double>(tookUs) / 1000.0, floorUs / 1000.0, ratio,
                asExpected && ratio < 1.005 ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv) {
    bench::PrepareOffscreen();
    Application app(argc, argv);
    BindCatalogue((QCoreApplication::applicationDirPath() + "/locale").toStdString());
    QTemporaryDir config; // first-run settings, and the user's own stay untouched
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());

    VirtualClock clock;
    bench::TracedSimLine line(clock);
    sim::SimSensor& sensor = line.adapter.sensor;
    bench::NoDialogs dialogs;
    Windows windows(Services{line.ftdi, line.sys, dialogs, [](const QUrl&) {}});
    TForm1& form = windows.form1;
    form.show(); // runs the port search
    QCoreApplication::processEvents();
    sensor.animate = false;
    sensor.minReferenceDistance = 0; // both references are taken
    form.bbConnectClick();
    form.WarningsEnabled = false;

    auto measure = [&](const std::function<void()>& run, std::int64_t& tookUs) {
        line.restartTrace();
        const std::size_t frames = sensor.frames().size();
        const std::int64_t start = clock.nowUs();
        run();
        tookUs = clock.nowUs() - start;
        return sensor.frames().size() - frames;
    };

    std::int64_t tookUs = 0;
    sensor.live.summe = 1500;
    std::size_t frames = measure([&] { form.bbLevelClick(); }, tookUs);
    bool ok = frames == 5 && form.ReadoutSucceeded && sensor.eeprom()[0] == 0x05 &&
              sensor.eeprom()[2] == 0x05 && dialogs.asked.isEmpty();
    Report(kCombined, tookUs, line.totals(), ok,
           std::string(ok ? "both references taken" : "NOT AS EXPECTED") + ", " +
               std::to_string(frames) + " frames");
    std::printf("\n");

    frames = measure([&] { form.bKalClick(); }, tookUs);
    const std::uint8_t chosen =
        PackDelays({sensor.bestDelay[0], sensor.bestDelay[1], sensor.bestDelay[2]});
    ok = frames == 8 + 24 + 2 && sensor.eeprom()[kDelayAddress] == chosen && form.SendSucceeded &&
         dialogs.asked.isEmpty();
    char result[96];
    std::snprintf(result, sizeof result, "%s, delay byte 0x%02X sent, %zu frames",
                  ok ? "best delays chosen" : "NOT AS EXPECTED", sensor.eeprom()[kDelayAddress],
                  frames);
    Report(kSweep, tookUs, line.totals(), ok, result);
    for (const QString& q : dialogs.asked)
        std::printf("  unexpected dialog: %s\n", q.toUtf8().constData());

    form.close();
    return 0;
}
