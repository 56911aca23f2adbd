#include "runtime/runtime.h"

#include "history/store.h"
#include "platform/ftdi_usb.h"
#include "platform/tracing_ftdi.h"
#include "sim/sim_ftdi.h"
#include "sim/sim_memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace kimbx {

RuntimeOptions RuntimeOptions::FromEnvironment() {
    RuntimeOptions options;
    if (const char* path = std::getenv("KIMBX_TRACE"); path && *path) options.tracePath = path;
    const char* kind = std::getenv("KIMBX_ADAPTER");
    options.simulated = kind && std::string(kind) == "sim";
    if (options.simulated) options.simMemory = SimulatedSensorMemoryPath();
    return options;
}

std::string SimulatedSensorMemoryPath() {
    if (const char* path = std::getenv("KIMBX_SIM_EEPROM"); path && *path) return path;
    return HistoryDataFolder() + "/sim-sensor.eeprom";
}

namespace {
bool RemoveSimMemory(const std::string& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}
} // namespace

bool ResetSimulatedSensor() {
    return RemoveSimMemory(SimulatedSensorMemoryPath());
}

// The simulated sensor's EEPROM and its file: loaded when made, written back after every change
// and when it ends. A failed write is told once until a write succeeds again.
class Runtime::SimMemory {
public:
    using Warn = std::function<void(const std::string&)>;

    SimMemory(std::string path, sim::SimSensor& sensor, Warn warn)
        : path_(std::move(path)), sensor_(sensor), warn_(std::move(warn)) {
        if (sim::LoadEeprom(path_, sensor_.eeprom()) == sim::EepromFile::Unusable)
            warn_("the simulated sensor's memory " + path_ +
                  " is no file of 256 bytes that can be read; the sensor starts with its "
                  "factory EEPROM");
        kept_ = sensor_.eeprom();
        sensor_.eepromChanged = [this] { keep(); };
    }
    ~SimMemory() {
        sensor_.eepromChanged = nullptr;
        if (sensor_.eeprom() != kept_) keep();
    }
    SimMemory(const SimMemory&) = delete;
    SimMemory& operator=(const SimMemory&) = delete;

    void keep() {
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
    if (options.simulated && options.virtualClock) return std::make_unique<VirtualClock>();
    return std::make_unique<RealClock>();
}
} // namespace

Runtime::Runtime() : Runtime(RuntimeOptions::FromEnvironment()) {}

Runtime::Runtime(const RuntimeOptions& options)
    : clockInUse(MakeClock(options)), clock(*clockInUse), simulated(options.simulated) {
    if (!options.tracePath.empty()) trace = std::make_unique<Trace>(clock, options.tracePath);
    sys = std::make_unique<Sys>(clock, trace.get());
    if (simulated) {
        auto sim = std::make_unique<sim::SimFtdi>(clock);
        sim::SimAdapter& adapter = sim->addAdapter(kSimPortId, 2400);
        driver = std::move(sim);
        if (!options.simMemory.empty()) {
            auto warn = options.warn ? options.warn : [](const std::string& text) {
                std::fprintf(stderr, "KIMBX-Manager: %s\n", text.c_str());
            };
            simMemory_ = std::make_unique<SimMemory>(options.simMemory, adapter.sensor, warn);
        }
    } else {
        driver = std::make_unique<UsbFtdi>(clock);
    }
    ftdi = driver.get();
    if (trace) {
        traced = std::make_unique<TracingFtdi>(*driver, *trace);
        ftdi = traced.get();
    }
}

Runtime::~Runtime() {
    simMemory_.reset(); // while the sensor is still there
}

bool Runtime::resetSimulatedSensor() {
    if (!simulated) return true;
    if (simMemory_) return simMemory_->reset();
    static_cast<sim::SimFtdi&>(*driver).adapter(0).sensor.resetEeprom();
    return true;
}

} // namespace kimbx
