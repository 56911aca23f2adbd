// 1,000 certificates from a store: the end-of-line test records of one lot written into a
// SQLite history, then read back by their lot and made into certificates (PDF and JSON), as
// `kimbx report certificate --lot` does. Prints the time per certificate and its parts.
//
//   kimbx_report_bench FOLDER [COUNT]
#include "history/history.h"
#include "report/certificate.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

using namespace kimbx;

namespace {

// A unit of the lot as the end-of-line test records it: four checks, three steps, the settings.
HistoryRecord Unit(int i) {
    HistoryRecord r;
    r.id = QString::asprintf("5e1f0000-0000-4000-8000-%012d", i).toStdString();
    // The id pads i to twelve digits, so every unit from 0 to 999 gets its own id; i = 7 ends in
    // 000000000007.
    r.time =
        QString::asprintf("2026-12-13T%02d:%02d:%02d.000Z", 6 + i / 3600, (i / 60) % 60, i % 60)
            .toStdString();
    r.station = "line7";
    r.user = "anna";
    r.program = "kimbx 2.50.1";
    // Port, serial and slot all follow i % 8, so the lot has eight ports and serials paired with
    // slots 1-2.1 to 1-2.8.
    r.port = std::to_string(3055172619u - static_cast<unsigned>(i % 8));
    r.serial = "A50285B" + std::to_string(i % 8);
    r.sensor = 1000 + i;
    r.firmware = "V1.3";
    r.operation = op::kTest;
    r.result = "pass";
    r.lot = "bench-lot";
    // Each of the seven settings is stored as 100 + i % 50, so the values run from 100 to 149.
    for (const char* f : {"uiRef0", "uiRef1", "ucQTmin", "ucDelay", "ucGain", "ucBand", "uiTK"})
        r.after.emplace_back(f, 100 + i % 50);
    // The same 64-character hash fills the plan hash and both file entries of the details.
    const std::string sha(64, 'a');
    r.details = {
        {"plan", "X30-Standard"},
        {"plan-version", "3"},
        {"plan-sha256", sha},
        {"files", "[{\"key\":\"firmware\",\"file\":\"x30-v13.hex\",\"sha256\":\"" + sha +
                      "\"},{\"key\":\"settings\",\"file\":\"x30.ini\",\"sha256\":\"" + sha +
                      "\"}]"},
        {"issuer", "Quendel"},
        {"slot", "1-2." + std::to_string(i % 8 + 1)},
        {"firmware-before", "V1.2"},
        {"firmware-after", "V1.3"},
        {"verdict", "PASS"},
        {"ended-at", ""},
        {"cause", ""},
        {"attempts", "4"},
        {"samples", "5"},
        {"steps", "[{\"step\":\"firmware\",\"outcome\":\"done\",\"seconds\":12.3,\"attempts\":1},"
                  "{\"step\":\"settings\",\"outcome\":\"done\",\"seconds\":2.1,\"attempts\":1},"
                  "{\"step\":\"measure\",\"outcome\":\"done\",\"seconds\":4.5,\"attempts\":2}]"},
        {"measurements",
         "[{\"field\":\"uiSumme\",\"value\":1550.2,\"lowest\":1540,\"highest\":1561,\"low\":1400,"
         "\"high\":1700,\"marginal_low\":1450,\"marginal_high\":1650,\"marginal\":false,"
         "\"outcome\":\"pass\"},{\"field\":\"uiTemp\",\"value\":23.5,\"lowest\":23,\"highest\":24,"
         "\"low\":-10,\"high\":60,\"marginal\":false,\"outcome\":\"pass\"},{\"field\":\"ucQ\","
         "\"value\":12,\"lowest\":11,\"highest\":13,\"low\":5,\"high\":40,\"marginal\":false,"
         "\"outcome\":\"pass\"},{\"field\":\"uiRef\",\"value\":100,\"lowest\":99,\"highest\":101,"
         "\"low\":90,\"high\":110,\"marginal\":false,\"outcome\":\"pass\"}]"},
    };
    return r;
}

} // namespace

int main(int argc, char** argv) {
    // The offscreen platform lets the QGuiApplication start without a display, so it has to be set
    // before the application is built.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: kimbx_report_bench FOLDER [COUNT]\n");
        return 2;
    }
    const std::string folder = argv[1];
    // Without COUNT the lot has 1000 units; COUNT is read with atoi.
    const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    const std::string out = folder + "/certificates";
    std::filesystem::create_directories(out);
    HistoryOptions options;
    options.spoolPath = folder + "/spool.sqlite";
    // The store's messages go to standard error through the callback.
    History history(
        folder + "/history.sqlite",
        [](const std::string& l) { std::fprintf(stderr, "%s\n", l.c_str()); }, options);
    // Writing the lot into the store happens before the timer starts, so it is not part of the
    // printed times.
    for (int i = 0; i < count; ++i)
        if (history.record(Unit(i)) != Recorded::Stored) {
            std::fprintf(stderr, "the store did not take a record: %s\n",
                         history.lastError().c_str());
            return 1;
        }

    // The timer runs across the read and every certificate, so totalMs includes readMs.
    QElapsedTimer timer;
    timer.start();
    std::vector<HistoryRecord> records;
    HistoryFilter filter;
    filter.lot = "bench-lot";
    filter.operation = op::kTest;
    // The lot is read back in the order it was recorded.
    filter.oldestFirst = true;
    if (!history.forEach(filter, [&](HistoryRecord&& r) {
            records.push_back(std::move(r));
            return true;
        })) {
        std::fprintf(stderr, "the store cannot be read: %s\n", history.lastError().c_str());
        return 1;
    }
    const double readMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    std::vector<double> each;
    report::DocumentOptions d;
    for (const HistoryRecord& r : records) {
        QElapsedTimer one;
        one.start();
        std::string error;
        if (!report::WriteCertificate(r, out, d, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        // Each certificate's own time in milliseconds, taken from nanoseconds divided by 1e6.
        each.push_back(static_cast<double>(one.nsecsElapsed()) / 1e6);
    }
    const double totalMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    std::uintmax_t bytes = 0;
    // Every .pdf in the output folder is counted, including files left there by earlier runs into
    // the same FOLDER.
    for (const auto& e : std::filesystem::directory_iterator(out))
        if (e.path().extension() == ".pdf") bytes += e.file_size();
    // The first certificate is kept apart because it includes loading the fonts; the median and
    // the percentile are taken over the others only.
    const double first = each.front();
    std::vector<double> sorted(each.begin() + 1, each.end());
    std::sort(sorted.begin(), sorted.end());
    // The middle index takes the upper middle value; with 999 others the median is sorted[499].
    // With a single certificate, sorted is empty and both figures fall back to the first time.
    const double median = sorted.empty() ? first : sorted[sorted.size() / 2];
    // The percentile index rounds down: 999 * 95 / 100 = 949 in integer arithmetic.
    const double p95 = sorted.empty() ? first : sorted[sorted.size() * 95 / 100];
    std::printf("certificates              %d (lot read from SQLite in %.1f ms)\n",
                static_cast<int>(records.size()), readMs);
    std::printf("in all                    %.0f ms, %.2f ms per certificate\n", totalMs,
                totalMs / static_cast<double>(records.size()));
    std::printf("first certificate         %.2f ms (fonts loaded)\n", first);
    std::printf("the others: median        %.2f ms, 95th percentile %.2f ms\n", median, p95);
    // The average is the summed PDF bytes divided by the number of records read, in KiB.
    std::printf("PDF size                  %.1f KiB on average\n",
                static_cast<double>(bytes) / 1024.0 / static_cast<double>(records.size()));
    return 0;
}
