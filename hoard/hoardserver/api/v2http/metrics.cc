// Request metrics of the keys endpoint (namespace "hoard", subsystem
// "http"), registered once, in this order, when first used.
#include "base/metrics/metrics.h"
#include "base/clock/clock.h"
#include "hoard/hoardserver/api/v2http/handlers.h"

namespace unicorv::hoard::hoardserver::api::v2http {

namespace {

namespace m = base::metrics;

struct HTTPMetrics {
  std::shared_ptr<m::CounterVec> received;
  std::shared_ptr<m::CounterVec> failed;
  std::shared_ptr<m::HistogramVec> duration;
};

// The static is initialized once even when several threads make the first call, so the families
// are registered a single time. The object is not deleted, which keeps the reference valid for
// late callers during shutdown.
const HTTPMetrics& Get() {
  static const HTTPMetrics* hm = [] {
    // The histogram's 13 bounds start at 0.0005 s and double each time: 0.0005, 0.001, 0.002 and
    // so on up to 2.048 s.
    auto* h = new HTTPMetrics{
        m::NewCounterVec({.Namespace = "hoard",
                          .Subsystem = "http",
                          .Name = "received_total",
                          .Help = "Counter of requests received into the system (successfully parsed and authd)."},
                         {"method"}),
        m::NewCounterVec({.Namespace = "hoard",
                          .Subsystem = "http",
                          .Name = "failed_total",
                          .Help = "Counter of handle failures of requests (non-watches), by method (GET/PUT etc.) "
                                  "and code (400, 500 etc.)."},
                         {"method", "code"}),
        m::NewHistogramVec({.Namespace = "hoard",
                            .Subsystem = "http",
                            .Name = "successful_duration_seconds",
                            .Help = "Bucketed histogram of processing time (s) of successfully handled requests "
                                    "(non-watches), by method (GET/PUT etc.)."},
                           m::ExponentialBuckets(0.0005, 2, 13), {"method"}),
    };
    m::DefaultRegistry().MustRegister(h->received);
    m::DefaultRegistry().MustRegister(h->failed);
    m::DefaultRegistry().MustRegister(h->duration);
    return h;
  }();
  return *hm;
}

// Quorum reads get a label of their own, "QGET", apart from plain GETs. The flag changes nothing
// for other methods.
std::string MethodLabel(const ::hoardserverpb::Request& r) {
  if (r.method() == "GET" && r.quorum()) return "QGET";
  return r.method();
}

}  // namespace

void ReportRequestReceived(const ::hoardserverpb::Request& r) { Get().received->With({MethodLabel(r)})->Inc(); }

// `start` must come from the same steady clock that is read here. The value is observed in
// seconds, so 250 ms counts as 0.25.
void ReportRequestCompleted(const ::hoardserverpb::Request& r, std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double> d = base::clock::RealClock::Get().SteadyNow() - start;
  Get().duration->With({MethodLabel(r)})->Observe(d.count());
}

// Adds to the failure counter only; no duration is observed here. An HTTPError with code 404 on a
// GET counts under "GET" and "404".
void ReportRequestFailed(const ::hoardserverpb::Request& r, const HandlerError& e) {
  Get().failed->With({MethodLabel(r), std::to_string(CodeFromError(e))})->Inc();
}

// Errors that carry a status of their own keep it; whatever else the variant holds counts as a
// 500.
int CodeFromError(const HandlerError& e) {
  if (const auto* te = std::get_if<error::Error>(&e)) return te->StatusCode();
  if (const auto* he = std::get_if<HTTPError>(&e)) return he->Code;
  return 500;
}

// Makes the families exist (and show in "/metrics") before the first request.
void RegisterHTTPMetrics() { (void)Get(); }

}  // namespace unicorv::hoard::hoardserver::api::v2http
