/*
 * Loads a firmware file into the two-region update image and turns the load result into a log
 * line. LoadUpdateFile frees the image, reads the whole file into memory, opens that text as a
 * stream, sets up both regions in layout order, parses the stream and checks that the application
 * region received data. Every failure after a region was set up frees the image again. UpdateImage
 * owns the region buffers, and release must come before each new region init.
 */
#include "update/update_file.h"

#include "platform/i18n.h"

#include "platform/file_io.h"

#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kimbx {

// No point in the name gives an empty extension, which fails the rule; with several points only
// the last counts, so "KIMB.hex.bak" fails.
bool IsUpdateFileName(const QString& path, const QLocale& locale) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype point = name.lastIndexOf('.');
    const QString extension = point < 0 ? QString() : name.mid(point);
    return locale.toUpper(name).contains(QLatin1String("KIMB")) &&
           locale.toLower(extension) == QLatin1String(".hex");
}

// Zeroed regions have null buffers, so release on an image that was never loaded frees nothing.
UpdateImage::UpdateImage() {
    for (HexRegion& r : regions) r = HexRegion{};
}

UpdateImage::~UpdateImage() {
    release();
}

void UpdateImage::release() {
    for (HexRegion& r : regions) hex2bin_region_free(&r);
}

UpdateFileStatus LoadUpdateFile(const std::string& path, UpdateImage& image) {
    image.release();
    // Only a regular file is read, whole, before the parse: a folder, a device or a pipe is a
    // file that cannot be opened, and nothing waits for a writer.
    std::string text;
    if (ReadRegularFile(path, text) != FileRead::Ok) return UpdateFileStatus::CannotOpen;
    // Empty text gets this static buffer instead of the string's own data.
    static char empty[1] = {0};
    // The stream reads from the buffer of text, which is declared first and so outlives it.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        text.empty() ? fmemopen(empty, 0, "r") : fmemopen(text.data(), text.size(), "r"),
        &std::fclose);
    if (!file) return UpdateFileStatus::NoMemory;

    const HexRegionLayout layouts[kUpdateRegionCount] = {kUpdateApplicationRegion,
                                                         kUpdateUpperRegion};
    for (std::size_t i = 0; i < kUpdateRegionCount; ++i) {
        const HexRegionLayout& l = layouts[i];
        if (hex2bin_region_init(l.start, l.end, l.mask, l.fill, &image.regions[i]) != 0) {
            image.release();
            return UpdateFileStatus::NoMemory;
        }
    }
    if (hex2bin_parse(file.get(), kUpdateRegionCount, image.regions, nullptr) != 0) {
        // What was copied before the faulty line must never reach the sensor.
        image.release();
        return UpdateFileStatus::NotHex;
    }
    const HexRegion& application = image.application();
    // The parse starts lowest at end (0x39FF) and highest at start (0), so lowest > highest means
    // no record landed in the region.
    if (application.lowest > application.highest) {
        image.release();
        return UpdateFileStatus::NoApplication;
    }
    return UpdateFileStatus::Loaded;
}

std::string UpdateFileReport(UpdateFileStatus status, const std::string& shownPath) {
    switch (status) {
    case UpdateFileStatus::Loaded:
        return {};
    case UpdateFileStatus::CannotOpen:
        return _("Fehler: kann Datei nicht öffnen");
    case UpdateFileStatus::NoMemory:
        return Fmt("Fehler: %s", std::strerror(ENOMEM));
    case UpdateFileStatus::NotHex:
        return Fmt("Fehler: Datei %s ist kein gueltges Hex-File\n", shownPath.c_str());
    case UpdateFileStatus::NoApplication:
        return _("Fehler: Falsche Datei!!!"); // nothing for the sensor's program memory
    }
    return {};
}

} // namespace kimbx
