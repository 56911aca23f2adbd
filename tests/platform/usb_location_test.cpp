// Where an adapter sits on the bus: the form of a location, and the way from a serial device's
// name (its /dev/serial/by-path link) to the USB device in sysfs, in a tree built like the
// kernel's.
#include "platform/usb_location.h"

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace kimbx {
namespace {

TEST(UsbLocation, TheFormIsTheBusAndThePortPath) {
    struct Case {
        const char* text;
        bool location;
    };
    for (const Case& c :
         {Case{"1-2", true}, Case{"1-2.3", true}, Case{"12-1.4.2.1", true}, Case{"3-10.255", true},
          Case{"1-1.1.1.1.1.1.1", true}, Case{"1-1.1.1.1.1.1.1.1", false}, // deeper than USB allows
          Case{"1-", false}, Case{"-2", false}, Case{"1-2.", false}, Case{"1-.2", false},
          Case{"1-2:1.0", false}, // an interface
          Case{"usb1", false}, Case{"1-2345", false}, Case{"1234-1", false}, Case{"1-2 ", false},
          Case{"", false}, Case{"a-1", false}})
        EXPECT_EQ(IsUsbLocation(c.text), c.location) << c.text;
}

class UsbLocationTree : public ::testing::Test {
protected:
    // /dev/ttyUSB0 behind a hub at port 2.3 of bus 1, and its by-path link.
    void SetUp() override {
        namespace fs = std::filesystem;
        const fs::path root = dir.path().toStdString();
        const fs::path device = root / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/"
                                       "1-2.3:1.0/ttyUSB0";
        fs::create_directories(device / "tty/ttyUSB0");
        fs::create_directories(root / "sys/class/tty/ttyUSB0");
        fs::create_symlink(
            "../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2.3/1-2.3:1.0/ttyUSB0",
            root / "sys/class/tty/ttyUSB0/device");
        fs::create_directories(root / "dev/serial/by-path");
        std::ofstream((root / "dev/ttyUSB0").string()) << "";
        std::ofstream((root / "dev/ttyS0").string()) << "";
        fs::create_symlink("../../ttyUSB0",
                           root / "dev/serial/by-path/pci-0000:00:14.0-usb-0:2.3:1.0-port0");
    }
    std::string root() const { return dir.path().toStdString(); }

    QTemporaryDir dir;
};

TEST_F(UsbLocationTree, ASerialDeviceLeadsToItsUsbDevice) {
    EXPECT_EQ(UsbLocationOfSerialDevice("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2.3:1.0-port0",
                                        root()),
              "1-2.3");
    EXPECT_EQ(UsbLocationOfSerialDevice("/dev/ttyUSB0", root()), "1-2.3");
    // No tty of a USB device, or none at all: no location.
    EXPECT_EQ(UsbLocationOfSerialDevice("/dev/ttyS0", root()), std::nullopt);
    EXPECT_EQ(UsbLocationOfSerialDevice("/dev/serial/by-path/gone-port0", root()), std::nullopt);
    EXPECT_EQ(UsbLocationOfSerialDevice("/dev", root()), std::nullopt);
    EXPECT_EQ(UsbLocationOfSerialDevice("", root()), std::nullopt);
}

} // namespace
} // namespace kimbx
