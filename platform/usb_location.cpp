#include "platform/usb_location.h"

#include <filesystem>
#include <system_error>

namespace kimbx {

bool IsUsbLocation(const std::string& text) {
    const std::size_t dash = text.find('-');
    if (dash == 0 || dash == std::string::npos || dash > 3) return false;
    for (std::size_t i = 0; i < dash; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // Port numbers of one to three digits, at most seven hubs deep.
    int digits = 0, ports = 1;
    for (std::size_t i = dash + 1; i < text.size(); ++i) {
        if (text[i] == '.') {
            if (digits == 0 || ++ports > 7) return false;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return digits > 0;
}

std::optional<std::string> UsbLocationOfSerialDevice(const std::string& path,
                                                     const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code error;
    // The device file itself, through the by-path link (relative links stay below the root).
    const fs::path device = fs::canonical(root + path, error);
    if (error) return std::nullopt;
    const std::string tty = device.filename().string();
    if (tty.empty() || tty == "." || tty == "..") return std::nullopt;
    const fs::path inSysfs = fs::canonical(root + "/sys/class/tty/" + tty + "/device", error);
    if (error) return std::nullopt;
    // The USB device is the innermost folder named as a location (its interfaces add ":1.0").
    std::optional<std::string> location;
    for (const fs::path& part : inSysfs)
        if (IsUsbLocation(part.string())) location = part.string();
    return location;
}

} // namespace kimbx
