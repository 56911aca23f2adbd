// The program's persistent settings: the user's registry key
// \Software\quendel-electronic\KIMBX, kept by QSettings (a .conf file on Linux).
#pragma once

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kimbx {

class RegistryWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Registry {
public:
    // Opens the key, creating it when it does not exist (unless only to be read: the command
    // line reads the window's choice of adapter and never writes).
    explicit Registry(bool createKey = true);
    ~Registry();

    // A value of the wrong type reads as missing, so that its default applies.
    std::optional<std::uint32_t> readDword(const QString& name) const;
    std::optional<std::int32_t> readInt(const QString& name) const;
    // Stored as a 32-bit integer; any non-zero value reads as true.
    std::optional<bool> readBool(const QString& name) const;
    std::optional<QString> readString(const QString& name) const;

    void writeDword(const QString& name, std::uint32_t value);
    void writeInt(const QString& name, std::int32_t value);
    void writeBool(const QString& name, bool value);
    void writeString(const QString& name, const QString& value);

    // Stores the values written so far; a store that cannot be written throws
    // RegistryWriteError, which the program's error display shows like any toolkit error.
    void commit();

private:
    void write(const QString& name, const QVariant& value);

    std::unique_ptr<QSettings> settings_;
};

// The language the technician chose for the program ("de" or "en", the value "Language"), or
// `fallback` when none is stored (or something else is). Reading never creates the key.
std::string StoredLanguage(const std::string& fallback);
// Stores the choice; throws RegistryWriteError like commit().
void StoreLanguage(const std::string& language);

} // namespace kimbx
