// The window against a plant's history server whose network stops answering: a TCP proxy
// between the window and the test's PostgreSQL server forwards, then swallows everything. The
// window's connect, readout and send take no longer on the wire than with the server answering,
// a click is answered while the store still waits for the server, and every record reaches the
// server once the proxy forwards again.
#include "app/updown.h"
#include "history/pg_server.h"
#include "history/tcp_proxy.h"
#include "support/fixtures.h"
#include "ui_formmain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QTimer>
#include <gtest/gtest.h>
#include <set>

using namespace kimbx;
using namespace kimbx::test;

namespace {

class WindowHistoryServer : public MainWindowTest {
protected:
    static void SetUpTestSuite() {
        server = new Server;
        ready = server->create(true);
    }
    static void TearDownTestSuite() {
        if (ready) server->stop();
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(ready) << server->error();
        MainWindowTest::SetUp();
    }

    // The virtual time an operation takes, in µs.
    std::int64_t timed(const std::function<void()>& operation) {
        const std::int64_t start = line.clock.nowUs();
        operation();
        return line.clock.nowUs() - start;
    }
    // Runs the event loop until done or the real time is up; false then.
    bool waitFor(const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    static Server* server;
    static bool ready;
};
Server* WindowHistoryServer::server = nullptr;
bool WindowHistoryServer::ready = false;

// The window's event loop, watched: the longest time between two of its rounds, and what the
// window's thread did meanwhile (on a processor, waiting for one, waiting for something else).
class LoopWatch {
public:
    LoopWatch() {
        last_.start();
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start();
    }
    // What the window does from now on.
    void doing(const char* what) { doing_ = what; }
    void stop() {
        tick();
        timer_.stop();
    }
    qint64 longestMs() const { return longest_; }
    const std::string& longestDuring() const { return during_; }

private:
    // This thread's time on a processor and waiting for one, in ns (the kernel's schedstat).
    static std::pair<qint64, qint64> Scheduled() {
        QFile f("/proc/thread-self/schedstat");
        if (!f.open(QIODevice::ReadOnly)) return {0, 0};
        const QList<QByteArray> v = f.readAll().split(' ');
        return v.size() < 2 ? std::pair<qint64, qint64>{0, 0}
                            : std::pair<qint64, qint64>{v[0].toLongLong(), v[1].toLongLong()};
    }
    void tick() {
        const qint64 gapNs = last_.nsecsElapsed();
        last_.restart();
        const auto [cpu, queued] = Scheduled();
        const qint64 waitedNs = gapNs - (cpu - cpu_) - (queued - queued_);
        if (gapNs / 1000000 > longest_) {
            longest_ = gapNs / 1000000;
            during_ = doing_ + " (" + std::to_string((cpu - cpu_) / 1000000) +
                      " ms on a processor, " + std::to_string((queued - queued_) / 1000000) +
                      " ms waiting for one, " + std::to_string(waitedNs / 1000000) +
                      " ms waiting for something else)";
        }
        cpu_ = cpu;
        queued_ = queued;
    }
    qint64 cpu_ = Scheduled().first, queued_ = Scheduled().second;
    QTimer timer_;
    QElapsedTimer last_;
    qint64 longest_ = 0;
    std::string doing_ = "nothing", during_;
};

TEST_F(WindowHistoryServer, AServerThatStopsAnsweringHoldsUpNeitherTheWindowNorTheSensor) {
    TcpProxy proxy(server->port());
    ASSERT_GT(proxy.port(), 0);
    qputenv("KIMBX_HISTORY", QByteArray::fromStdString(server->tcpUrl(proxy.port())));
    build();
    sensor().animate = false;
    form->WarningsEnabled = false;
    auto* minTime = find<UpDown>("udMinTime");
    // The three operations, each recording into the history; their wire times.
    std::set<std::string> ids;
    LoopWatch* watching = nullptr;
    auto phase = [&](const char* name) {
        if (watching) watching->doing(name);
    };
    auto operations = [&](int value) {
        std::vector<std::int64_t> us;
        phase("connect");
        us.push_back(timed([&] { form->bbConnectClick(); }));
        phase("readout");
        EXPECT_TRUE(form->ReadoutSucceeded);
        ids.insert(form->Recorder().lastRecordId());
        us.push_back(timed([&] { form->bbReadClick(); }));
        EXPECT_TRUE(form->ReadoutSucceeded);
        minTime->setPosition(value);
        phase("send");
        us.push_back(timed([&] { form->bbSendClick(); }));
        phase("after the operations");
        EXPECT_TRUE(form->SendSucceeded);
        ids.insert(form->Recorder().lastRecordId());
        return us;
    };
    const std::vector<std::int64_t> answering = operations(43);
    ASSERT_TRUE(waitFor([&] { return form->RecordsInMemory() == 0; }, 20000));

    proxy.swallow(true);
    LoopWatch watch;
    watching = &watch;
    const std::vector<std::int64_t> swallowed = operations(42);
    EXPECT_EQ(sensor().eeprom()[10], 42);
    // The records wait for the server while the window goes on: a click on "read" is answered,
    // and its readout done, while the store's thread still waits for the server.
    form->FlushRecords();
    ASSERT_GT(form->RecordsInMemory(), 0u);
    for (int round = 0; round < 5; ++round) // the send's input gate opens
        QCoreApplication::processEvents();
    form->ReadoutSucceeded = false;
    phase("a readout clicked while the server does not answer");
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        const QPointF at = QRectF(form->ui->bbRead->rect()).center();
        QCoreApplication::postEvent(
            form->ui->bbRead,
            new QMouseEvent(t, at, form->ui->bbRead->mapToGlobal(at), Qt::LeftButton,
                            t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                            Qt::NoModifier));
    }
    EXPECT_TRUE(waitFor([&] { return form->ReadoutSucceeded; }, 5000));
    EXPECT_GT(form->RecordsInMemory(), 0u) << "the store answered before the window";
    // The store's thread gives the server up (a statement without an answer is cut after 8 s,
    // a new connection after 2 s) and spools the records.
    phase("after the operations");
    EXPECT_TRUE(waitFor([&] { return form->RecordsInMemory() == 0; }, 60000))
        << form->RecordsInMemory() << " records still in memory, " << form->RecordStore().held()
        << " of them held";
    watch.stop();
    // For information (a figure of time, no check): the window's own repaints dominate it.
    std::printf("longest round of the event loop: %lld ms, during %s\n",
                static_cast<long long>(watch.longestMs()), watch.longestDuring().c_str());
    EXPECT_GT(proxy.dropped(), 0);
    for (std::size_t i = 0; i < answering.size(); ++i)
        EXPECT_LE(swallowed[i], answering[i] + answering[i] / 100) << "operation " << i;
    EXPECT_TRUE(logText().contains("the record waits in the spool")) << logText().toStdString();

    // Forwarding again: the spool is pushed, every record is on the server once.
    proxy.swallow(false);
    bool flushed = false;
    form->RecordStore().call([&](History& h) { flushed = h.flushSpool(); });
    EXPECT_TRUE(flushed);
    const auto peek = server->peek();
    for (const std::string& id : ids) EXPECT_EQ(peek->copies(id), 1) << id;
}

// A close while the server does not answer waits for no server: the records on their way go
// to their spool at once, the window says where, and they reach the server once it answers.
TEST_F(WindowHistoryServer, AClosePutsTheRecordsOnTheirWayIntoTheSpoolAtOnce) {
    TcpProxy proxy(server->port());
    ASSERT_GT(proxy.port(), 0);
    const std::string url = server->tcpUrl(proxy.port());
    qputenv("KIMBX_HISTORY", QByteArray::fromStdString(url));
    build();
    sensor().animate = false;
    form->WarningsEnabled = false;
    form->bbConnectClick();
    ASSERT_TRUE(form->ReadoutSucceeded);
    ASSERT_TRUE(waitFor([&] { return form->RecordsInMemory() == 0; }, 20000));

    proxy.swallow(true);
    find<UpDown>("udMinTime")->setPosition(44);
    form->bbSendClick();
    ASSERT_TRUE(form->SendSucceeded);
    const std::string sent = form->Recorder().lastRecordId();
    form->FlushRecords();
    ASSERT_GT(form->RecordsInMemory(), 0u);
    QElapsedTimer closing;
    closing.start();
    EXPECT_TRUE(form->close());
    // Well within the stall guard's cut of a statement that waits: the close did not wait.
    EXPECT_LT(closing.elapsed(), PostgresHistoryStore::kStalledAfter.count() / 2);
    EXPECT_EQ(form->RecordsInMemory(), 0u);
    const std::string spoolPath = SpoolPathFor(url);
    ASSERT_FALSE(dialogs.messages.isEmpty());
    EXPECT_TRUE(dialogs.messages.last().contains(QString::fromStdString(spoolPath)))
        << dialogs.messages.last().toStdString();
    EXPECT_TRUE(logText().contains("history records wait in the spool")) << logText().toStdString();
    {
        Peek waiting("QSQLITE", QString::fromStdString(spoolPath));
        EXPECT_EQ(waiting.copies(sent), 1);
    }

    // Forwarding again: the next run pushes the spool, the record reaches the server once.
    proxy.swallow(false);
    History next(url, {});
    EXPECT_TRUE(next.flushSpool()) << next.lastError();
    EXPECT_EQ(server->peek()->copies(sent), 1);
}

} // namespace
