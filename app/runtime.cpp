#include "app/runtime.h"

#include "platform/ftdi_usb.h"
#include "platform/tracing_ftdi.h"
#include "sim/sim_ftdi.h"

#include <cstdlib>
#include <string>

namespace kimbx {

Runtime::Runtime() {
    if (const char* path = std::getenv("KIMBX_TRACE"); path && *path)
        trace = std::make_unique<Trace>(clock, path);
    sys = std::make_unique<Sys>(clock, trace.get());
    const char* kind = std::getenv("KIMBX_ADAPTER");
    simulated = kind && std::string(kind) == "sim";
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
