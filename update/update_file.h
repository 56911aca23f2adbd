// The firmware file of an update: its name rule, and its loading into the memory image that the
// boot loader receives.
//
// An update file is an Intel HEX file whose name (without its folder) contains "KIMB" in upper
// case and whose extension is ".hex" in lower case, both case conversions by the user's locale.
// It is loaded into the sensor's program memory of 16384 bytes: the application region
// 0x0000-0x39FF, which is programmed, and the upper region 0x3A00-0x3FFF above it, which holds
// the boot loader and is never written. The file is loaded and checked completely before the
// sensor is switched into its update mode, so that a file that cannot be used never leaves the
// sensor without a program.
#pragma once

#include "update/hex2bin.h"

#include <QLocale>
#include <QString>
#include <string>

namespace kimbx {

// The file-name rule: name upper-cased contains "KIMB", extension (from the last point of the
// name, point included) lower-cased equals ".hex". Only the name counts, not its folders.
bool IsUpdateFileName(const QString& path, const QLocale& locale = QLocale());

// The two regions of the sensor's program memory, filled from the file. Owns their buffers.
class UpdateImage {
public:
    UpdateImage();
    ~UpdateImage();
    UpdateImage(const UpdateImage&) = delete;
    UpdateImage& operator=(const UpdateImage&) = delete;

    HexRegion regions[kUpdateRegionCount];
    const HexRegion& application() const { return regions[kUpdateApplicationRegionIndex]; }
    const HexRegion& upper() const { return regions[kUpdateUpperRegionIndex]; }
    // Frees both buffers.
    void release();
};

enum class UpdateFileStatus {
    Loaded,        // the application region holds the file's data
    CannotOpen,    // not a regular file, or it cannot be opened for reading
    NoMemory,      // a region's buffer could not be allocated; nothing was parsed
    NotHex,        // the file is no valid Intel HEX file
    NoApplication, // valid, but no data for the application region
};

// Opens the file (a path in the file system's encoding), parses it into a fresh image and checks
// that the application region received data.
UpdateFileStatus LoadUpdateFile(const std::string& path, UpdateImage& image);

// The log line for a failed load, through the catalogue, with the path as the user chose it
// (UTF-8); empty for Loaded.
std::string UpdateFileReport(UpdateFileStatus status, const std::string& shownPath);

} // namespace kimbx
