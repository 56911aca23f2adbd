/*
 * Finds the program's folder, picks the history location, tells whether a SQLite history has no
 * file yet, and pushes spooled records into the history before a command reads it.
 */
#include "cli/common.h"

#include "history/history.h"
#include "history/store.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace kimbx::cli {

std::string ProgramFolder(const char* argv0) {
    std::error_code error;
    // /proc/self/exe gives the real executable. Where it is unavailable, argv0 made absolute
    // against the current directory is used instead.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self.parent_path().string();
    return std::filesystem::absolute(argv0, error).parent_path().string();
}

std::string HistoryLocation(const Options& o) {
    return o.historyLocation.empty() ? ChosenHistoryLocation() : o.historyLocation;
}

bool NothingRecordedYet(const std::string& location) {
    struct stat st {};
    // Only a missing non-Postgres path (ENOENT) means nothing is recorded. Other stat errors, such
    // as a denied permission, return false.
    return !IsPostgresUrl(location) && ::stat(location.c_str(), &st) != 0 && errno == ENOENT;
}

std::string PushWaitingSpool(const std::string& location) {
    // Only a spool that is there is opened: a command that reads makes no spool of its own.
    struct stat st {};
    // Both the current spool and any earlier spool paths count.
    bool any = ::stat(SpoolPathFor(location).c_str(), &st) == 0;
    for (const std::string& earlier : EarlierSpoolPathsFor(location))
        any = any || ::stat(earlier.c_str(), &st) == 0;
    if (!any) return {};
    std::string warning;
    History history(location, [&warning](const std::string& line) { warning = line; });
    const std::size_t waiting = history.spooled();
    const bool pushed = history.flushSpool();
    const std::size_t left = history.spooled();
    // A successful push with nothing waiting says nothing.
    if (pushed && waiting == 0) return {};
    if (pushed)
        return std::to_string(waiting) + " record(s) that waited in the spool " +
               history.spoolPath() + " were pushed into the history " + history.location();
    return std::to_string(left) + " record(s) still wait in the spool " + history.spoolPath() +
           ": the history " + history.location() + " does not take them (" +
           (history.lastError().empty() ? warning : history.lastError()) +
           "); they are not among the records read";
}

} // namespace kimbx::cli
