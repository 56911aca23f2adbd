// The platform the program runs on, chosen by the environment: KIMBX_ADAPTER=sim gives one
// simulated adapter with a simulated sensor, otherwise real FTDI adapters; KIMBX_TRACE=FILE
// appends a trace line for every driver and platform call. The command line chooses the same
// from its options, and may put the simulated line on the virtual clock.
#pragma once

#include "platform/clock.h"
#include "platform/ftdi_api.h"
#include "platform/sys.h"
#include "platform/trace.h"

#include <memory>
#include <string>

namespace kimbx {

struct RuntimeOptions {
    bool simulated = false;
    std::string tracePath; // empty: no trace
    // The simulated line's wire time and waits pass at once (only with the simulated adapter).
    bool virtualClock = false;
    // KIMBX_ADAPTER and KIMBX_TRACE.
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
};

// The port ID of the simulated adapter.
constexpr std::uint32_t kSimPortId = 3055172619u;

} // namespace kimbx
