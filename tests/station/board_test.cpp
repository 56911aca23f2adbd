// The station's terminal board: what it draws for a terminal's size, and that the ports only hand
// over, so that an output that takes no bytes stalls no port.
#include "station/board.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace kimbx;

namespace {

TEST(BoardLines, FitTheTerminalWhateverItsSize) {
    const std::vector<std::string> names = {"sim-1", "sim-2", "sim-3", "sim-4", "sim-5"};
    const std::vector<std::string> steps = {"programming 5/232", "ok", "programming 7/232",
                                            "failed at connecting", "ok"};
    struct Case {
        TerminalSize size;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{24, 80},
         {"sim-1          programming 5/232", "sim-2          ok",
          "sim-3          programming 7/232", "sim-4          failed at connecting",
          "sim-5          ok"}},
        // One row stays free for the cursor: five ports on six rows, four on five.
        {{6, 80},
         {"sim-1          programming 5/232", "sim-2          ok",
          "sim-3          programming 7/232", "sim-4          failed at connecting",
          "sim-5          ok"}},
        {{5, 80},
         {"sim-1          programming 5/232", "sim-2          ok",
          "sim-3          programming 7/232", "+2 more: 1 failed, 1 ok"}},
        {{3, 80}, {"sim-1          programming 5/232", "+4 more: 2 ok, 1 programming, 1 failed"}},
        {{1, 80}, {"5 ports: 2 programming, 2 ok, 1 failed"}},
        // Each line one character narrower than the terminal.
        {{3, 20}, {"sim-1          prog", "+4 more: 2 ok, 1 pr"}},
        {{24, 1}, {"s", "s", "s", "s", "s"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BoardLines(names, steps, c.size), c.lines)
            << c.size.rows << "x" << c.size.columns;
    // A name is cut between characters, never inside one.
    EXPECT_EQ(BoardLines({"Halle-\xC3\xA4\xC3\xB6"}, {"ok"}, {24, 9}),
              std::vector<std::string>{"Halle-\xC3\xA4\xC3\xB6"});
    EXPECT_EQ(BoardLines({"Halle-\xC3\xA4\xC3\xB6"}, {"ok"}, {24, 8}),
              std::vector<std::string>{"Halle-\xC3\xA4"});
}

// An output that is paused (a terminal after Ctrl-S, a pipe nobody reads): the ports hand over
// steps, messages and results and go on; once the output takes bytes again everything handed
// over arrives, in order.
TEST(Board, APausedOutputNeverStallsThePorts) {
    std::mutex mutex;
    std::condition_variable cv;
    bool paused = true;
    bool entered = false; // the board's thread waits in a write
    std::string messages, results;
    BoardOutput out;
    out.terminal = true;
    out.size = [] { return TerminalSize{24, 80}; };
    out.messages = [&](const std::string& text) {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !paused; });
        messages += text;
    };
    out.results = [&](const std::string& text) {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !paused; });
        results += text;
    };
    Board board({"sim-1", "sim-2"}, out);
    {
        // The board's first drawing waits in the paused output.
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }

    std::atomic<bool> done = false;
    std::thread port([&] {
        for (int i = 0; i < 1000; ++i) {
            board.step(i % 2, "programming " + std::to_string(i) + "/1000");
            if (i % 10 == 0) board.message("message " + std::to_string(i / 10));
            if (i % 100 == 0) board.result("result " + std::to_string(i / 100) + "\n");
        }
        board.step(0, "ok");
        done = true;
        cv.notify_all();
    });
    {
        // A guard against a port that stalls: it would never be done (the bound is not a speed).
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return done.load(); });
    }
    EXPECT_TRUE(done) << "the port waited for the paused output";
    {
        const std::lock_guard lock(mutex);
        paused = false;
    }
    cv.notify_all();
    port.join();
    EXPECT_EQ(board.where(0), "ok");
    board.finish();

    std::size_t at = 0;
    for (int i = 0; i < 100; ++i) {
        at = messages.find("message " + std::to_string(i) + "\n", at);
        ASSERT_NE(at, std::string::npos) << i;
    }
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "result " + std::to_string(i) + "\n";
    EXPECT_EQ(results, expected);
    // Finished: the board's lines went, nothing is drawn below the last message.
    const std::size_t lastLine = messages.rfind("\033[K");
    ASSERT_NE(lastLine, std::string::npos) << messages; // the board was drawn
    EXPECT_NE(messages.find("\033[J", lastLine), std::string::npos);
}

} // namespace
