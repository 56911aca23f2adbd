#include "station/board.h"

#include "history/store.h"
#include "platform/file_io.h"

#include <algorithm>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kimbx {

namespace {

// The first `width` characters of a UTF-8 line (a character is never cut in two).
std::string Cut(const std::string& line, int width) {
    int characters = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if ((c & 0xC0) == 0x80) continue; // a continuation byte
        if (characters++ == width) return line.substr(0, i);
    }
    return line;
}

// Takes the board of `drawn` lines away, the cursor left where its first line was. An erase to
// the end of the screen from the screen's first row clears the whole screen, which some terminals
// (tmux) first scroll into their scrollback: a board as high as the screen (it may stand in that
// row) has its lines erased one by one instead.
std::string Erase(int drawn, bool fillsScreen) {
    if (drawn <= 0) return {};
    const std::string up = "\033[" + std::to_string(drawn) + "A\r";
    if (!fillsScreen) return up + "\033[J";
    std::string erase = up;
    for (int i = 0; i < drawn; ++i) erase += "\033[K\n";
    return erase + up;
}

// How many characters a UTF-8 line holds.
int Characters(const std::string& line) {
    return static_cast<int>(std::count_if(line.begin(), line.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// What a step says a port is at: its first word ("programming" of "programming 5/232").
std::string Kind(const std::string& step) {
    return step.substr(0, step.find(' '));
}

std::string PortLine(const std::string& name, const std::string& step) {
    std::string line = name;
    if (line.size() < 14) line.resize(14, ' ');
    return line + " " + step;
}

} // namespace

std::vector<std::string> BoardLines(const std::vector<std::string>& names,
                                    const std::vector<std::string>& steps, TerminalSize size) {
    const std::size_t room = static_cast<std::size_t>(std::max(1, size.rows - 1));
    const int width = std::max(1, size.columns - 1);
    std::vector<std::string> lines;
    const std::size_t shown = names.size() <= room ? names.size() : room - 1;
    for (std::size_t i = 0; i < shown; ++i)
        lines.push_back(Cut(PortLine(names[i], steps[i]), width));
    if (shown < names.size()) {
        // The rest counted by what they are at, in the order of their first port.
        std::vector<std::pair<std::string, int>> counts;
        for (std::size_t i = shown; i < names.size(); ++i) {
            const std::string kind = Kind(steps[i]);
            const auto it = std::find_if(counts.begin(), counts.end(),
                                         [&](const auto& c) { return c.first == kind; });
            if (it == counts.end())
                counts.emplace_back(kind, 1);
            else
                ++it->second;
        }
        const std::size_t rest = names.size() - shown;
        std::string line =
            shown == 0 ? std::to_string(rest) + " ports: " : "+" + std::to_string(rest) + " more: ";
        for (std::size_t i = 0; i < counts.size(); ++i)
            line += (i ? ", " : "") + std::to_string(counts[i].second) + " " + counts[i].first;
        lines.push_back(Cut(line, width));
    }
    return lines;
}

BoardOutput BoardOutput::Standard() {
    BoardOutput o;
    o.messages = [](const std::string& text) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    };
    o.results = [](const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    };
    o.terminal = ::isatty(STDERR_FILENO) == 1;
    // The station's log in the user's data folder: each line with its UTC time.
    o.logName = HistoryDataFolder() + "/station.log";
    o.log = [name = o.logName](const std::string& line) {
        const std::string folder = name.substr(0, name.rfind('/'));
        return MakePrivateFolder(folder) &&
               AppendToRegularFile(name, RecordTimeNow() + " " + line + "\n");
    };
    o.size = [] {
        TerminalSize size;
        winsize w{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_row > 0 && w.ws_col > 0) {
            size.rows = w.ws_row;
            size.columns = w.ws_col;
        }
        return size;
    };
    return o;
}

Board::Board(std::vector<std::string> names, BoardOutput output)
    : output_(std::move(output)), names_(std::move(names)), steps_(names_.size(), "waiting") {
    thread_ = std::thread([this] { run(); });
}

Board::~Board() {
    finish();
}

void Board::message(const std::string& text) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back({false, text + "\n"});
    }
    wake_.notify_one();
}

void Board::result(const std::string& text) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back({true, text});
    }
    wake_.notify_one();
}

void Board::step(std::size_t slot, const std::string& text) {
    {
        const std::lock_guard lock(mutex_);
        if (steps_.at(slot) == text) return;
        steps_[slot] = text;
        changed_ = true;
    }
    wake_.notify_one();
    if (output_.stepped) output_.stepped(slot, text);
}

std::string Board::where(std::size_t slot) {
    const std::lock_guard lock(mutex_);
    return steps_.at(slot);
}

void Board::finish() {
    {
        const std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void Board::run() {
    int drawn = 0;                // lines of the board on the terminal now
    bool started = false;         // the board was drawn once
    int budget = -1;              // message lines the terminal may still scroll away; -1: not known
    std::deque<std::string> area; // the newest messages beyond the budget, drawn with the board
    std::size_t logged = 0;       // message lines beyond the budget: in the log, not above
    bool logFailed = false;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return changed_ || !queue_.empty() || finishing_; });
        std::deque<Text> texts;
        texts.swap(queue_);
        const std::vector<std::string> steps = steps_;
        changed_ = false;
        const bool last = finishing_;
        lock.unlock();

        // Written without the lock: the ports hand over meanwhile. One writer for the board and
        // what goes above it: the board is erased, the messages and results written, the board
        // drawn again below them.
        const TerminalSize size = output_.terminal ? output_.size() : TerminalSize{};
        const std::size_t areaRoom = static_cast<std::size_t>(std::max(1, (size.rows - 1) / 4));
        // The blank line before the board and the line that says where the others are belong
        // to the screenful too.
        if (budget < 0) budget = std::max(0, size.rows - 2);
        std::string board;
        board = Erase(drawn, drawn >= size.rows - 1);
        if (output_.terminal && !started) {
            // A blank line first: a board that leaves a row free never stands in the screen's
            // first row then, also once the screen scrolled.
            board += "\n";
            started = true;
        }
        drawn = 0;
        std::string above; // messages that stand above the board, written in one piece
        auto flush = [&] {
            if (above.empty()) return;
            output_.messages(board + above);
            board.clear();
            above.clear();
        };
        for (const Text& t : texts) {
            if (t.result) {
                flush();
                if (!board.empty()) output_.messages(board);
                board.clear();
                output_.results(t.text);
                continue;
            }
            if (!output_.terminal || !output_.log) {
                flush();
                if (!board.empty()) output_.messages(board);
                board.clear();
                output_.messages(t.text);
                continue;
            }
            // On a terminal, messages scroll away above the board up to a screenful in a run;
            // beyond that they go to the log, and the newest of them are shown with the board in
            // a few lines of their own: the scrollback keeps no copies of the board and is not
            // flooded by what a station's ports say. A line the log does not take is written
            // above the board all the same.
            std::size_t from = 0;
            while (from < t.text.size()) {
                std::size_t end = t.text.find('\n', from);
                if (end == std::string::npos) end = t.text.size();
                std::string line = t.text.substr(from, end - from);
                from = end + 1;
                // A line wider than the terminal takes the rows it wraps into.
                const int rows =
                    std::max(1, (Characters(line) + size.columns - 1) / std::max(1, size.columns));
                bool toLog = budget < rows && !logFailed;
                if (toLog && !output_.log(line)) {
                    logFailed = true;
                    toLog = false;
                    above += "kimbx: " + output_.logName +
                             " cannot be written; the messages stay on the terminal\n";
                }
                if (!toLog) {
                    budget = std::max(0, budget - rows);
                    above += line + "\n";
                    continue;
                }
                budget = 0;
                ++logged;
                area.push_back(std::move(line));
                if (area.size() > areaRoom) area.pop_front();
            }
        }
        flush();
        if (output_.terminal && !last) {
            // The area's lines above the ports', as many as leave the ports a line at least.
            const int width = std::max(1, size.columns - 1);
            const std::size_t shown =
                std::min(area.size(), static_cast<std::size_t>(std::max(0, size.rows - 2)));
            for (std::size_t i = area.size() - shown; i < area.size(); ++i)
                board += Cut(area[i], width) + "\033[K\n";
            const std::vector<std::string> lines =
                BoardLines(names_, steps, {size.rows - static_cast<int>(shown), size.columns});
            for (const std::string& l : lines) board += l + "\033[K\n";
            drawn = static_cast<int>(shown + lines.size());
        }
        if (last && logged > 0)
            board += "kimbx: " + std::to_string(logged) +
                     " message line(s) beyond a screenful are only in " + output_.logName + "\n";
        if (!board.empty()) output_.messages(board);

        lock.lock();
        if (last && queue_.empty()) return;
    }
}

} // namespace kimbx
