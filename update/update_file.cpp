#include "update/update_file.h"

#include "platform/i18n.h"

#include <QFileInfo>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace kimbx {

bool IsUpdateFileName(const QString& path, const QLocale& locale) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype point = name.lastIndexOf('.');
    const QString extension = point < 0 ? QString() : name.mid(point);
    return locale.toUpper(name).contains(QLatin1String("KIMB")) &&
           locale.toLower(extension) == QLatin1String(".hex");
}

UpdateImage::UpdateImage() {
    for (HexRegion& r : regions) r = HexRegion{};
}

UpdateImage::~UpdateImage() {
    release();
}

void UpdateImage::release() {
    for (HexRegion& r : regions) hex2bin_region_free(&r);
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Only a regular file is read: a folder, a device or a pipe counts as a file that cannot be
// opened (and a pipe would make the read wait for ever).
std::FILE* OpenRegularFile(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return nullptr;
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return nullptr;
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

} // namespace

UpdateFileStatus LoadUpdateFile(const std::string& path, UpdateImage& image) {
    image.release();
    const std::unique_ptr<std::FILE, FileCloser> file(OpenRegularFile(path));
    if (!file) return UpdateFileStatus::CannotOpen;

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
        return Fmt("Fehler: kein Speicher für die Datei %s", shownPath.c_str());
    case UpdateFileStatus::NotHex:
        return Fmt("Fehler: Datei %s ist kein gueltges Hex-File\n", shownPath.c_str());
    case UpdateFileStatus::NoApplication:
        return Fmt("Fehler: Datei %s enthält keine Daten für das Geräteprogramm",
                   shownPath.c_str());
    }
    return {};
}

} // namespace kimbx
