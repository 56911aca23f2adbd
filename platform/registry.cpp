/*
 * Wraps a native-format, user-scope QSettings store for typed reads and writes. Reads go through
 * readInteger or the raw value and treat an absent name or a string list as missing. Writes skip a
 * value already stored with the same text, and commit syncs and throws RegistryWriteError when the
 * sync fails. StoredLanguage and StoreLanguage each use a Registry of their own, and the reader
 * never creates the store.
 */
#include "platform/registry.h"

#include "platform/file_io.h"
#include "platform/i18n.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kimbx {

Registry::Registry(bool createKey)
    : settings_(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            "quendel-electronic", "KIMBX")) {
    const QString file = settings_->fileName();
    // The store file is set up only when asked for and still absent: its folder is made first,
    // then MakePrivateFile is given the file name in the local file encoding.
    if (createKey && !file.isEmpty() && !QFileInfo::exists(file)) {
        // Made in its folder, which is walked once, never through another user's link.
        QDir().mkpath(QFileInfo(file).absolutePath());
        MakePrivateFile(QFile::encodeName(file).toStdString());
    }
}

Registry::~Registry() {
    // Flushes pending values on destruction; a failed sync here is not reported, only commit
    // throws.
    settings_->sync();
}

namespace {
std::optional<qlonglong> readInteger(const QSettings& s, const QString& name) {
    if (!s.contains(name)) return std::nullopt;
    const QVariant v = s.value(name);
    if (v.typeId() == QMetaType::QStringList) return std::nullopt;
    bool ok = false;
    // Text with blanks around it still parses: " 42 " gives 42, while "", "4x" or "1.5" read as
    // missing.
    const qlonglong n = v.toString().trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}
} // namespace

std::optional<std::uint32_t> Registry::readDword(const QString& name) const {
    const auto n = readInteger(*settings_, name);
    // Accepts INT32_MIN through UINT32_MAX and wraps into 32 bits, so a stored -1 reads as
    // 4294967295.
    if (!n || *n < INT32_MIN || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::int32_t> Registry::readInt(const QString& name) const {
    const auto n = readInteger(*settings_, name);
    if (!n || *n < INT32_MIN || *n > UINT32_MAX) return std::nullopt;
    // Same range as readDword, reinterpreted as signed, so a stored 4294967295 reads as -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*n));
}

std::optional<bool> Registry::readBool(const QString& name) const {
    const auto n = readInt(name);
    if (!n) return std::nullopt;
    return *n != 0;
}

std::optional<QString> Registry::readString(const QString& name) const {
    if (!settings_->contains(name)) return std::nullopt;
    const QVariant v = settings_->value(name);
    if (v.typeId() == QMetaType::QStringList) return std::nullopt;
    return v.toString();
}

void Registry::commit() {
    settings_->sync();
    if (settings_->status() != QSettings::NoError)
        throw RegistryWriteError(CannotOpenText(settings_->fileName().toStdString()));
}

// A value that is stored already is not written again, so that a store without changes is
// never rewritten (QSettings rewrites its file for any value set).
void Registry::write(const QString& name, const QVariant& value) {
    if (settings_->contains(name)) {
        const QVariant stored = settings_->value(name);
        // Compared as text, so writeBool(true) over a stored "1", or writeInt(5) over "5", writes
        // nothing; a stored string list is always replaced.
        if (stored.typeId() != QMetaType::QStringList && stored.toString() == value.toString())
            return;
    }
    settings_->setValue(name, value);
}

void Registry::writeDword(const QString& name, std::uint32_t value) {
    write(name, static_cast<qulonglong>(value));
}
void Registry::writeInt(const QString& name, std::int32_t value) {
    write(name, value);
}
void Registry::writeBool(const QString& name, bool value) {
    // Stored as 1 or 0, so readBool reads it back through readInt.
    write(name, value ? 1 : 0);
}
void Registry::writeString(const QString& name, const QString& value) {
    write(name, value);
}

std::string StoredLanguage(const std::string& fallback) {
    // Registry(false), so reading the language never creates the store.
    const std::optional<QString> stored = Registry(false).readString("Language");
    if (stored && (*stored == "de" || *stored == "en")) return stored->toStdString();
    return fallback;
}

void StoreLanguage(const std::string& language) {
    Registry reg;
    reg.writeString("Language", QString::fromStdString(language));
    reg.commit();
}

} // namespace kimbx
