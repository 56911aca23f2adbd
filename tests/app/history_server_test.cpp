// The window against a plant's history server whose network stops answering: a TCP proxy
// between the window and the test's PostgreSQL server forwards, then swallows everything. The
// window's connect, readout and send take no longer on the wire than with the server answering,
// the window's event loop goes on throughout, and every record reaches the server once the
// proxy forwards again.
#include "app/updown.h"
#include "history/pg_server.h"
#include "history/tcp_proxy.h"
#include "support/fixtures.h"
#include "ui_formmain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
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

// The longest time between two rounds of the window's event loop, while it is watched.
class LoopWatch {
public:
    LoopWatch() {
        last_.start();
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout,
                         [this] { longest_ = std::max(longest_, last_.restart()); });
        timer_.start();
    }
    qint64 longestMs() const { return std::max(longest_, last_.elapsed()); }

private:
    QTimer timer_;
    QElapsedTimer last_;
    qint64 longest_ = 0;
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
    auto operations = [&](int value) {
        std::vector<std::int64_t> us;
        us.push_back(timed([&] { form->bbConnectClick(); }));
        EXPECT_TRUE(form->ReadoutSucceeded);
        ids.insert(form->Recorder().lastRecordId());
        us.push_back(timed([&] { form->bbReadClick(); }));
        EXPECT_TRUE(form->ReadoutSucceeded);
        minTime->setPosition(value);
        us.push_back(timed([&] { form->bbSendClick(); }));
        EXPECT_TRUE(form->SendSucceeded);
        ids.insert(form->Recorder().lastRecordId());
        return us;
    };
    const std::vector<std::int64_t> answering = operations(43);
    ASSERT_TRUE(waitFor([&] { return form->RecordsInMemory() == 0; }, 20000));

    proxy.swallow(true);
    LoopWatch watch;
    const std::vector<std::int64_t> swallowed = operations(42);
    EXPECT_EQ(sensor().eeprom()[10], 42);
    // The records wait for the server while the window goes on; the store's thread gives the
    // server up (a statement without an answer is cut after 8 s, a new connection after 2 s)
    // and spools them.
    form->FlushRecords();
    EXPECT_TRUE(waitFor([&] { return form->RecordsInMemory() == 0; }, 60000))
        << form->RecordsInMemory() << " records still in memory, " << form->RecordStore().held()
        << " of them held";
    EXPECT_GT(proxy.dropped(), 0);
    EXPECT_LT(watch.longestMs(), 100) << "the window's event loop stood still";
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

} // namespace
