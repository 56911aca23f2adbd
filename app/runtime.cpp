/*
 * Builds the platform from options: a clock, an optional trace, the Sys object and a simulated or
 * real FTDI driver. When a trace is wanted, the driver is wrapped in a tracing driver. ftdi points
 * at the outermost of the two, so every caller goes through the trace when there is one.
 */
#include "app/runtime.h"

#include "platform/ftdi_usb.h"
#include "platform/tracing_ftdi.h"
#include "sim/sim_ftdi.h"

#include <cstdlib>
#include <string>

namespace kimbx {

RuntimeOptions RuntimeOptions::FromEnvironment() {
    RuntimeOptions options;
    if (const char* path = std::getenv("KIMBX_TRACE"); path && *path) options.tracePath = path;
    const char* kind = std::getenv("KIMBX_ADAPTER");
    // Only the exact value "sim" selects the simulation; any other value, or none, means real
    // adapters.
    options.simulated = kind && std::string(kind) == "sim";
    return options;
}

namespace {
std::unique_ptr<Clock> MakeClock(const RuntimeOptions& options) {
    // The virtual clock needs both the simulation and its option. FromEnvironment never sets
    // virtualClock, so Runtime() always runs on the real clock.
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
        sim->addAdapter(kSimPortId, 2400);
        driver = std::move(sim);
    } else {
        driver = std::make_unique<UsbFtdi>(clock);
    }
    ftdi = driver.get();
    if (trace) {
        traced = std::make_unique<TracingFtdi>(*driver, *trace);
        ftdi = traced.get();
    }
}

Runtime::~Runtime() = default;

} // namespace kimbx
