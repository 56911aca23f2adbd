/*
 * Builds the process's hardware runtime from KIMBX_* environment variables: a clock, optional
 * tracing, and an FTDI driver that is either the USB one or a simulation of up to kMaxSimAdapters
 * adapters. In a simulation, each adapter's port id, serial number, location and factory id are
 * derived from its number. A SimMemory ties each sensor's EEPROM to a file, and the items of
 * KIMBX_SIM_FAULTS are applied last. ftdi points at the driver, or at a tracing wrapper around it.
 * Settings that cannot be used are reported through the warn callback and then ignored.
 */
#include "runtime/runtime.h"

#include "history/store.h"
#include "params/parameter_block.h"
#include "platform/ftdi_usb.h"
#include "platform/tracing_ftdi.h"
#include "sim/sim_ftdi.h"
#include "sim/sim_memory.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace kimbx {

namespace {
constexpr auto npos = std::string::npos;

// A number of one to five digits, else -1.
int SmallNumber(const std::string& text) {
    // Allowing at most five digits keeps std::stoi from overflowing. "", "-1", "3a" and "123456"
    // all give -1.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != npos) return -1;
    return std::stoi(text);
}
} // namespace

RuntimeOptions RuntimeOptions::FromEnvironment() {
    RuntimeOptions options;
    // An empty KIMBX_TRACE counts as unset.
    if (const char* path = std::getenv("KIMBX_TRACE"); path && *path) options.tracePath = path;
    const char* kind = std::getenv("KIMBX_ADAPTER");
    // Only the exact value "sim" selects the simulation; any other value, or none, means the USB
    // driver.
    options.simulated = kind && std::string(kind) == "sim";
    // The memory path is set only in a simulation. An empty simMemory later means that no
    // SimMemory is made.
    if (options.simulated) options.simMemory = SimulatedSensorMemoryPath();
    if (const char* faults = std::getenv("KIMBX_SIM_FAULTS"); faults) options.simFaults = faults;
    if (const char* firmware = std::getenv("KIMBX_SIM_FIRMWARE"); firmware && *firmware)
        options.simFirmware = firmware;
    if (const char* count = std::getenv("KIMBX_SIM_ADAPTERS"); count && *count) {
        const std::string text = count;
        // Refused text, such as "0" or "x2", is kept so the Runtime constructor can report it; it
        // does so only in a simulation.
        const int n = SmallNumber(text);
        if (n >= 1 && n <= kMaxSimAdapters)
            options.simAdapters = n;
        else
            options.simAdaptersRefused = text;
    }
    return options;
}

namespace {
// The memory file of the adapter `adapter` of a station whose first sensor keeps `path`.
std::string NumberedPath(const std::string& path, int adapter) {
    if (adapter <= 1) return path;
    // The number goes before the extension of the file's own name, not into a folder's.
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // The dot must lie in the file's own name and not start it. "/d/sim.eeprom" with adapter 2
    // gives "/d/sim-2.eeprom", "/a.b/file" gives "/a.b/file-2", and "/d/.eeprom" gives
    // "/d/.eeprom-2".
    const bool hasExtension = dot != npos && dot > 0 && (slash == npos || dot > slash + 1);
    const std::string number = "-" + std::to_string(adapter);
    return hasExtension ? path.substr(0, dot) + number + path.substr(dot) : path + number;
}
} // namespace

std::string SimulatedSensorMemoryPath(int adapter) {
    if (const char* given = std::getenv("KIMBX_SIM_EEPROM"); given && *given)
        return NumberedPath(given, adapter);
    // Without KIMBX_SIM_EEPROM, the files live in the history data folder.
    return NumberedPath(HistoryDataFolder() + "/sim-sensor.eeprom", adapter);
}

std::uint32_t SimPortId(int adapter) {
    // Adapter 1 gets kSimPortId itself, and each further adapter gets the next id.
    return kSimPortId + static_cast<std::uint32_t>(adapter - 1);
}

std::string SimSerialNumber(int adapter) {
    // Adapter 1 gets "KIMBXSIM" and adapter 2 gets "KIMBXSIM2".
    return adapter <= 1 ? std::string("KIMBXSIM") : "KIMBXSIM" + std::to_string(adapter);
}

std::string SimLocation(int adapter) {
    return "sim-" + std::to_string(adapter);
}

std::uint16_t SimFactoryId(int adapter) {
    // Adapter 1 gets 258 and adapter 3 gets 260.
    return static_cast<std::uint16_t>(258 + adapter - 1);
}

namespace {
// Applies KIMBX_SIM_FAULTS to the simulated adapters; what it cannot take is told.
void ApplySimFaults(const std::string& faults, sim::SimFtdi& sim,
                    const std::function<void(const std::string&)>& warn) {
    std::size_t from = 0;
    // Items are separated by commas, each of the form ADAPTER=KIND or ADAPTER=KIND:NUMBER. from
    // moves one past each comma, and an empty list does nothing. An empty item, as after a
    // trailing comma, is reported as naming no adapter.
    while (from <= faults.size() && !faults.empty()) {
        const std::size_t comma = std::min(faults.find(',', from), faults.size());
        const std::string item = faults.substr(from, comma - from);
        from = comma + 1;
        const std::size_t eq = item.find('=');
        const int adapter = SmallNumber(item.substr(0, eq));
        const std::string fault = eq == npos ? std::string() : item.substr(eq + 1);
        const std::size_t colon = fault.find(':');
        const std::string kind = fault.substr(0, colon);
        // block is -1 without a colon, or when the part after the colon is not a number of up to
        // five digits, so the block kinds refuse the item.
        const int block = colon == npos ? -1 : SmallNumber(fault.substr(colon + 1));
        // The adapter is checked before the kind, so an item for an adapter that does not exist is
        // ignored whatever its fault.
        if (adapter < 1 || static_cast<std::size_t>(adapter) > sim.adapterCount()) {
            warn("KIMBX_SIM_FAULTS: '" + item + "' names no simulated adapter; ignored");
            continue;
        }
        sim::SimAdapter& a = sim.adapter(static_cast<std::size_t>(adapter - 1));
        if (kind == "live" && colon != npos) {
            // live:FIELD=VALUE: the readout reports VALUE for that live field.
            const std::string forced = fault.substr(colon + 1);
            const std::size_t is = forced.find('=');
            const std::string name = forced.substr(0, is);
            const int value = is == npos ? -1 : SmallNumber(forced.substr(is + 1));
            const auto& fields = ReadoutFields();
            const auto f = std::find_if(fields.begin(), fields.end(),
                                        [&name](const NamedField& n) { return name == n.name; });
            // The value must fit the field's width in bytes: a one-byte field takes 0 to 255, so
            // "1=live:FIELD=300" is refused.
            if (f != fields.end() && value >= 0 && value < (1 << (8 * f->width)))
                a.sensor.forcedLive.push_back({f->offset, f->width, value});
            else
                warn("KIMBX_SIM_FAULTS: '" + item + "' names no live field and value; ignored");
            continue;
        }
        // These kinds take no colon part: "2=no-sensor" is applied, but "2=no-sensor:1" is
        // reported and ignored.
        if (kind == "no-sensor" && colon == npos)
            a.noSensor = true;
        else if (kind == "open-fails" && colon == npos)
            a.openFails = true;
        else if (kind == "driver-exception" && colon == npos)
            a.openThrows = true;
        else if (kind == "refuse-block" && block >= 0)
            a.sensor.bootLoader.failBlock(block, sim::SimBootLoader::BlockFault::FaultyAlways);
        else if (kind == "bad-answer-once" && block >= 0)
            a.sensor.bootLoader.failBlock(block, sim::SimBootLoader::BlockFault::UnknownOnce);
        else if (kind == "unplug-at-block" && block >= 0)
            a.unplugAtBlock = block;
        else
            warn("KIMBX_SIM_FAULTS: '" + item + "' is no fault of the simulated station; ignored");
    }
}

bool RemoveSimMemory(const std::string& path) {
    // A file that does not exist counts as removed.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}
} // namespace

bool ResetSimulatedSensor(std::string* notRemoved) {
    // The file of every possible adapter is tried, not only the ones in use. The first failure
    // stops the loop and reports its path.
    for (int adapter = 1; adapter <= kMaxSimAdapters; ++adapter) {
        const std::string path = SimulatedSensorMemoryPath(adapter);
        if (RemoveSimMemory(path)) continue;
        if (notRemoved) *notRemoved = path;
        return false;
    }
    return true;
}

// The simulated sensor's EEPROM and its file: loaded when made, written back after every change
// and when it ends. A failed write is told once until a write succeeds again.
class Runtime::SimMemory {
public:
    using Warn = std::function<void(const std::string&)>;

    SimMemory(std::string path, sim::SimSensor& sensor, Warn warn)
        : path_(std::move(path)), sensor_(sensor), warn_(std::move(warn)) {
        // Only an unusable file is reported. The sensor then keeps the EEPROM it already had,
        // which the Runtime constructor reset to factory contents.
        if (sim::LoadEeprom(path_, sensor_.eeprom()) == sim::EepromFile::Unusable)
            warn_("the simulated sensor's memory " + path_ +
                  " is no file of 256 bytes that can be read; the sensor starts with its "
                  "factory EEPROM");
        // kept_ starts as what the sensor holds after loading, so the destructor writes only if
        // something changed since then.
        kept_ = sensor_.eeprom();
        // The callback captures this, so it must be removed before this object is destroyed.
        sensor_.eepromChanged = [this] { keep(); };
    }
    ~SimMemory() {
        // Cleared first, so the sensor cannot call keep on an object being destroyed. The final
        // write then happens only if the bytes differ from the last successful save.
        sensor_.eepromChanged = nullptr;
        if (sensor_.eeprom() != kept_) keep();
    }
    SimMemory(const SimMemory&) = delete;
    SimMemory& operator=(const SimMemory&) = delete;

    void keep() {
        // kept_ follows only successful saves. Clearing warned_ on success means a later failure
        // is reported again.
        if (sim::SaveEeprom(path_, sensor_.eeprom())) {
            kept_ = sensor_.eeprom();
            warned_ = false;
        } else if (!warned_) {
            warned_ = true;
            warn_("the simulated sensor's memory " + path_ +
                  " cannot be written; the simulated sensor works on without it");
        }
    }
    bool reset() {
        sensor_.resetEeprom();
        // Setting kept_ to the factory bytes stops the destructor from writing them back and
        // recreating the file just removed.
        kept_ = sensor_.eeprom();
        if (RemoveSimMemory(path_)) return true;
        warn_("the simulated sensor's memory " + path_ + " cannot be removed");
        return false;
    }

private:
    std::string path_;
    sim::SimSensor& sensor_;
    Warn warn_;
    sim::EepromBytes kept_{}; // what the file holds, as far as this runtime knows
    bool warned_ = false;
};

namespace {
std::unique_ptr<Clock> MakeClock(const RuntimeOptions& options) {
    // The virtual clock is used only in a simulation; the USB driver always gets the real clock,
    // even when virtualClock is set.
    if (options.simulated && options.virtualClock) return std::make_unique<VirtualClock>();
    return std::make_unique<RealClock>();
}
} // namespace

Runtime::Runtime() : Runtime(RuntimeOptions::FromEnvironment()) {}

Runtime::Runtime(const RuntimeOptions& options)
    : clockInUse(MakeClock(options)), clock(*clockInUse), simulated(options.simulated) {
    // The trace is made before Sys, which takes its pointer; the pointer is null when there is no
    // trace.
    if (!options.tracePath.empty()) trace = std::make_unique<Trace>(clock, options.tracePath);
    sys = std::make_unique<Sys>(clock, trace.get());
    if (simulated) {
        // When the options carry no warn callback, warnings go to standard error.
        auto warn = options.warn ? options.warn : [](const std::string& text) {
            std::fprintf(stderr, "KIMBX-Manager: %s\n", text.c_str());
        };
        if (!options.simAdaptersRefused.empty())
            warn("KIMBX_SIM_ADAPTERS=" + options.simAdaptersRefused + " is no number from 1 to " +
                 std::to_string(kMaxSimAdapters) + "; one simulated adapter");
        auto sim = std::make_unique<sim::SimFtdi>(clock);
        // The factory firmware of the simulated line, "1.2" for V1.2.
        std::optional<std::uint8_t> firmware;
        if (const std::string& v = options.simFirmware; !v.empty()) {
            // Only the form digit, point, digit is accepted: "1.2" becomes 12, while "1.10" or
            // "12" is refused with a warning.
            if (v.size() == 3 && std::isdigit(static_cast<unsigned char>(v[0])) && v[1] == '.' &&
                std::isdigit(static_cast<unsigned char>(v[2])))
                firmware = static_cast<std::uint8_t>((v[0] - '0') * 10 + (v[2] - '0'));
            else
                warn("KIMBX_SIM_FIRMWARE=" + v +
                     " is no version such as 1.2; the sensors keep V1.3");
        }
        // clamp keeps the count within 1 to kMaxSimAdapters, even for options not made by
        // FromEnvironment.
        const int count = std::clamp(options.simAdapters, 1, kMaxSimAdapters);
        for (int k = 1; k <= count; ++k) {
            sim::SimAdapter& adapter =
                sim->addAdapter(SimPortId(k), 2400 + static_cast<std::uint32_t>(k - 1));
            adapter.serialNumber = SimSerialNumber(k);
            adapter.location = SimLocation(k);
            adapter.sensor.factoryId = SimFactoryId(k);
            // The EEPROM is reset before its SimMemory is made, so a file that cannot be loaded
            // leaves factory contents.
            adapter.sensor.resetEeprom();
            if (firmware) adapter.sensor.firmwareVersion = *firmware;
            if (options.simMemory.empty()) continue;
            // The first sensor keeps the file it always had; the others one of their own.
            simMemory_.push_back(std::make_unique<SimMemory>(NumberedPath(options.simMemory, k),
                                                             adapter.sensor, warn));
        }
        // Faults are applied once all adapters exist, so an item may name any of them.
        if (!options.simFaults.empty()) ApplySimFaults(options.simFaults, *sim, warn);
        driver = std::move(sim);
    } else {
        driver = std::make_unique<UsbFtdi>(clock);
    }
    // Code using ftdi goes through the tracing wrapper whenever a trace is open.
    ftdi = driver.get();
    if (trace) {
        traced = std::make_unique<TracingFtdi>(*driver, *trace);
        ftdi = traced.get();
    }
}

Runtime::~Runtime() {
    // Each SimMemory holds a reference to a sensor inside the SimFtdi owned by driver. Its
    // destructor reads that EEPROM and clears the callback, so it must run before driver is
    // destroyed.
    simMemory_.clear(); // while the sensors are still there
}

bool Runtime::resetSimulatedSensor() {
    if (!simulated) return true;
    // The cast holds because the constructor makes driver a SimFtdi whenever simulated is set.
    auto& sim = static_cast<sim::SimFtdi&>(*driver);
    // Every adapter's sensor is reset, including those that have no memory file.
    for (std::size_t i = 0; i < sim.adapterCount(); ++i) sim.adapter(i).sensor.resetEeprom();
    bool removed = true;
    // reset() is evaluated before &&, so every memory is reset even after one fails. The result is
    // false if any file could not be removed.
    for (const auto& memory : simMemory_) removed = memory->reset() && removed;
    return removed;
}

} // namespace kimbx
