// What the sensor history costs, against its goals:
//
//   1. a send with recording: the main window (offscreen) connected to the simulated sensor on
//      the real clock sends a changed setting (bbSendClick, warnings off) in KIMBX_BENCH_ROUNDS
//      rounds (default 5). The send is timed from the click until its record is in the store
//      (the window writes it once the send has returned), and compared with its
//      floor: the waits and the wire time of the bytes the trace shows (10 bits at 2400 baud; an
//      echo is the same wire time as the byte sent, so each byte counts once). The recording
//      alone is timed with the calls the send makes (SensorHistory::baseline and sent, a setting
//      changed each time) on the same store, kRecordingCalls times. The goal's figure is
//      send / (send - recording): what recording adds to the send without it.
//   2. the connected sensor's history with 10^6 records in the store: bbHistoryClick of a
//      freshly connected window, from the click to the end of the view's first paint with the
//      table's rows (the line's time does not count here, so the window runs on the virtual
//      clock). Also, for information: the same view listed again, and the query alone.
//   3. 10^5 records exported to CSV: the query (newest first, limit 100000), RecordsCsv and
//      WriteFileAtomically.
//
// On a SQLite file in a temporary folder and, given --postgres URL, on that PostgreSQL database
// (the run script starts a server of its own). Each store is filled first with 10^6 records of
// 1000 sensors (--records N to change the number), in transactions of kFillBatch records through
// HistoryStore::append; the sends of part 1 then go into the filled stores.
//
//   kimbx_history_bench [--postgres URL] [--records N]
//
// Always exits 0 when it ran: the output is a report (2 for a wrong command line).
#include "app/history_view.h"
#include "app/program.h"
#include "app/updown.h"
#include "bench/support/bench_support.h"
#include "history/history.h"
#include "history/sensor_history.h"
#include "history/store.h"
#include "platform/file_io.h"
#include "platform/i18n.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QEventLoop>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace kimbx;

constexpr int kFillBatch = 10000;
constexpr int kSensors = 1000;
constexpr int kShownGoalMs = 50;
constexpr int kExportRecords = 100000;
constexpr int kExportGoalMs = 1000;
constexpr int kRecordingCalls = 50;
constexpr double kSendGoal = 1.01;
// How long a send's record may take to reach the store before the round counts as failed.
constexpr std::int64_t kRecordWaitUs = 10'000'000;
const char* const kProgram = "KIMBX-Manager 2.50.1";

using Steady = std::chrono::steady_clock;

double MsSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string List(const std::vector<double>& values, const char* format) {
    std::string out;
    for (const double v : values) {
        char text[32];
        std::snprintf(text, sizeof text, format, v);
        out += (out.empty() ? "" : " ") + std::string(text);
    }
    return out;
}

int Rounds() {
    return qEnvironmentVariableIsSet("KIMBX_BENCH_ROUNDS")
               ? std::max(1, qEnvironmentVariableIntValue("KIMBX_BENCH_ROUNDS"))
               : 5;
}

// One store the benchmark runs on: its name in the report and its location.
struct Target {
    std::string name; // "SQLite", "PostgreSQL"
    std::string location;
};

// ---- filling a store

// The sensor the simulated adapter carries (SimSensor's own ID).
int SimulatedSensorId() {
    return sim::SimSensor().id();
}

// The sensors of the filled store: 1 to kSensors, the simulated one among them.
int FillSensor(long i) {
    return static_cast<int>((i * 7919) % kSensors) + 1; // 7919 is prime: every sensor in turn
}

// The settings a sensor holds after its k-th record: the simulated sensor's defaults with the
// minimum on-time and the dynamic offset moved along.
ParameterBlock FillBlock(const ParameterBlock& base, int sensor, long k) {
    ParameterBlock b = base;
    if (k < 0) return b;
    b[10] = static_cast<std::uint8_t>((sensor + k * 7) % 201);
    b[14] = static_cast<std::uint8_t>((sensor * 3 + k / 4) % 256);
    return b;
}

// Record i of the fill: every sensor's k-th record in turn (k = i / kSensors), one every 30 s
// from 2025-01-01 on, so that 10^6 records span about a year. A sensor's records run connect,
// readout, then sends, with a readout again now and then; settings records hold all 19 fields
// before and after.
HistoryRecord FillRecord(long i, const ParameterBlock& base) {
    const int sensor = FillSensor(i);
    const long k = i / kSensors;
    static const QDateTime start(QDate(2025, 1, 1), QTime(0, 0), QTimeZone::utc());
    HistoryRecord r;
    r.id = NewRecordId();
    r.time = start.addMSecs(i * 30000 + (i * 7) % 1000).toString(Qt::ISODateWithMs).toStdString();
    r.station = "PRUEFPLATZ-" + std::to_string(1 + sensor % 4);
    r.user = "tech" + std::to_string(1 + i % 3);
    r.program = kProgram;
    r.port = "1001";
    r.serial = "FT5XK2QA";
    r.sensor = sensor;
    r.firmware = "V1.3";
    r.result = result::kOk;
    switch (k % 20) {
    case 0:
        r.operation = op::kConnect;
        r.after = {{"id", sensor}, {"firmware", 13}, {"required", 25}};
        break;
    case 1:
    case 11:
        r.operation = op::kReadout;
        if (k > 0) r.before = SettingsFields(FillBlock(base, sensor, k - 1));
        r.after = SettingsFields(FillBlock(base, sensor, k));
        break;
    default:
        r.operation = op::kSend;
        r.before = SettingsFields(FillBlock(base, sensor, k - 1));
        r.after = SettingsFields(FillBlock(base, sensor, k));
        r.details = {{"addresses", "0-23 verified"}};
        break;
    }
    return r;
}

// Fills the store with `records` records; false with a line of the report when it fails.
bool Fill(const Target& t, long records) {
    ParameterBlock base{};
    {
        sim::SimSensor sensor;
        std::copy(sensor.eeprom().begin(), sensor.eeprom().begin() + 24, base.begin());
    }
    std::unique_ptr<HistoryStore> store = OpenHistoryStore(t.location);
    if (!store->isOpen()) {
        std::printf("  %s: cannot open the store: %s\n", t.name.c_str(),
                    store->lastError().c_str());
        return false;
    }
    double makeMs = 0, appendMs = 0;
    std::vector<HistoryRecord> batch;
    for (long from = 0; from < records; from += kFillBatch) {
        const auto made = Steady::now();
        batch.clear();
        for (long i = from; i < std::min(records, from + kFillBatch); ++i)
            batch.push_back(FillRecord(i, base));
        makeMs += MsSince(made);
        const auto appended = Steady::now();
        if (!store->append(batch)) {
            std::printf("  %s: the fill failed after %ld records: %s\n", t.name.c_str(), from,
                        store->lastError().c_str());
            return false;
        }
        appendMs += MsSince(appended);
    }
    std::printf("  %s: %ld records of %d sensors in %.1f s (%.1f us a record; making them "
                "another %.1f s)\n",
                t.name.c_str(), records, kSensors, appendMs / 1000.0,
                appendMs * 1000.0 / static_cast<double>(std::max(records, 1L)), makeMs / 1000.0);
    std::fflush(stdout);
    return true;
}

// ---- the main window

// Watches for the paint of the history view's table and notes when the event loop runs again
// after it: the end of the paint that shows the rows.
class TablePaint : public QObject {
public:
    TablePaint() { qApp->installEventFilter(this); }
    ~TablePaint() override { qApp->removeEventFilter(this); }

    // Runs `open` and the event loop until the table's first paint after it has ended; the time
    // from the call to then in ms, or -1 when no paint came within 5 s.
    double time(const std::function<void()>& open) {
        painted_ = false;
        QEventLoop loop;
        loop_ = &loop;
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        const auto start = Steady::now();
        open();
        timeout.start(5000);
        if (!painted_) loop.exec();
        loop_ = nullptr;
        return painted_ ? std::chrono::duration<double, std::milli>(end_ - start).count() : -1;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && loop_ && !waiting_ && watched->parent() &&
            watched->parent()->objectName() == "twRecords") {
            waiting_ = true;
            QTimer::singleShot(0, this, [this] {
                end_ = Steady::now();
                painted_ = true;
                waiting_ = false;
                if (loop_) loop_->quit();
            });
        }
        return false;
    }

private:
    QEventLoop* loop_ = nullptr;
    bool painted_ = false;
    bool waiting_ = false;
    Steady::time_point end_{};
};

// The window connected to the simulated sensor on the clock, its history at the location.
struct ConnectedWindow {
    ConnectedWindow(Clock& clock, const std::string& location)
        : line(clock), windows(Services{line.ftdi, line.sys, dialogs, [](const QUrl&) {}}),
          form(windows.form1) {
        line.adapter.sensor.animate = false;
        form.show(); // runs the port search
        // The window settles, as a technician's window has long settled before a click.
        QEventLoop settle;
        QTimer::singleShot(500, &settle, &QEventLoop::quit);
        settle.exec();
        form.WarningsEnabled = false;
        form.SetHistoryLocation(location);
        form.bbConnectClick();
    }
    ~ConnectedWindow() { form.close(); }
    bool connected() const { return form.AdapterHandle != 0 && form.ReadoutSucceeded; }
    HistoryWindow* view() const { return form.findChild<HistoryWindow*>("HistoryWindow"); }

    bench::TracedSimLine line;
    bench::NoDialogs dialogs;
    Windows windows;
    TForm1& form;
};

// ---- 1. the send

struct SendFigures {
    bool ran = false;
    std::vector<double> sendMs, floorMs, recordingMs;
    int recorded = 0; // sends whose record the store holds
    std::string trouble;
};

SendFigures MeasureSend(const Target& t, int rounds) {
    SendFigures f;
    RealClock clock;
    ConnectedWindow w(clock, t.location);
    if (!w.connected()) {
        f.trouble = "the window did not connect";
        return f;
    }
    auto* minTime = w.form.findChild<UpDown*>("udMinTime");
    if (!minTime) {
        f.trouble = "no udMinTime";
        return f;
    }
    const int sensor = w.form.Recorder().sensorId();
    for (int r = 0; r < rounds; ++r) {
        // A setting the sensor does not hold yet, so that the send really changes something.
        const int value = minTime->position() >= 150 ? 20 : minTime->position() + 1;
        minTime->setPosition(value);
        w.line.restartTrace();
        const std::int64_t start = clock.nowUs();
        w.form.bbSendClick();
        // The window writes the send's record once the send has returned, in the event loop's
        // next round: the send counts until its record is in the store.
        while (w.form.RecordsInMemory() > 0 && clock.nowUs() - start < kRecordWaitUs)
            QCoreApplication::processEvents();
        const std::int64_t took = clock.nowUs() - start;
        if (w.form.RecordsInMemory() > 0) {
            f.trouble = "the send's record was not written within 10 s";
            return f;
        }
        const bench::WireTotals seen = w.line.totals();
        if (!w.form.SendSucceeded) {
            f.trouble = "a send failed";
            return f;
        }
        f.sendMs.push_back(static_cast<double>(took) / 1000.0);
        f.floorMs.push_back(static_cast<double>(seen.sleepMs) +
                            static_cast<double>(seen.receivedBytes) * bench::ByteUs() / 1000.0);
        HistoryFilter newest;
        newest.sensor = sensor;
        newest.limit = 1;
        std::vector<HistoryRecord> last;
        w.form.RecordStore().call([&](History& h) { last = h.query(newest); });
        if (!last.empty() && last.front().operation == op::kSend &&
            last.front().id == w.form.Recorder().lastRecordId() &&
            FieldOf(last.front().after, "ucQTmin") &&
            *FieldOf(last.front().after, "ucQTmin") == value)
            ++f.recorded;
    }

    // The recording alone: the calls the send makes, on the same store, from a recorder that
    // has seen the sensor's last readout as the window's has.
    History history(t.location, [](const std::string&) {});
    SensorHistory recorder(history, kProgram);
    recorder.setAdapter(1001, "");
    recorder.readout(w.form.Answer);
    ParameterBlock block{};
    std::copy(w.form.Answer, w.form.Answer + block.size(), block.begin());
    for (int i = 0; i < kRecordingCalls; ++i) {
        block[10] = static_cast<std::uint8_t>(block[10] >= 150 ? 20 : block[10] + 1);
        const auto start = Steady::now();
        recorder.baseline();
        recorder.sent(block, block, result::kOk, {});
        f.recordingMs.push_back(MsSince(start));
    }
    if (history.lastError().size()) f.trouble = "the recording failed: " + history.lastError();
    f.ran = true;
    return f;
}

void ReportSend(const Target& t, const SendFigures& f) {
    std::printf("send with recording into %s (real clock, 2400 baud, %zu rounds)\n", t.name.c_str(),
                f.sendMs.size());
    if (!f.trouble.empty()) std::printf("  NOT MEASURED AS EXPECTED: %s\n", f.trouble.c_str());
    if (!f.ran) return;
    const double send = Median(f.sendMs), floor = Median(f.floorMs);
    const double recording = Median(f.recordingMs);
    const double without = send - recording;
    const double ratio = send / without;
    std::printf("  sends:      %s ms (median %.3f ms), %d of %zu recorded as expected\n",
                List(f.sendMs, "%.3f").c_str(), send, f.recorded, f.sendMs.size());
    std::printf("  floor:      %.3f ms (waits and bytes of the trace; the median round's)\n",
                floor);
    std::printf("  above it:   %.3f ms (send / floor %.5f)\n", send - floor, send / floor);
    std::printf("  recording alone (baseline + sent, %d times): median %.3f ms, fastest %.3f ms, "
                "slowest %.3f ms\n",
                kRecordingCalls, recording,
                *std::min_element(f.recordingMs.begin(), f.recordingMs.end()),
                *std::max_element(f.recordingMs.begin(), f.recordingMs.end()));
    std::printf("  send without it: %.3f ms; send / that: %.5f (goal <= %.2f)\n", without, ratio,
                kSendGoal);
    const bool met =
        f.trouble.empty() && f.recorded == static_cast<int>(f.sendMs.size()) && ratio <= kSendGoal;
    std::printf("summary\tsend with recording, %s (real clock)\t%.3f ms\t%.3f ms\t%.5f\t<= "
                "%.2f\t%s\n",
                t.name.c_str(), send, without, ratio, kSendGoal, met ? "met" : "MISSED");
    std::printf("summary\tsend with recording, %s, against its floor\t%.3f ms\t%.3f ms\t%.5f\t"
                "-\tinformation\n",
                t.name.c_str(), send, floor, send / floor);
}

// ---- 2. the history view

struct ViewFigures {
    std::vector<double> firstMs, againMs, queryMs;
    std::vector<std::size_t> shown;
    std::string trouble;
};

ViewFigures MeasureView(const Target& t, int rounds) {
    ViewFigures f;
    TablePaint paint;
    for (int r = 0; r < rounds; ++r) {
        VirtualClock clock;
        ConnectedWindow w(clock, t.location);
        if (!w.connected()) {
            f.trouble = "the window did not connect";
            return f;
        }
        const double first = paint.time([&w] { w.form.bbHistoryClick(); });
        HistoryWindow* view = w.view();
        if (first < 0 || !view) {
            f.trouble = "the history view was not painted";
            return f;
        }
        f.firstMs.push_back(first);
        f.shown.push_back(view->Shown().size());
        view->hide();
        f.againMs.push_back(paint.time([&w] { w.form.bbHistoryClick(); }));
        // The query alone, as the view makes it.
        HistoryFilter filter;
        filter.sensor = w.form.Recorder().sensorId();
        filter.limit = HistoryWindow::kShownRecords;
        filter.notOperation = op::kConnect; // changes only, as the view opens
        const auto start = Steady::now();
        std::size_t n = 0;
        w.form.RecordStore().call([&](History& h) { n = h.query(filter).size(); });
        f.queryMs.push_back(MsSince(start));
        if (n != view->Shown().size()) f.trouble = "the query and the view differ";
    }
    return f;
}

void ReportView(const Target& t, const ViewFigures& f, long records) {
    std::printf("history view of the connected sensor, %ld records in %s (%zu rounds)\n", records,
                t.name.c_str(), f.firstMs.size());
    if (!f.trouble.empty()) std::printf("  NOT MEASURED AS EXPECTED: %s\n", f.trouble.c_str());
    if (f.firstMs.empty()) return;
    const double first = Median(f.firstMs);
    std::printf("  records listed: %zu (the view lists the newest %d)\n", f.shown.front(),
                HistoryWindow::kShownRecords);
    std::printf("  bbHistoryClick to the end of the first paint (view built): %s ms, median "
                "%.3f ms (goal <= %d ms)\n",
                List(f.firstMs, "%.3f").c_str(), first, kShownGoalMs);
    std::printf("  listed again (view built before): %s ms, median %.3f ms\n",
                List(f.againMs, "%.3f").c_str(), Median(f.againMs));
    std::printf("  the query alone: %s ms, median %.3f ms\n", List(f.queryMs, "%.3f").c_str(),
                Median(f.queryMs));
    const bool met = f.trouble.empty() && first <= kShownGoalMs;
    std::printf("summary\thistory view opens, %s, %ld records\t%.3f ms\t%d ms\t%.3f\t<= 1\t%s\n",
                t.name.c_str(), records, first, kShownGoalMs, first / kShownGoalMs,
                met ? "met" : "MISSED");
}

// ---- 3. the export

struct ExportFigures {
    std::vector<double> totalMs, queryMs, csvMs, writeMs;
    std::size_t records = 0;
    std::size_t bytes = 0;
    std::string trouble;
};

ExportFigures MeasureExport(const Target& t, int rounds, const QString& folder) {
    ExportFigures f;
    History history(t.location, [](const std::string&) {});
    const std::string path = (folder + "/export.csv").toStdString();
    for (int r = 0; r < rounds; ++r) {
        HistoryFilter filter;
        filter.limit = kExportRecords;
        const auto start = Steady::now();
        const std::vector<HistoryRecord> records = history.query(filter);
        const auto queried = Steady::now();
        const std::string csv = RecordsCsv(records);
        const auto made = Steady::now();
        const bool written = WriteFileAtomically(path, csv);
        const auto end = Steady::now();
        using Ms = std::chrono::duration<double, std::milli>;
        f.queryMs.push_back(Ms(queried - start).count());
        f.csvMs.push_back(Ms(made - queried).count());
        f.writeMs.push_back(Ms(end - made).count());
        f.totalMs.push_back(Ms(end - start).count());
        f.records = records.size();
        f.bytes = csv.size();
        if (!written) f.trouble = "the CSV file was not written";
        if (!history.lastError().empty()) f.trouble = "the query failed: " + history.lastError();
    }
    return f;
}

void ReportExport(const Target& t, const ExportFigures& f) {
    std::printf("export of %d records to CSV from %s (%zu rounds)\n", kExportRecords,
                t.name.c_str(), f.totalMs.size());
    if (!f.trouble.empty()) std::printf("  NOT MEASURED AS EXPECTED: %s\n", f.trouble.c_str());
    if (f.totalMs.empty()) return;
    const double total = Median(f.totalMs);
    std::printf("  records: %zu, CSV: %.1f MB\n", f.records, static_cast<double>(f.bytes) / 1e6);
    std::printf("  whole export: %s ms, median %.1f ms (goal <= %d ms)\n",
                List(f.totalMs, "%.1f").c_str(), total, kExportGoalMs);
    std::printf("  medians of the parts: query %.1f ms, RecordsCsv %.1f ms, "
                "WriteFileAtomically %.1f ms\n",
                Median(f.queryMs), Median(f.csvMs), Median(f.writeMs));
    const bool met = f.trouble.empty() && f.records == static_cast<std::size_t>(kExportRecords) &&
                     total <= kExportGoalMs;
    std::printf("summary\texport of %d records to CSV, %s\t%.1f ms\t%d ms\t%.3f\t<= 1\t%s\n",
                kExportRecords, t.name.c_str(), total, kExportGoalMs, total / kExportGoalMs,
                met ? "met" : "MISSED");
}

int Usage() {
    std::fprintf(stderr, "usage: kimbx_history_bench [--postgres URL] [--records N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bench::PrepareOffscreen();
    // The program's own history and spool, settings and exports stay in folders of their own.
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    qunsetenv("KIMBX_HISTORY");
    Application app(argc, argv);
    BindCatalogue(CatalogueFolder(QCoreApplication::applicationDirPath().toStdString()));
    QTemporaryDir config;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());

    std::string postgres;
    long records = 1000000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--postgres" && i + 1 < argc)
            postgres = argv[++i];
        else if (a == "--records" && i + 1 < argc)
            records = std::max(1L, std::atol(argv[++i]));
        else
            return Usage();
    }
    const int rounds = Rounds();
    std::vector<Target> targets = {{"SQLite", data.filePath("history.sqlite").toStdString()}};
    if (!postgres.empty())
        targets.push_back({"PostgreSQL", postgres});
    else
        std::printf("no --postgres URL: PostgreSQL is left out\n");

    std::printf("filling the stores (batches of %d records, one transaction each)\n", kFillBatch);
    std::vector<Target> filled;
    for (const Target& t : targets)
        if (Fill(t, records)) filled.push_back(t);
    std::printf("the simulated sensor %d has about %ld of them\n", SimulatedSensorId(),
                records / kSensors);

    for (const Target& t : filled) {
        std::printf("\n");
        ReportView(t, MeasureView(t, rounds), records);
        std::fflush(stdout);
    }
    for (const Target& t : filled) {
        std::printf("\n");
        ReportExport(t, MeasureExport(t, rounds, data.path()));
        std::fflush(stdout);
    }
    for (const Target& t : filled) {
        std::printf("\n");
        ReportSend(t, MeasureSend(t, rounds));
        std::fflush(stdout);
    }
    return 0;
}
