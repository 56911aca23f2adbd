#include "cli/common.h"

#include "history/history.h"
#include "history/store.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

namespace kimbx::cli {

std::string ProgramFolder(const char* argv0) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return self.parent_path().string();
    return std::filesystem::absolute(argv0, error).parent_path().string();
}

std::string HistoryLocation(const Options& o) {
    return o.historyLocation.empty() ? ChosenHistoryLocation() : o.historyLocation;
}

bool NothingRecordedYet(const std::string& location) {
    struct stat st {};
    return !IsPostgresUrl(location) && ::stat(location.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace kimbx::cli
