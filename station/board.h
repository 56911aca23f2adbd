// A station's board on a terminal: one line per port with the step it is at, redrawn in place
// below the messages, and the messages and results of the ports above it.
//
// The ports only hand over: a message, a result or a port's step goes into the board's state
// under a lock that no write ever holds. One thread of the board's own does all the writing, so a
// terminal paused with Ctrl-S or a pipe nobody reads holds up that thread alone, never a port:
// steps handed over meanwhile are drawn as they are when the output takes bytes again (a step
// passed over is not drawn), messages and results are written in the order handed over, none
// lost.
//
// The board fits the terminal as it is at each drawing: at most one line fewer than its rows
// (so that the cursor can always go back to the board's first line and nothing is pushed into
// the scrollback), every line cut to one character less than its columns; with more ports than
// that, the first ports have their lines and one condensed line counts the rest by what they are
// at. Without a terminal no line is drawn and only the messages and results are written.
//
// On a terminal with a log (BoardOutput::log) the messages scroll away above the board up to a
// screenful in a run (its rows less two); the lines beyond that go to the log instead, and the
// newest of them are shown as a part of the board, in an area of a quarter of its rows above the
// ports' lines. When the board goes, one line says how many lines the log holds and where it is.
// So the scrollback holds at most a screenful of messages besides the results, and never a copy
// of the board. A line the log does not take is written to the terminal as any other.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kimbx {

// A terminal's size in characters.
struct TerminalSize {
    int rows = 24;
    int columns = 80;
};

// The board's lines for these ports and steps on a terminal of this size (see above): "name
// step" with the name in 14 columns, or the condensed line "+N more: 3 programming, 1 ok".
std::vector<std::string> BoardLines(const std::vector<std::string>& names,
                                    const std::vector<std::string>& steps, TerminalSize size);

// Where the board writes: the messages and the board (standard error), the results (standard
// output). terminal: the lines are drawn; size: the terminal's size now.
struct BoardOutput {
    std::function<void(const std::string&)> messages;
    std::function<void(const std::string&)> results;
    bool terminal = false;
    std::function<TerminalSize()> size;
    // Told of each step a port is at as it changes, on the port's own thread (a window's tiles).
    std::function<void(std::size_t slot, const std::string& step)> stepped;
    // On a terminal: takes a message line beyond the screenful a run may scroll away (false when
    // it cannot), and the name the last line gives it. None: every line goes to messages.
    std::function<bool(const std::string&)> log;
    std::string logName;
    // Standard error and output of the process; a terminal when standard error is one.
    static BoardOutput Standard();
};

class Board {
public:
    Board(std::vector<std::string> names, BoardOutput output = BoardOutput::Standard());
    // finish()
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Hand over a message (one or more lines) or a unit's result text; both are written by the
    // board's thread in the order handed over.
    void message(const std::string& text);
    void result(const std::string& text);
    // The step a port is at (and where it stopped).
    void step(std::size_t slot, const std::string& text);
    std::string where(std::size_t slot);
    // Waits until everything handed over is written; the lines go, and what follows is written
    // below the last message. Nothing is handed over after it.
    void finish();

private:
    struct Text {
        bool result;
        std::string text;
    };
    void run();

    const BoardOutput output_;
    const std::vector<std::string> names_;
    std::mutex mutex_; // steps_, queue_, changed_, finishing_: never held while writing
    std::condition_variable wake_;
    std::vector<std::string> steps_;
    std::deque<Text> queue_;
    bool changed_ = true;
    bool finishing_ = false;
    std::thread thread_;
};

} // namespace kimbx
