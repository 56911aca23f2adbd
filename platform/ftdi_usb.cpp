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
    // When the bytes written so far have surely left the chip, even if it never reports its
    // transmitter empty (microseconds on the clock).
    std::int64_t drainedByUs = 0;
};

namespace {

// Line status bit TEMT (transmitter empty) in the high byte of libftdi's modem status.
constexpr unsigned short kTransmitterEmpty = 0x4000;
// Slack on top of the wire time before written bytes count as gone without the chip's word.
constexpr std::int64_t kDrainSlackUs = 100'000;

std::string serialNumber(ftdi_context* ctx, libusb_device* dev) {
    char serial[128] = {};
    if (ftdi_usb_get_strings2(ctx, dev, nullptr, 0, nullptr, 0, serial, sizeof serial) != 0)
        return {};
    return serial;
}

// Bus number and port path from the root hub, e.g. "1-2.3" (as the kernel names the device).
std::string location(libusb_device* dev) {
    std::string path = std::to_string(libusb_get_bus_number(dev));
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    for (int i = 0; i < n; ++i) path += (i ? "." : "-") + std::to_string(ports[i]);
    return path;
}

// The same with its prefix in the key of a port ID, e.g. "usb:1-2.3".
std::string busPath(libusb_device* dev) {
    return "usb:" + location(dev);
}

struct Listed {
    libusb_device* dev;
    std::string key;
};

// The attached adapters with the key that finds each again: its serial number; the bus and
// port path added when adapters share a serial number (clones and unprogrammed chips do), so
// that each keeps an ID of its own as long as it stays on its port; the path alone without one.
// The list holds references until ftdi_list_free.
std::vector<Listed> listAdapters(ftdi_context* ctx, ftdi_device_list** list) {
    std::vector<Listed> out;
    *list = nullptr;
    if (ftdi_usb_find_all(ctx, list, 0, 0) < 0) return out;
    std::vector<std::string> serials;
    for (ftdi_device_list* d = *list; d; d = d->next) {
        serials.push_back(serialNumber(ctx, d->dev));
        out.push_back({d->dev, {}});
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::string& serial = serials[i];
        if (serial.empty())
            out[i].key = busPath(out[i].dev);
        else if (std::count(serials.begin(), serials.end(), serial) == 1)
            out[i].key = "sn:" + serial;
        else
            out[i].key = "sn:" + serial + "@" + busPath(out[i].dev);
    }
    return out;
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
    const std::lock_guard lock(mutex_);
    return std::find(open_.begin(), open_.end(), p) != open_.end() ? p : nullptr;
}

// The bus is asked without the lock (on a libftdi context of its own); only the new list is put
// in place under it.
FtStatus UsbFtdi::CreateDeviceInfoList(std::uint32_t& n) {
    n = 0;
    std::vector<Found> found;
    ftdi_context* ctx = ftdi_new();
    if (!ctx) {
        const std::lock_guard lock(mutex_);
        found_.clear();
        return FT_OTHER_ERROR;
    }
    ftdi_device_list* list = nullptr;
    for (const Listed& l : listAdapters(ctx, &list)) {
        char description[128] = {}, serial[128] = {};
        if (ftdi_usb_get_strings2(ctx, l.dev, nullptr, 0, description, sizeof description, serial,
                                  sizeof serial) != 0)
            description[0] = serial[0] = 0;
        found.push_back({fnv1a32(l.key), l.key, serial, description, location(l.dev)});
    }
    ftdi_list_free(&list);
    ftdi_free(ctx);
    const std::lock_guard lock(mutex_);
    found_ = std::move(found);
    n = static_cast<std::uint32_t>(found_.size());
    return FT_OK;
}

FtStatus UsbFtdi::GetPortId(std::uint32_t index, std::uint32_t& portId) {
    const std::lock_guard lock(mutex_);
    if (index >= found_.size()) return FT_DEVICE_NOT_FOUND;
    portId = found_[index].portId;
    return FT_OK;
}

FtStatus UsbFtdi::GetDeviceInfoDetail(std::uint32_t index, std::string& serialNumber,
                                      std::string& description) {
    const std::lock_guard lock(mutex_);
    if (index >= found_.size()) return FT_DEVICE_NOT_FOUND;
    serialNumber = found_[index].serialNumber;
    description = found_[index].description;
    return FT_OK;
}

FtStatus UsbFtdi::GetLocation(std::uint32_t index, std::string& location) {
    const std::lock_guard lock(mutex_);
    if (index >= found_.size()) return FT_DEVICE_NOT_FOUND;
    location = found_[index].location;
    return FT_OK;
}

FtStatus UsbFtdi::Open(int index, FtHandle& handle) {
    handle = 0;
    std::string wanted;
    {
        const std::lock_guard lock(mutex_);
        if (index < 0 || static_cast<std::size_t>(index) >= found_.size())
            return FT_DEVICE_NOT_FOUND;
        wanted = found_[static_cast<std::size_t>(index)].key;
    }
    ftdi_context* ctx = ftdi_new();
    if (!ctx) return FT_OTHER_ERROR;
    ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    bool opened = false;
    ftdi_device_list* list = nullptr;
    for (const Listed& l : listAdapters(ctx, &list)) {
        if (l.key != wanted) continue;
        opened = ftdi_usb_open_dev(ctx, l.dev) == 0;
        break;
    }
    ftdi_list_free(&list);
    if (!opened) {
        ftdi_free(ctx);
        return FT_DEVICE_NOT_OPENED;
    }
    auto* p = new Port{ctx, 1500, clock_.nowUs()};
    {
        const std::lock_guard lock(mutex_);
        open_.push_back(p);
    }
    handle = reinterpret_cast<FtHandle>(p);
    return FT_OK;
}

// The handle leaves the set under the lock; the chip is let go outside it.
FtStatus UsbFtdi::Close(FtHandle handle) {
    auto* p = reinterpret_cast<Port*>(handle);
    {
        const std::lock_guard lock(mutex_);
        const auto it = std::find(open_.begin(), open_.end(), p);
        if (it == open_.end()) return FT_INVALID_HANDLE;
        open_.erase(it);
    }
    ftdi_usb_close(p->ctx);
    ftdi_free(p->ctx);
    delete p;
    return FT_OK;
}

// libftdi multiplies the rate by four while a bit mode is on, for the bit-bang clock of the
// data pins. The CBUS mode leaves the UART on the data pins at the rate of its divisor, so the
// rate goes to the chip as asked whether the pins were set before or not.
FtStatus UsbFtdi::SetBaudRate(FtHandle handle, std::uint32_t baud) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    const unsigned char bitbang = p->ctx->bitbang_enabled;
    if (p->ctx->bitbang_mode == BITMODE_CBUS) p->ctx->bitbang_enabled = 0;
    const int r = ftdi_set_baudrate(p->ctx, static_cast<int>(baud));
    p->ctx->bitbang_enabled = bitbang;
    return r == 0 ? FT_OK : FT_IO_ERROR;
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
    // 10 bits per byte (8N1) at the chip's rate, one after the other.
    const std::int64_t baud = std::max(p->ctx->baudrate, 300);
    const std::int64_t wireUs = (std::int64_t(r) * 10'000'000 + baud - 1) / baud;
    p->drainedByUs = std::max(p->drainedByUs, clock_.nowUs()) + wireUs;
    return FT_OK;
}

// libftdi's read returns 0 about every latency period while nothing has arrived, so the read
// loops against a monotonic deadline until n bytes have come. Each call waits for the chip's
// next packet up to libftdi's USB read time-out (5 s unless set), so that time-out is set to
// what is left of the deadline: a chip that sends nothing at all ends the read at the deadline,
// with the bytes that came, and not as a driver error. Other requests of libftdi wait with the
// same time-out, so it goes back to its value afterwards.
FtStatus UsbFtdi::Read(FtHandle handle, std::uint8_t* buffer, std::uint32_t n, std::uint32_t& got) {
    got = 0;
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    const int usbTimeoutMs = p->ctx->usb_read_timeout;
    const std::int64_t deadline = clock_.nowUs() + std::int64_t(p->readTimeoutMs) * 1000;
    FtStatus status = FT_OK;
    while (got < n) {
        const std::int64_t leftMs = (deadline - clock_.nowUs() + 999) / 1000;
        p->ctx->usb_read_timeout = static_cast<int>(std::clamp<std::int64_t>(leftMs, 1, 60'000));
        const int r = ftdi_read_data(p->ctx, buffer + got, static_cast<int>(n - got));
        if (r == LIBUSB_ERROR_TIMEOUT) break;
        if (r < 0) {
            status = FT_IO_ERROR;
            break;
        }
        got += static_cast<std::uint32_t>(r);
        if (got >= n || clock_.nowUs() >= deadline) break;
        if (r == 0) clock_.sleepUntilUs(std::min(deadline, clock_.nowUs() + 2000));
    }
    p->ctx->usb_read_timeout = usbTimeoutMs;
    return status;
}

// The receive count is what libftdi holds already read from the chip. The transmit queue
// counts as empty when the chip's line status says its transmitter is empty (TEMT), or at the
// latest when the bytes written have had their wire time and some slack: a chip that never
// says so (a handshake line that never comes) must not hold the program forever.
FtStatus UsbFtdi::GetStatus(FtHandle handle, std::uint32_t& rxQueue, std::uint32_t& txQueue,
                            std::uint32_t& events) {
    Port* p = port(handle);
    if (!p) return FT_INVALID_HANDLE;
    unsigned short modem = 0;
    if (ftdi_poll_modem_status(p->ctx, &modem) < 0) return FT_IO_ERROR;
    const bool transmitterEmpty = (modem & kTransmitterEmpty) != 0;
    rxQueue = static_cast<std::uint32_t>(p->ctx->readbuffer_remaining);
    txQueue = transmitterEmpty || clock_.nowUs() >= p->drainedByUs + kDrainSlackUs ? 0 : 1;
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
