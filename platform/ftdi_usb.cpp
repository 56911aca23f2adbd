#include "platform/ftdi_usb.h"

#include <algorithm>
#include <ftdi.h>
#include <libusb.h>

namespace kimbx {

std::uint32_t fnv1a32(const std::string& text) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

struct UsbFtdi::Port {
    ftdi_context* ctx = nullptr;
    std::uint32_t readTimeoutMs = 1500;
};

namespace {

// Serial number of the adapter, or its bus and port path when it has none.
std::string deviceKey(ftdi_context* ctx, libusb_device* dev) {
    char serial[128] = {};
    if (ftdi_usb_get_strings2(ctx, dev, nullptr, 0, nullptr, 0, serial, sizeof serial) == 0 &&
        serial[0] != '\0')
        return std::string("sn:") + serial;
    std::string path = "usb:" + std::to_string(libusb_get_bus_number(dev));
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    for (int i = 0; i < n; ++i) path += (i ? "." : "-") + std::to_string(ports[i]);
    return path;
}

template <typename F> void forEachDevice(ftdi_context* ctx, F&& f) {
    ftdi_device_list* list = nullptr;
    if (ftdi_usb_find_all(ctx, &list, 0, 0) < 0) return;
    for (ftdi_device_list* d = list; d; d = d->next)
        if (!f(d->dev)) break;
    ftdi_list_free(&list);
}

} // namespace

UsbFtdi::~UsbFtdi() {
    for (Port* p : open_) {
        ftdi_usb_close(p->ctx);
        ftdi_free(p->ctx);
        delete p;
    }
}

UsbFtdi::Port* UsbFtdi::port(FtHandle handle) {
    auto* p = reinterpret_cast<Port*>(handle);
    return std::find(open_.begin(), open_.end(), p) != open_.end() ? p : nullptr;
}

FtStatus UsbFtdi::CreateDeviceInfoList(std::uint32_t& n) {
    n = 0;
    found_.clear();
    ftdi_context* ctx = ftdi_new();
    if (!ctx) return FT_OTHER_ERROR;
    forEachDevice(ctx, [&](libusb_device* dev) {
        const std::string key = deviceKey(ctx, dev);
        char description[128] = {}, serial[128] = {};
        if (ftdi_usb_get_strings2(ctx, dev, nullptr, 0, description, sizeof description, serial,
                                  sizeof serial) != 0)
            description[0] = serial[0] = '\0';
        found_.push_back({fnv1a32(key), key, serial, description});
        return true;
    });
    ftdi_free(ctx);
    n = static_cast<std::uint32_t>(found_.size());
    return FT_OK;
}

FtStatus UsbFtdi::GetPortId(std::uint32_t index, std::uint32_t& portId) {
    if (index >= found_.size()) return FT_DEVICE_NOT_FOUND;
    portId = found_[index].portId;
    return FT_OK;
}

FtStatus UsbFtdi::GetDeviceInfoDetail(std::uint32_t index, std::string& serialNumber,
                                      std::string& description) {
    if (index >= found_.size()) return FT_DEVICE_NOT_FOUND;
    serialNumber = found_[index].serialNumber;
    description = found_[index].description;
    return FT_OK;
}

FtStatus UsbFtdi::Open(int index, FtHandle& handle) {
    handle = 0;
    if (index < 0 || static_cast<std::size_t>(index) >= found_.size()) return FT_DEVICE_NOT_FOUND;
    const std::string wanted = found_[static_cast<std::size_t>(index)].key;
    ftdi_context* ctx = ftdi_new();
    if (!ctx) return FT_OTHER_ERROR;
    ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    bool opened = false;
    forEachDevice(ctx, [&](libusb_device* dev) {
        if (deviceKey(ctx, dev) != wanted) return true;
        opened = ftdi_usb_open_dev(ctx, dev) == 0;
        return false;
    });
    if (!opened) {
        ftdi_free(ctx);
        return FT_DEVICE_NOT_OPENED;
    }
    auto* p = new Port{ctx, 1500};
    open_.push_back(p);
    handle = reinterpret_cast<FtHandle>(p);
    return FT_OK;
}

FtStatus UsbFtdi::Close(FtHandle handle) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    ftdi_usb_close(p->ctx);
    ftdi_free(p->ctx);
    open_.erase(std::find(open_.begin(), open_.end(), p));
    delete p;
    return FT_OK;
}

FtStatus UsbFtdi::SetBaudRate(FtHandle handle, std::uint32_t baud) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    return ftdi_set_baudrate(p->ctx, static_cast<int>(baud)) == 0 ? FT_OK : FT_IO_ERROR;
}

FtStatus UsbFtdi::SetDataCharacteristics(FtHandle handle, std::uint8_t wordLength,
                                         std::uint8_t stopBits, std::uint8_t parity) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    const ftdi_bits_type bits = wordLength == 7 ? BITS_7 : BITS_8;
    const ftdi_stopbits_type stop =
        stopBits == 2 ? STOP_BIT_2 : (stopBits == 1 ? STOP_BIT_15 : STOP_BIT_1);
    const ftdi_parity_type par = parity <= 4 ? static_cast<ftdi_parity_type>(parity) : NONE;
    return ftdi_set_line_property(p->ctx, bits, stop, par) == 0 ? FT_OK : FT_IO_ERROR;
}

FtStatus UsbFtdi::SetFlowControl(FtHandle handle, std::uint16_t flow, std::uint8_t, std::uint8_t) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    const int mode = flow == 0 ? SIO_DISABLE_FLOW_CTRL : flow;
    return ftdi_setflowctrl(p->ctx, mode) == 0 ? FT_OK : FT_IO_ERROR;
}

FtStatus UsbFtdi::SetTimeouts(FtHandle handle, std::uint32_t readMs, std::uint32_t) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    p->readTimeoutMs = readMs;
    return FT_OK;
}

FtStatus UsbFtdi::Write(FtHandle handle, const std::uint8_t* buffer, std::uint32_t n,
                        std::uint32_t& written) {
    written = 0;
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    const int r = ftdi_write_data(p->ctx, buffer, static_cast<int>(n));
    if (r < 0) return FT_IO_ERROR;
    written = static_cast<std::uint32_t>(r);
    return FT_OK;
}

// libftdi's read returns 0 about every latency period while nothing has arrived, so the
// read loops against a monotonic deadline until n bytes have come.
FtStatus UsbFtdi::Read(FtHandle handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& got) {
    got = 0;
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    const std::int64_t deadline = clock_.nowUs() + std::int64_t(p->readTimeoutMs) * 1000;
    while (got < n) {
        const int r = ftdi_read_data(p->ctx, buffer + got, static_cast<int>(n - got));
        if (r < 0) return FT_IO_ERROR;
        got += static_cast<std::uint32_t>(r);
        if (got >= n || clock_.nowUs() >= deadline) break;
        if (r == 0) clock_.sleepUntilUs(std::min(deadline, clock_.nowUs() + 2000));
    }
    return FT_OK;
}

FtStatus UsbFtdi::GetStatus(FtHandle handle, std::uint32_t& rxQueue, std::uint32_t& txQueue,
                            std::uint32_t& events) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    unsigned short modem = 0;
    if (ftdi_poll_modem_status(p->ctx, &modem) < 0) return FT_IO_ERROR;
    // libftdi writes synchronously: nothing is left in the transmit queue on return.
    rxQueue = static_cast<std::uint32_t>(p->ctx->readbuffer_remaining);
    txQueue = 0;
    events = 0;
    return FT_OK;
}

FtStatus UsbFtdi::Purge(FtHandle handle, unsigned mask) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    int r = 0;
    if ((mask & 3) == 3)
        r = ftdi_tcioflush(p->ctx);
    else if (mask & FT_PURGE_RX)
        r = ftdi_tciflush(p->ctx);
    else if (mask & FT_PURGE_TX)
        r = ftdi_tcoflush(p->ctx);
    return r == 0 ? FT_OK : FT_IO_ERROR;
}

FtStatus UsbFtdi::GetBitMode(FtHandle handle, std::uint8_t& pins) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    unsigned char value = 0;
    if (ftdi_read_pins(p->ctx, &value) < 0) return FT_IO_ERROR;
    pins = value;
    return FT_OK;
}

FtStatus UsbFtdi::SetBitMode(FtHandle handle, std::uint8_t value, std::uint8_t mode) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    return ftdi_set_bitmode(p->ctx, value, mode) == 0 ? FT_OK : FT_IO_ERROR;
}

} // namespace kimbx
