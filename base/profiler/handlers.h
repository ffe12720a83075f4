// The profiling endpoints a server mounts under "/debug/pprof" when
// profiling is switched on:
//   /debug/pprof, /debug/pprof/   the index page of the profiles below
//   /debug/pprof/profile          CPU profile over ?seconds=N (default 30,
//                                 at most 300), legacy binary format (cpu.h)
//   /debug/pprof/symbol           GET "num_symbols: 1"; POST (or GET with a
//                                 query) of "0x..+0x.." answers "0x.. name" lines
//   /debug/pprof/trace            thread-state trace over ?seconds=N (default
//                                 1, at most 60), text (threads.h)
//   /debug/pprof/threads          the threads now, text
// The servers put these behind their own access control: the API server
// under its filter chain, the scheduler and controller manager on loopback.
//
// Thread safety: the handlers run on any request thread; one CPU profile at
// a time (a second concurrent request gets 409).
#pragma once

#include <string>

#include "base/clock/clock.h"
#include "base/http/http.h"

namespace unicorv::base::profiler {

struct Handlers {
  base::http::Handler index;  // "/debug/pprof", "/debug/pprof/" and "/debug/pprof/<name>"
  base::http::Handler profile;
  base::http::Handler symbol;
  base::http::Handler trace;
};

// The handlers, waiting on `clock` (which must outlive them).
Handlers MakeHandlers(base::clock::Clock& clock = base::clock::RealClock::Get());

// Registers the paths above on `mux`.
void Install(base::http::Mux& mux);

// Whether `host` (an IP address or "localhost") is a loopback address: the
// scheduler and controller manager serve profiling only there.
bool IsLoopbackHost(std::string_view host);

// For servers without access control of their own: Install when `address`
// is loopback, with the contention switch when `contention`; elsewhere a
// warning and nothing served.
void InstallOnLoopback(base::http::Mux& mux, std::string_view address, bool contention);

// The contention switch: 1 records every wait to take one of the process's
// locks (base/contention.h), served as /debug/pprof/block; 0 stops recording.
void SetBlockProfileRate(int rate);
// The contention profile in the legacy text format.
std::string BlockProfile();
int BlockProfileRate();

}  // namespace unicorv::base::profiler
