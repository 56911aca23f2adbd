// The libusb-1.0 functions that libftdi1 1.5 (and the program's backend) call, answered by the
// emulated FT232R chips. Everything runs on the caller's thread; a transfer blocks on the
// emulator's clock as long as the chip would keep the host waiting.
//
// Several threads may use the emulator at once, each with chips of its own: the device list, the
// counts and the clock are shared under the emulator's lock (never held while a chip's transfer
// waits), each chip's state under the chip's own lock. Locks are taken in that order (emulator,
// chip, then the log's).
#include "ftdiemu/ft232r.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <libusb.h>
#include <memory>
#include <mutex>

using kimbx::ftdiemu::ChipSetup;
using kimbx::ftdiemu::Ft232r;

// A context carries no state: libusb_init only counts it in contexts_ and libusb_exit takes it off
// the count and deletes it.
struct libusb_context {
    int unused = 0;
};

// One device per chip, owned by the emulator's devices_ for the life of the process. refs counts
// what the host holds (list entries, libusb_ref_device, open handles); it frees nothing and is
// only summed by deviceReferences.
struct libusb_device {
    Ft232r* chip = nullptr;
    std::atomic<int> refs = 0;
};

// claimed mirrors the chip's claimedBy pointing at this handle; autoDetach, set by
// libusb_set_auto_detach_kernel_driver, is read only when the interface is claimed.
struct libusb_device_handle {
    libusb_device* dev = nullptr;
    bool claimed = false;
    bool autoDetach = false;
    bool detachedForClaim = false; // to attach the kernel's driver again on release
};

namespace {

// The identifiers the device descriptor reports and the two bulk endpoints that
// libusb_bulk_transfer dispatches on; any other endpoint gets LIBUSB_ERROR_NOT_FOUND.
constexpr std::uint16_t kVendor = 0x0403, kProduct = 0x6001, kReleaseR = 0x0600;
constexpr std::uint8_t kEndpointIn = 0x81, kEndpointOut = 0x02;

// The comma-separated items of an environment variable (none when it is unset or empty).
std::vector<std::string> Items(const char* name) {
    // Splits at every comma and keeps empty items: "a,,b" gives "a", "", "b" and "a," gives "a",
    // "".
    std::vector<std::string> out;
    const char* value = std::getenv(name);
    if (!value || !*value) return out;
    const std::string text = value;
    std::size_t start = 0;
    // The <= lets the part after the last comma through, even when it is empty: there find returns
    // npos, min turns it into the size, and start moves past the end.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

class EmulatorImpl : public kimbx::ftdiemu::Emulator {
public:
    // The chips and devices themselves stay in chips_ and devices_, so pointers the host still
    // holds stay valid; they only leave the list and report themselves gone. configured_ keeps a
    // later first libusb_init from adding the environment's chips.
    void reset() override {
        const std::lock_guard lock(mutex_);
        for (auto& d : devices_) d->chip->unplug();
        plugged_.clear();
        configured_ = true;
        waits_.most = 0;
    }

    kimbx::ftdiemu::Chip& addChip(const ChipSetup& setup) override {
        const std::lock_guard lock(mutex_);
        // Set here so that a test's chips replace, not join, those of the environment at the first
        // libusb_init.
        configured_ = true;
        return addChipHeld(setup);
    }

    // A transfer that waits on the clock while it changes sees its deadline on the new one: tests
    // change clocks between exchanges, not during one.
    void useClock(kimbx::Clock* clock) override {
        const std::lock_guard lock(mutex_);
        // Every chip in chips_, unplugged ones included, moves its stored times by the difference
        // between the two clocks' readings.
        const std::int64_t from = now();
        clock_ = clock;
        const std::int64_t to = now();
        for (auto& chip : chips_) chip->rebase(from, to);
    }
    void setListReversed(bool reversed) override {
        const std::lock_guard lock(mutex_);
        reversed_ = reversed;
    }
    // Atomic counters, read without the emulator's lock.
    int contexts() const override { return contexts_; }
    int openHandles() const override { return handles_; }
    int mostTransfersWaitingAtOnce() const override { return waits_.most; }
    int deviceReferences() const override {
        const std::lock_guard lock(mutex_);
        int n = 0;
        // Summed over every device ever added, unplugged ones included, so references the host
        // forgot to drop on a pulled-out chip still show.
        for (const auto& d : devices_) n += d->refs;
        return n;
    }

    // Chips from the environment, when no test has set the emulator up: one per serial number of
    // KIMBX_FTDIEMU_SERIALS on bus 1, the k-th (from 1) on port k of the root hub, its sensor
    // with the ID 257 + k; then the
    // unplugs of KIMBX_FTDIEMU_UNPLUG (SERIAL:N, comma-separated).
    void configureOnce() {
        const std::lock_guard lock(mutex_);
        // Only the first call reads the environment; reset and addChip also set configured_, so a
        // test's setup wins over the variables.
        if (configured_) return;
        configured_ = true;
        if (const char* path = std::getenv("KIMBX_FTDIEMU_LOG"); path && *path) {
            // The log's lock is taken inside the emulator's, the order the chips' logging keeps as
            // well.
            const std::lock_guard logLock(logMutex_);
            logPath_ = path;
        }
        std::vector<std::string> serials = Items("KIMBX_FTDIEMU_SERIALS");
        if (serials.empty()) serials = {"KX000001"};
        // Each sensor with an ID of its own, 258 for the first, as a simulated station's.
        std::uint8_t port = 1;
        for (std::string serial : serials) {
            if (serial == "-") serial.clear();
            addChipHeld(
                {serial, 1, {port}, 2400u + port - 1u, static_cast<std::uint16_t>(258 + port - 1)});
            ++port;
        }
        for (const std::string& item : Items("KIMBX_FTDIEMU_UNPLUG")) {
            // The last colon splits, so a serial number may itself contain colons: "X:1:5" names
            // "X:1" with 5 bytes.
            const std::size_t colon = item.rfind(':');
            std::string serial = item.substr(0, colon);
            if (serial == "-") serial.clear();
            char* end = nullptr;
            // Without a colon the count is 0 and the item is reported. strtol must reach the end
            // of the text, so "X:5a" is rejected; "X:" parses nothing and also yields 0.
            const long bytes =
                colon == std::string::npos ? 0 : std::strtol(item.c_str() + colon + 1, &end, 10);
            int chips = 0;
            // The upper bound keeps the count within int for the cast; every chip with a matching
            // serial number gets the count, so duplicates are all armed.
            if (bytes > 0 && end && *end == 0 && bytes <= 1'000'000'000)
                for (auto& chip : chips_)
                    if (chip->setup().serial == serial) {
                        chip->unplugAfterReceiving(static_cast<int>(bytes));
                        ++chips;
                    }
            // Reported both for a bad count and for a well-formed count whose serial number
            // matches no chip.
            if (chips == 0)
                std::fprintf(stderr,
                             "kimbx_ftdiemu: KIMBX_FTDIEMU_UNPLUG: \"%s\" names no chip with a "
                             "byte count of at least 1; ignored\n",
                             item.c_str());
        }
    }

    // plugged_ in plug order, filtered by each chip's present flag, since a chip can pull itself
    // out during a transfer while still in plugged_; then reversed when setListReversed asked for
    // it.
    std::vector<libusb_device*> present() const {
        const std::lock_guard lock(mutex_);
        std::vector<libusb_device*> v;
        for (libusb_device* d : plugged_)
            if (d->chip->present()) v.push_back(d);
        if (reversed_) std::reverse(v.begin(), v.end());
        return v;
    }

    std::atomic<int> contexts_ = 0;
    std::atomic<int> handles_ = 0;

private:
    kimbx::ftdiemu::Chip& addChipHeld(const ChipSetup& setup) {
        // Addresses run 2 to 121 by position in devices_, then repeat: the first chip gets 2, the
        // 121st gets 2 again.
        const auto address = static_cast<std::uint8_t>(2 + devices_.size() % 120);
        // The clock callback goes through clock() at each call, so a later useClock reaches every
        // chip; the log callback carries its own copy of the serial number.
        chips_.push_back(std::make_unique<Ft232r>(
            setup, address, [this]() -> kimbx::Clock& { return clock(); },
            [this, serial = setup.serial](const std::string& e) { log(serial, e); }, waits_));
        // The device is owned by devices_ and listed by raw pointer in plugged_; reset clears only
        // plugged_.
        auto dev = std::make_unique<libusb_device>();
        dev->chip = chips_.back().get();
        plugged_.push_back(dev.get());
        devices_.push_back(std::move(dev));
        return *chips_.back();
    }
    kimbx::Clock& clock() {
        // clock_ is loaded once, so the null check and the returned reference see the same value
        // even while useClock changes it; nullptr means real time.
        kimbx::Clock* c = clock_;
        return c ? *c : real_;
    }
    std::int64_t now() { return clock().nowUs(); }
    void log(const std::string& serial, const std::string& event) {
        const std::lock_guard lock(logMutex_);
        if (logPath_.empty()) return;
        // The file is opened for each line in append mode; logMutex_ keeps lines of different
        // chips from mixing.
        std::ofstream(logPath_, std::ios::app)
            << (serial.empty() ? "-" : serial) << ' ' << event << '\n';
    }

    mutable std::mutex mutex_; // the chips, the device list and its order, configured_
    std::vector<std::unique_ptr<Ft232r>> chips_;          // every chip ever plugged in
    std::vector<std::unique_ptr<libusb_device>> devices_; // stay valid for handles still open
    std::vector<libusb_device*> plugged_;
    kimbx::RealClock real_;
    std::atomic<kimbx::Clock*> clock_ = nullptr; // read by the chips at every step
    kimbx::ftdiemu::Waits waits_;
    bool reversed_ = false;
    bool configured_ = false;
    std::mutex logMutex_; // logPath_ and the file
    std::string logPath_;
};

EmulatorImpl& emulator() {
    // A function-local static pointer, created once even under concurrent first calls, and never
    // deleted.
    static auto* e = new EmulatorImpl; // lives until the process ends, after every handle
    return *e;
}

// The chip behind a handle, or nullptr when it has been pulled out.
Ft232r* chipOf(libusb_device_handle* h) {
    if (!h || !h->dev || !h->dev->chip->present()) return nullptr;
    return h->dev->chip;
}

// The interface, alternate setting and endpoints point into the same block, so one delete through
// the config pointer frees them all.
struct ConfigBlock {
    libusb_config_descriptor config; // first: the block is freed through it
    libusb_interface interface;
    libusb_interface_descriptor altsetting;
    libusb_endpoint_descriptor endpoints[2];
};

// With the chip held.
void releaseClaim(libusb_device_handle* h, Ft232r& chip) {
    // Both sides of the claim are cleared first. Unsent bytes are asked only of a chip still
    // present, and the kernel's driver comes back only if this handle detached it while claiming
    // and the chip is still there.
    h->claimed = false;
    chip.claimedBy = nullptr;
    if (const int unsent = chip.present() ? chip.unsentBytes() : 0)
        chip.note("released with " + std::to_string(unsent) + " bytes not yet sent");
    chip.note("interface released");
    if (h->detachedForClaim && chip.present()) {
        chip.kernelAttached = true;
        chip.note("kernel driver attached");
    }
    h->detachedForClaim = false;
}

} // namespace

extern "C" {

kimbx::ftdiemu::Emulator* kimbx_ftdiemu() {
    return &emulator();
}

// The environment's chips are built before the first context is counted; a null ctx (the default
// context) is only counted.
int libusb_init(libusb_context** ctx) {
    emulator().configureOnce();
    ++emulator().contexts_;
    if (ctx) *ctx = new libusb_context;
    return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* ctx) {
    --emulator().contexts_;
    delete ctx;
}

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    const std::vector<libusb_device*> devices = emulator().present();
    // One extra entry stays null: libusb_free_device_list walks the list up to it.
    auto* out =
        static_cast<libusb_device**>(std::calloc(devices.size() + 1, sizeof(libusb_device*)));
    if (!out) return LIBUSB_ERROR_NO_MEM;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        out[i] = devices[i];
        // Each device listed gets one reference, which libusb_free_device_list drops only when
        // asked to unref.
        ++devices[i]->refs;
    }
    *list = out;
    return static_cast<ssize_t>(devices.size());
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    if (unref_devices)
        for (libusb_device** d = list; *d; ++d) --(*d)->refs;
    std::free(list);
}

libusb_device* libusb_ref_device(libusb_device* dev) {
    ++dev->refs;
    return dev;
}

void libusb_unref_device(libusb_device* dev) {
    if (dev) --dev->refs;
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    *desc = {};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->bcdUSB = 0x0200;
    desc->bMaxPacketSize0 = 8;
    desc->idVendor = kVendor;
    desc->idProduct = kProduct;
    desc->bcdDevice = kReleaseR;
    desc->iManufacturer = 1;
    desc->iProduct = 2;
    // Index 0 when the chip has no serial number, matching string descriptor 3, which then answers
    // LIBUSB_ERROR_PIPE.
    desc->iSerialNumber = dev->chip->setup().serial.empty() ? 0 : 3;
    desc->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

// The same layout for every device; each call allocates a fresh block that
// libusb_free_config_descriptor deletes.
int libusb_get_config_descriptor(libusb_device*, uint8_t config_index,
                                 libusb_config_descriptor** config) {
    if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
    auto* b = new ConfigBlock{};
    for (int i = 0; i < 2; ++i) {
        libusb_endpoint_descriptor& e = b->endpoints[i];
        e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        e.bDescriptorType = LIBUSB_DT_ENDPOINT;
        e.bEndpointAddress = i == 0 ? kEndpointIn : kEndpointOut;
        e.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        e.wMaxPacketSize = 64;
    }
    b->altsetting.bLength = LIBUSB_DT_INTERFACE_SIZE;
    b->altsetting.bDescriptorType = LIBUSB_DT_INTERFACE;
    b->altsetting.bNumEndpoints = 2;
    b->altsetting.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
    b->altsetting.bInterfaceSubClass = 0xFF;
    b->altsetting.bInterfaceProtocol = 0xFF;
    b->altsetting.iInterface = 2;
    b->altsetting.endpoint = b->endpoints;
    b->interface.altsetting = &b->altsetting;
    b->interface.num_altsetting = 1;
    b->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    b->config.bDescriptorType = LIBUSB_DT_CONFIG;
    b->config.wTotalLength =
        LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE;
    b->config.bNumInterfaces = 1;
    b->config.bConfigurationValue = 1;
    b->config.bmAttributes = 0xA0; // bus-powered, remote wake-up
    b->config.MaxPower = 45;       // 90 mA
    b->config.interface = &b->interface;
    *config = &b->config;
    return LIBUSB_SUCCESS;
}

void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    delete reinterpret_cast<ConfigBlock*>(config);
}

uint8_t libusb_get_bus_number(libusb_device* dev) {
    return dev->chip->setup().bus;
}

uint8_t libusb_get_device_address(libusb_device* dev) {
    return dev->chip->address();
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    const std::vector<std::uint8_t>& ports = dev->chip->setup().ports;
    // Ports {1, 4} with a buffer of one entry give LIBUSB_ERROR_OVERFLOW; with room, the count of
    // ports copied.
    if (port_numbers_len <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (static_cast<int>(ports.size()) > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return static_cast<int>(ports.size());
}

int libusb_open(libusb_device* dev, libusb_device_handle** dev_handle) {
    // A pulled-out chip cannot be opened; the handle keeps one reference on the device until
    // libusb_close.
    if (!dev->chip->present()) return LIBUSB_ERROR_NO_DEVICE;
    auto* h = new libusb_device_handle;
    h->dev = libusb_ref_device(dev);
    ++emulator().handles_;
    {
        const auto held = dev->chip->hold();
        dev->chip->note("open");
    }
    *dev_handle = h;
    return LIBUSB_SUCCESS;
}

void libusb_close(libusb_device_handle* dev_handle) {
    if (!dev_handle) return;
    // No presence check, so closing after an unplug still drops the reference and the handle
    // count; a handle closed while claiming is noted and then released.
    Ft232r& chip = *dev_handle->dev->chip;
    {
        const auto held = chip.hold();
        if (dev_handle->claimed) {
            chip.note("closed with the interface claimed");
            releaseClaim(dev_handle, chip);
        }
        chip.note("close");
    }
    libusb_unref_device(dev_handle->dev);
    --emulator().handles_;
    delete dev_handle;
}

libusb_device* libusb_get_device(libusb_device_handle* dev_handle) {
    return dev_handle->dev;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* dev_handle, uint8_t desc_index,
                                       unsigned char* data, int length) {
    Ft232r* chip = chipOf(dev_handle);
    if (!chip) return LIBUSB_ERROR_NO_DEVICE;
    // Index 0 would be the language table, which the emulator does not provide.
    if (desc_index == 0) return LIBUSB_ERROR_INVALID_PARAM; // the language table
    std::string text;
    switch (desc_index) {
    case 1:
        text = "FTDI";
        break;
    case 2:
        text = "FT232R USB UART";
        break;
    case 3:
        if (chip->setup().serial.empty()) return LIBUSB_ERROR_PIPE;
        text = chip->setup().serial;
        break;
    default:
        return LIBUSB_ERROR_PIPE;
    }
    if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
    // Truncated to leave room for the terminating zero: "FTDI" with length 4 returns 3 and "FTD".
    const int n = std::min(static_cast<int>(text.size()), length - 1);
    std::memcpy(data, text.data(), static_cast<std::size_t>(n));
    data[n] = 0;
    return n;
}

int libusb_get_configuration(libusb_device_handle* dev_handle, int* config) {
    if (!chipOf(dev_handle)) return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return LIBUSB_SUCCESS;
}

int libusb_set_configuration(libusb_device_handle* dev_handle, int configuration) {
    Ft232r* chip = chipOf(dev_handle);
    if (!chip) return LIBUSB_ERROR_NO_DEVICE;
    if (configuration != 1 && configuration != -1) return LIBUSB_ERROR_NOT_FOUND;
    const auto held = chip->hold();
    // Busy while the kernel's driver holds the interface or any handle claims it; on success
    // nothing changes, as there is only configuration 1.
    if (chip->claimedBy || chip->kernelAttached) return LIBUSB_ERROR_BUSY;
    return LIBUSB_SUCCESS;
}

int libusb_kernel_driver_active(libusb_device_handle* dev_handle, int interface_number) {
    Ft232r* chip = chipOf(dev_handle);
    if (!chip) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    const auto held = chip->hold();
    return chip->kernelAttached ? 1 : 0;
}

int libusb_detach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    Ft232r* chip = chipOf(dev_handle);
    if (!chip) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_INVALID_PARAM;
    const auto held = chip->hold();
    // Detaching here does not set detachedForClaim, so releasing the interface later leaves the
    // driver detached.
    if (!chip->kernelAttached) return LIBUSB_ERROR_NOT_FOUND;
    chip->kernelAttached = false;
    chip->note("kernel driver detached");
    return LIBUSB_SUCCESS;
}

int libusb_attach_kernel_driver(libusb_device_handle* dev_handle, int interface_number) {
    Ft232r* chip = chipOf(dev_handle);
    if (!chip) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_INVALID_PARAM;
    const auto held = chip->hold();
    // A claimed interface keeps the kernel's driver out; attaching twice gives
    // LIBUSB_ERROR_NOT_FOUND.
    if (chip->claimedBy) return LIBUSB_ERROR_BUSY;
    if (chip->kernelAttached) return LIBUSB_ERROR_NOT_FOUND;
    chip->kernelAttached = true;
    chip->note("kernel driver attached");
    return LIBUSB_SUCCESS;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* dev_handle, int enable) {
    dev_handle->autoDetach = enable != 0;
    return LIBUSB_SUCCESS;
}

int libusb_claim_interface(libusb_device_handle* dev_handle, int interface_number) {
    Ft232r* chip = chipOf(dev_handle);
    if (!chip) return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    // A second claim through the same handle succeeds without touching the chip or noting
    // anything.
    if (dev_handle->claimed) return LIBUSB_SUCCESS;
    const auto held = chip->hold();
    if (chip->claimedBy) return LIBUSB_ERROR_BUSY;
    // With the kernel's driver attached the claim goes through only with auto-detach; the handle
    // then remembers to attach it again on release.
    if (chip->kernelAttached) {
        if (!dev_handle->autoDetach) return LIBUSB_ERROR_BUSY;
        chip->kernelAttached = false;
        dev_handle->detachedForClaim = true;
        chip->note("kernel driver detached");
    }
    dev_handle->claimed = true;
    chip->claimedBy = dev_handle;
    chip->note("interface claimed");
    return LIBUSB_SUCCESS;
}

int libusb_release_interface(libusb_device_handle* dev_handle, int interface_number) {
    // Works on a chip already pulled out: the claim is still released and noted, and the result
    // says LIBUSB_ERROR_NO_DEVICE.
    if (interface_number != 0 || !dev_handle->claimed) return LIBUSB_ERROR_NOT_FOUND;
    Ft232r& chip = *dev_handle->dev->chip;
    const auto held = chip.hold();
    const bool present = chip.present();
    releaseClaim(dev_handle, chip);
    return present ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

int libusb_control_transfer(libusb_device_handle* dev_handle, uint8_t request_type,
                            uint8_t bRequest, uint16_t wValue, uint16_t wIndex, unsigned char* data,
                            uint16_t wLength, unsigned int timeout) {
    Ft232r* chip = chipOf(dev_handle);
    if (!chip) return LIBUSB_ERROR_NO_DEVICE;
    // The chip takes its own lock and lets it go while waiting on the clock for its answer.
    return chip->control(request_type, bRequest, wValue, wIndex, data, wLength, timeout);
}

int libusb_bulk_transfer(libusb_device_handle* dev_handle, unsigned char endpoint,
                         unsigned char* data, int length, int* transferred, unsigned int timeout) {
    int ignored = 0;
    // transferred is set to 0 before any check, so every error path reports no bytes moved; a null
    // pointer is pointed at a local.
    if (!transferred) transferred = &ignored;
    *transferred = 0;
    Ft232r* chip = chipOf(dev_handle);
    if (!chip) return LIBUSB_ERROR_NO_DEVICE;
    if (!dev_handle->claimed) {
        const auto held = chip->hold();
        chip->note("bulk transfer without the interface claimed");
        return LIBUSB_ERROR_NOT_FOUND;
    }
    if (endpoint == kEndpointOut) return chip->bulkOut(data, length, transferred, timeout);
    if (endpoint == kEndpointIn) return chip->bulkIn(data, length, transferred, timeout);
    return LIBUSB_ERROR_NOT_FOUND;
}

// libftdi's streaming and asynchronous calls: not emulated; a test that needs them fails
// with the event "asynchronous transfer".
libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    const std::size_t size =
        sizeof(libusb_transfer) +
        sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(std::max(iso_packets, 0));
    auto* t = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (t) t->num_iso_packets = iso_packets;
    return t;
}

void libusb_free_transfer(libusb_transfer* transfer) {
    // The data buffer is freed only when the transfer's flags hand it over.
    if (transfer && (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER)) std::free(transfer->buffer);
    std::free(transfer);
}

int libusb_submit_transfer(libusb_transfer* transfer) {
    // The event is noted only while the chip is present; the call fails in every case.
    if (Ft232r* chip = chipOf(transfer->dev_handle)) {
        const auto held = chip->hold();
        chip->note("asynchronous transfer");
    }
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int libusb_cancel_transfer(libusb_transfer*) {
    // No transfer is ever in flight, so there is nothing to cancel.
    return LIBUSB_ERROR_NOT_FOUND;
}

int libusb_handle_events_timeout(libusb_context*, struct timeval*) {
    return LIBUSB_SUCCESS;
}

int libusb_handle_events_timeout_completed(libusb_context*, struct timeval*, int* completed) {
    // Reports completion at once, so a caller's event loop ends without waiting.
    if (completed) *completed = 1;
    return LIBUSB_SUCCESS;
}

} // extern "C"
