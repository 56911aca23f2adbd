/*
 * Reads and writes the simulated sensor's EEPROM as a raw file through the platform file helpers.
 * LoadEeprom maps the read result to an EepromFile value and copies only a file whose size matches
 * the array, so a failed load leaves the caller's bytes untouched.
 */
#include "sim/sim_memory.h"

#include "platform/file_io.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kimbx::sim {

EepromFile LoadEeprom(const std::string& path, EepromBytes& bytes) {
    std::string content;
    switch (ReadRegularFile(path, content)) {
    case FileRead::Missing:
        return EepromFile::Missing;
    case FileRead::Unreadable:
        return EepromFile::Unusable;
    case FileRead::Ok:
        break;
    }
    // A file of 255 or 257 bytes counts as unusable and changes nothing.
    if (content.size() != bytes.size()) return EepromFile::Unusable;
    std::copy(content.begin(), content.end(), bytes.begin());
    return EepromFile::Loaded;
}

bool SaveEeprom(const std::string& path, const EepromBytes& bytes) {
    // The sensor's memory is the user's own: its folder 0700 when made here, the file 0600.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare file name has no folder part, so no folder is made.
    if (!folder.empty() && !MakePrivateFolder(folder.string())) return false;
    return WriteFileAtomically(path, std::string(bytes.begin(), bytes.end()), 0600);
}

} // namespace kimbx::sim
