// The platform the program runs on, chosen by the environment: KIMBX_ADAPTER=sim gives one
// simulated adapter with a simulated sensor, otherwise real FTDI adapters; KIMBX_TRACE=FILE
// appends a trace line for every driver and platform call. The command line chooses the same
// from its options, and may put the simulated line on the virtual clock.
//
// The simulated sensor keeps its EEPROM in a file between runs (SimulatedSensorMemoryPath), so
// that every run of the command line and the window with the simulated adapter talks to one
// sensor: the runtime loads the file when it builds the simulated adapter, and writes it back
// whenever a frame changed the EEPROM and, at the latest, when the runtime ends. A file that is
// missing, not 256 bytes or no regular file gives the factory EEPROM. A file that cannot be
// written is told once and is no failure of the line: the simulated sensor works on.
#pragma once

#include "platform/clock.h"
#include "platform/ftdi_api.h"
#include "platform/sys.h"
#include "platform/trace.h"

#include <functional>
#include <memory>
#include <string>

namespace kimbx {

struct RuntimeOptions {
    bool simulated = false;
    std::string tracePath; // empty: no trace
    // The simulated line's wire time and waits pass at once (only with the simulated adapter).
    bool virtualClock = false;
    // The simulated sensor's EEPROM file (only with the simulated adapter); empty: the sensor
    // starts with its factory EEPROM and keeps nothing.
    std::string simMemory;
    // Hears why the simulated sensor's memory could not be read or written; empty: standard
    // error.
    std::function<void(const std::string&)> warn;
    // KIMBX_ADAPTER and KIMBX_TRACE; with the simulated adapter its memory in
    // SimulatedSensorMemoryPath().
    static RuntimeOptions FromEnvironment();
};

struct Runtime {
    Runtime();
    explicit Runtime(const RuntimeOptions& options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    std::unique_ptr<Clock> clockInUse;
    Clock& clock;
    std::unique_ptr<Trace> trace;
    std::unique_ptr<Sys> sys;
    std::unique_ptr<FtdiApi> driver;
    std::unique_ptr<FtdiApi> traced;
    FtdiApi* ftdi = nullptr;
    bool simulated = false;

    // The simulated sensor starts afresh: its factory EEPROM, and its memory file deleted. True
    // when no file is left (none is also when the runtime keeps no memory); false with the
    // sensor reset all the same. Without the simulated adapter nothing happens.
    bool resetSimulatedSensor();

private:
    class SimMemory;
    std::unique_ptr<SimMemory> simMemory_; // after the driver: it writes the sensor back first
};

// The simulated sensor's EEPROM file: KIMBX_SIM_EEPROM when it is set, else
// sim-sensor.eeprom in the program's data folder ($XDG_DATA_HOME or ~/.local/share, then
// quendel-electronic/KIMBX, the folder of the station's history).
std::string SimulatedSensorMemoryPath();
// Deletes that file, so that the next simulated sensor starts with its factory EEPROM. True
// when there is no such file afterwards; false when it is there and cannot be removed.
bool ResetSimulatedSensor();

// The port ID of the simulated adapter.
constexpr std::uint32_t kSimPortId = 3055172619u;

} // namespace kimbx
