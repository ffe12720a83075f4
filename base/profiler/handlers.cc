/*
 * Serves the profiles over HTTP and guards where they may be served. MakeHandlers builds one
 * closure per endpoint; the index closure also dispatches on the last part of the path, so one
 * handler can answer for every profile. Each closure validates its query, runs the collector on
 * the request's own thread and replies through Answer or PlainError and then Send.
 * InstallOnLoopback puts an address check in front of Install, and the contention switch is
 * process-wide state shared by all servers.
 */
#include "base/profiler/handlers.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <atomic>
#include <charconv>

#include "base/contention.h"
#include "base/file.h"
#include "base/log.h"
#include "base/profiler/cpu.h"
#include "base/profiler/symbolize.h"
#include "base/profiler/threads.h"
#include "base/strings/url.h"

namespace unicorv::base::profiler {
namespace {

namespace http = base::http;

// Kept only so that the rate can be reported back; whether waits are recorded is decided by the
// SetEnabled call in SetBlockProfileRate.
std::atomic<int> g_block_rate{0};

http::Response Answer(int status, std::string_view content_type, std::string body) {
  // The version 11 is provisional: Send replaces it with the request's own version.
  http::Response res{static_cast<http::bh::status>(status), 11};
  res.set(http::bh::field::content_type, std::string(content_type));
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  // Must follow the body assignment, since it derives the length headers from the body.
  res.prepare_payload();
  return res;
}

void Send(http::ServerRequest& r, http::ResponseWriter& w, http::Response res) {
  res.version(r.msg.version());
  (void)w.Send(std::move(res));  // a send failure means the peer is gone
}

// ?seconds=N within [1, max], `fallback` when absent; nullopt when bad.
std::optional<int> Seconds(const http::ServerRequest& r, int fallback, int max) {
  base::strings::QueryValues q;
  if (!base::strings::ParseQuery(r.raw_query, q).ok()) return std::nullopt;
  auto it = q.find("seconds");
  // Only a missing key gives the fallback. When the key is repeated the first value counts, and an
  // empty value fails the number parse below.
  if (it == q.end() || it->second.empty()) return fallback;
  const std::string& v = it->second.front();
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end check refuses trailing text: "5x" parses as 5 but stops before the x, so it is bad
  // rather than 5.
  if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > max) return std::nullopt;
  return n;
}

std::string IndexPage() {
  struct Row {
    const char* name;
    const char* what;
  };
  std::string rows;
  for (const Row& row : {Row{"profile", "CPU profile; ?seconds=N (default 30, at most 300)"},
                         Row{"block", "lock contention: waits to take a lock, by stack (with contention profiling on)"},
                         Row{"symbol", "symbol lookup: POST 0x..+0x.. addresses"},
                         Row{"trace", "thread-state trace; ?seconds=N (default 1, at most 60)"},
                         Row{"threads", "the threads now, with their states and CPU time"}}) {
    rows += fmt::format("<tr><td><a href=\"/debug/pprof/{0}\">{0}</a></td><td>{1}</td></tr>\n", row.name, row.what);
  }
  return fmt::format(
      "<html><head><title>/debug/pprof/</title></head><body>\n"
      "<h1>/debug/pprof/</h1>\n<table>\n{}</table>\n<p>block profile rate: {}</p>\n</body></html>\n",
      rows, BlockProfileRate());
}

}  // namespace

// The legacy text contention format standard profile viewers read: the time
// each stack waited (in nanoseconds, given as cycles at 1 GHz), how often,
// its program counters, then the process's maps so addresses can be placed.
std::string BlockProfile() {
  std::string out = "--- contention:\ncycles/second=1000000000\nsampling period=1\n";
  for (const auto& s : base::contention::Samples()) {
    // A stack that waited 2500 ns over 2 waits begins "2500 2 @", followed by its addresses in
    // hex.
    out += fmt::format("{} {} @", s.waited_ns, s.count);
    for (uintptr_t pc : s.pcs) out += fmt::format(" 0x{:x}", pc);
    out += '\n';
  }
  auto maps = base::ReadFile("/proc/self/maps");
  if (maps.ok()) out += *maps;
  return out;
}

Handlers MakeHandlers(base::clock::Clock& clock) {
  Handlers h;
  h.profile = [&clock](http::ServerRequest& r, http::ResponseWriter& w) {
    auto seconds = Seconds(r, 30, 300);
    if (!seconds) return Send(r, w, http::PlainError(400, "seconds must be a whole number from 1 to 300"));
    // The request thread blocks here for the whole period; r.gone is the stop token, so the wait
    // ends early once it fires.
    auto profile = CollectCPUProfile(std::chrono::seconds(*seconds), r.gone, clock);
    if (!profile.ok()) {
      // A profile already running is a conflict the client can retry, so it is kept apart from
      // other failures.
      int status = base::Is(profile.status(), kErrProfileInUse) ? 409 : 500;
      return Send(r, w, http::PlainError(status, "Could not enable CPU profiling: " + profile.status().message()));
    }
    auto res = Answer(200, "application/octet-stream", std::move(*profile));
    res.set(http::bh::field::content_disposition, "attachment; filename=\"profile\"");
    Send(r, w, std::move(res));
  };
  h.symbol = [](http::ServerRequest& r, http::ResponseWriter& w) {
    std::string_view asked = r.msg.method() == http::bh::verb::post ? std::string_view(r.msg.body()) : r.raw_query;
    // Viewers probe with an empty query first; a non-zero count tells them that lookups are
    // available.
    if (asked.empty()) return Send(r, w, Answer(200, "text/plain; charset=utf-8", "num_symbols: 1\n"));
    Send(r, w, Answer(200, "text/plain; charset=utf-8", LookupSymbols(asked)));
  };
  h.trace = [&clock](http::ServerRequest& r, http::ResponseWriter& w) {
    auto seconds = Seconds(r, 1, 60);
    if (!seconds) return Send(r, w, http::PlainError(400, "seconds must be a whole number from 1 to 60"));
    Send(r, w,
         Answer(200, "text/plain; charset=utf-8",
                TraceThreads(std::chrono::seconds(*seconds), std::chrono::milliseconds(10), r.gone, clock)));
  };
  // Captures a copy of h, so profile, symbol and trace must be assigned before this point; in the
  // copy, index itself is still empty.
  h.index = [h](http::ServerRequest& r, http::ResponseWriter& w) {
    std::string_view path = r.path;
    // 13 is the length of "/debug/pprof/". The path without the final slash gives an empty name
    // and so the index page, while "/debug/pprof/heap" gives "heap" and a 404.
    std::string_view name = path.starts_with("/debug/pprof/") ? path.substr(13) : std::string_view{};
    if (name.empty()) return Send(r, w, Answer(200, "text/html; charset=utf-8", IndexPage()));
    if (name == "profile") return h.profile(r, w);
    if (name == "symbol") return h.symbol(r, w);
    if (name == "block") return Send(r, w, Answer(200, "text/plain; charset=utf-8", BlockProfile()));
    if (name == "trace") return h.trace(r, w);
    if (name == "threads") return Send(r, w, Answer(200, "text/plain; charset=utf-8", FormatThreads(ThreadStates())));
    Send(r, w, http::PlainError(404, "Unknown profile"));
  };
  return h;
}

void Install(http::Mux& mux) {
  Handlers h = MakeHandlers();
  mux.Handle("/debug/pprof", h.index);
  mux.Handle("/debug/pprof/", h.index);
  mux.Handle("/debug/pprof/profile", h.profile);
  mux.Handle("/debug/pprof/symbol", h.symbol);
  mux.Handle("/debug/pprof/trace", h.trace);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

void InstallOnLoopback(http::Mux& mux, std::string_view address, bool contention) {
  // The profiles show the process's memory layout and code.
  if (!IsLoopbackHost(address)) {
    LogWarning("profiling is served on loopback only, not on {}", address);
    return;
  }
  Install(mux);
  // Passing false leaves the switch as it was; it does not turn recording off.
  if (contention) SetBlockProfileRate(1);
}

void SetBlockProfileRate(int rate) {
  g_block_rate.store(rate);
  // Any positive rate turns recording on in the same way; the number is not used as a sampling
  // ratio here.
  base::contention::SetEnabled(rate > 0);
}
int BlockProfileRate() { return g_block_rate.load(); }

}  // namespace unicorv::base::profiler
