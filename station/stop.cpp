#include "station/stop.h"

#include "station/exit_codes.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace kimbx::station {

namespace {

// Ctrl-C (or SIGTERM) received so far. The handler only counts; the ports ask between frames.
// A lock-free atomic, so that the handler and every port's thread see it alike.
std::atomic<int> g_stops{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first Ctrl-C stops every port between two frames and releases its sensor. The second
// stops them at once: no more frames or pins, but the records of the units and the summary are
// still written. A third ends the program there and then.
extern "C" void OnStopSignal(int) {
    const int saved = errno; // the interrupted code may be about to read it
    const int before = g_stops.fetch_add(1);
    if (before == 1) {
        static const char text[] =
            "\nkimbx: stopping at once, the sensors as they are; the records and the results are "
            "still written (Ctrl-C again ends the program without them)\n";
        [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text, sizeof text - 1);
    } else if (before >= 2) {
        static const char text[] = "\nkimbx: ended at once; records of operations still running "
                                   "are lost, and a sensor may still be in its configuration "
                                   "dialogue or boot loader\n";
        [[maybe_unused]] const auto n = ::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(kExitInterrupted);
    }
    errno = saved;
}

} // namespace

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // A write that waits for a slow terminal or a full pipe goes on after the signal instead of
    // failing as a file error.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed output (kimbx read | head -1) must not end the program before the sensor is
    // released: the write fails instead, and the exit code tells.
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() {
    return g_stops.load() != 0;
}

bool StopAtOnce() {
    return g_stops.load() >= 2;
}

void RequestStop() {
    g_stops.fetch_add(1);
}

void ClearStop() {
    g_stops.store(0);
}

} // namespace kimbx::station
