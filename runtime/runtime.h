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
#include <vector>

namespace kimbx {

struct RuntimeOptions {
    bool simulated = false;
    std::string tracePath; // empty: no trace
    // The simulated line's wire time and waits pass at once (only with the simulated adapter).
    bool virtualClock = false;
    // The simulated sensor's EEPROM file (only with the simulated adapter); empty: the sensor
    // starts with its factory EEPROM and keeps nothing. With several simulated adapters each
    // sensor has a file of its own (SimulatedSensorMemoryPath).
    std::string simMemory;
    // How many simulated adapters, each with a sensor of its own: a simulated station.
    int simAdapters = 1;
    std::string simAdaptersRefused; // KIMBX_SIM_ADAPTERS as given when it is no such number
    // Faults of the simulated station, for tests and training (KIMBX_SIM_FAULTS): a comma-
    // separated list of ADAPTER=FAULT, the adapter counted from 1, the fault one of
    // "no-sensor" (nothing answers), "open-fails" (the adapter cannot be opened),
    // "refuse-block:K" (the boot loader answers every frame of the block K with FF),
    // "bad-answer-once:K" (the next frame of the block K is answered 01, later ones are taken),
    // "unplug-at-block:K" (the adapter is pulled out once the block K has arrived),
    // "driver-exception" (the driver throws when the adapter is opened: a fault inside the
    // program, which ends that port alone) and "live:FIELD=VALUE" (the readout reports VALUE
    // for that live field).
    std::string simFaults;
    // The factory firmware of every simulated sensor (KIMBX_SIM_FIRMWARE, "1.2"); empty: V1.3.
    // A sensor reports the version of an image its boot loader took once that image runs (the
    // image's text "KIMBX-FW V1.3"), until the process ends.
    std::string simFirmware;
    // Hears why the simulated sensor's memory could not be read or written; empty: standard
    // error.
    std::function<void(const std::string&)> warn;
    // KIMBX_ADAPTER, KIMBX_TRACE and KIMBX_SIM_ADAPTERS; with the simulated adapter its memory
    // in SimulatedSensorMemoryPath().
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

    // The simulated sensors start afresh: their factory EEPROM, and their memory files deleted.
    // True when no file is left (none is also when the runtime keeps no memory); false with
    // the sensors reset all the same. Without the simulated adapter nothing happens.
    bool resetSimulatedSensor();

private:
    class SimMemory;
    // After the driver: they write the sensors back first.
    std::vector<std::unique_ptr<SimMemory>> simMemory_;
};

// The simulated sensor's EEPROM file: KIMBX_SIM_EEPROM when it is set, else
// sim-sensor.eeprom in the program's data folder ($XDG_DATA_HOME or ~/.local/share, then
// quendel-electronic/KIMBX, the folder of the station's history). The sensor of the simulated
// adapter `adapter` (from 1) of a station keeps its own: the number added to the file's name
// before its extension, sim-sensor-2.eeprom.
std::string SimulatedSensorMemoryPath(int adapter = 1);
// Deletes the files of all simulated sensors a station may have, so that the next simulated
// sensors start with their factory EEPROM. True when there is no such file afterwards; false
// naming the first that is there and cannot be removed.
bool ResetSimulatedSensor(std::string* notRemoved = nullptr);

// The port ID of the simulated adapter (the first of a simulated station).
constexpr std::uint32_t kSimPortId = 3055172619u;
// A simulated station has at most this many adapters.
constexpr int kMaxSimAdapters = 32;

// The simulated adapter `adapter` (from 1) of a station: its port ID (the first one's is
// kSimPortId), its USB serial number ("KIMBXSIM", then "KIMBXSIM2", ...), its location on the
// bus ("sim-1", ...) and the ID of its sensor's factory EEPROM (258, 259, ...).
std::uint32_t SimPortId(int adapter);
std::string SimSerialNumber(int adapter);
std::string SimLocation(int adapter);
std::uint16_t SimFactoryId(int adapter);

} // namespace kimbx
