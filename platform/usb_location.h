// Where a USB serial adapter sits on the bus: its bus number and port path, "1-2.3", as the
// kernel names the USB device. A station's fixture position keeps its location whichever adapter
// is plugged in there; /dev/serial/by-path names the same position.
#pragma once

#include <optional>
#include <string>

namespace kimbx {

// True for a location as the kernel names a USB device: the bus number, '-', and the port
// numbers from the root hub joined by '.', "1-2.3".
bool IsUsbLocation(const std::string& text);

// The location of the USB device behind a serial device file, e.g.
// /dev/serial/by-path/pci-0000:00:14.0-usb-0:2.3:1.0-port0 or /dev/ttyUSB0: the links are
// followed to the tty, and the tty's device in sysfs to the USB device it belongs to. Nothing
// when the file is no tty of a USB device (or no longer there: the serial driver lets go of an
// adapter that a program opens through libusb). `root` stands before /dev and /sys, for tests.
std::optional<std::string> UsbLocationOfSerialDevice(const std::string& path,
                                                     const std::string& root = "");

} // namespace kimbx
