// The request metrics of the REST layer: a count per verb, resource,
// subresource, client, response type and code, and the latency per verb,
// resource and subresource (a histogram and a one-hour summary), in
// microseconds, on the process's metrics registry.
//
// The client label is one of a few names ("corvctl", "unicorv", "curl",
// "Browser", "unknown", "other" ...), never the User-Agent as sent: a label
// value per distinct header would let any client grow the registry
// without bound.
//
// Thread safety: any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/http/http.h"

namespace unicorv::server::endpoints::metrics {

// Registers the three metrics with the default registry; later calls do
// nothing.
void Register();
// Drops every series of the three metrics.
void Reset();

void Monitor(std::string_view verb, std::string_view resource, std::string_view subresource,
             std::string_view client, std::string_view content_type, int code, base::clock::SteadyTime start,
             const base::clock::PassiveClock& clock);

// Records every request `h` serves: the route's verb ("LIST" counted as
// "WATCH" when the query says watch=true), its resource and subresource, the
// cleaned client name, the answer's Content-Type and code (0 when it never
// answered). `clock` null: the real one.
base::http::Handler InstrumentRouteFunc(std::string verb, std::string resource, std::string subresource,
                                        base::http::Handler h, const base::clock::PassiveClock* clock = nullptr);

// The client name a User-Agent header value is counted under.
std::string CleanUserAgent(std::string_view ua);

}  // namespace unicorv::server::endpoints::metrics
