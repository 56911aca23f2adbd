// The platform the program runs on, chosen by the environment: KIMBX_ADAPTER=sim gives one
// simulated adapter with a simulated sensor, otherwise real FTDI adapters; KIMBX_TRACE=FILE
// appends a trace line for every driver and platform call.
#pragma once

#include "platform/clock.h"
#include "platform/ftdi_api.h"
#include "platform/sys.h"
#include "platform/trace.h"

#include <memory>

namespace kimbx {

struct Runtime {
    Runtime();
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    RealClock clock;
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
