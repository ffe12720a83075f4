/*
 * Measures HTTP routes by standing between a route handler and its response writer. The wrapped
 * handler gets a writer that forwards the answer and notes its code and Content-Type; when the
 * handler returns or throws, a scope guard turns those notes into one count and two latency
 * observations. An answer that outlives the handler is recorded from an end callback instead, so
 * that path copies what it needs from the request and the writer. The metric objects are one
 * process-wide set, and the clock passed in must outlive the handlers and any callback still
 * waiting.
 */
#include "server/endpoints/metrics/metrics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "base/http/answer_later.h"
#include "base/http/detach.h"
#include "base/mutex.h"
#include "base/metrics/metrics.h"
#include "base/strings/text.h"
#include "base/strings/url.h"

namespace unicorv::server::endpoints::metrics {

namespace bm = base::metrics;

namespace {

struct Metrics {
  std::shared_ptr<bm::CounterVec> count = bm::NewCounterVec(
      {.Name = "apiserver_request_count",
       .Help = "Counter of apiserver requests broken out for each verb, API resource, client, and HTTP response "
               "contentType and code."},
      {"verb", "resource", "subresource", "client", "contentType", "code"});
  // Seven bounds in microseconds, from 125000 * 2^0 up to 125000 * 2^6 = 8000000. Monitor has to
  // observe microseconds to match; another unit would put requests in the wrong buckets.
  std::shared_ptr<bm::HistogramVec> latencies = bm::NewHistogramVec(
      {.Name = "apiserver_request_latencies",
       .Help = "Response latency distribution in microseconds for each verb, resource and client."},
      bm::ExponentialBuckets(125000, 2.0, 7), {"verb", "resource", "subresource"});
  std::shared_ptr<bm::SummaryVec> summary = bm::NewSummaryVecWith(
      {.Name = "apiserver_request_latencies_summary",
       .Help = "Response latency summary in microseconds for each verb and resource."},
      {"verb", "resource", "subresource"}, bm::SummaryOpts{.MaxAge = std::chrono::hours(1)});
};

// Built on first use, which the language makes safe across threads, and never deleted, so an end
// callback that runs late in process exit still finds the metrics alive.
Metrics& M() {
  static Metrics* m = new Metrics();
  return *m;
}

// What an answer made later sent, read once it is over.
struct Seen {
  base::Mutex mu;
  int status GUARDED_BY(mu) = 0;
  std::string content_type GUARDED_BY(mu);
};
class SeenLater final : public base::http::LaterForwarder {
 public:
  using LaterForwarder::LaterForwarder;
  // Copies the code and type out before the response is moved on, and leaves the lock scope before
  // forwarding: the forwarded call may run the end callback, which locks the same mutex.
  base::Status Send(base::http::Response res) override {
    {
      base::MutexLock l(seen_->mu);
      seen_->status = res.result_int();
      if (auto it = res.find(base::http::bh::field::content_type); it != res.end()) {
        seen_->content_type.assign(it->value().data(), it->value().size());
      }
    }
    return inner_->Send(std::move(res));
  }
  base::Result<std::shared_ptr<base::http::DetachedStream>> StartStream(int status,
                                                                        base::http::bh::fields headers) override {
    {
      base::MutexLock l(seen_->mu);
      seen_->status = status;
      if (auto it = headers.find(base::http::bh::field::content_type); it != headers.end()) {
        seen_->content_type.assign(it->value().data(), it->value().size());
      }
    }
    return inner_->StartStream(status, std::move(headers));
  }
  const std::shared_ptr<Seen>& seen() const { return seen_; }

 private:
  // Shared separately so that the end callback can hold these notes without holding the forwarder.
  const std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// Records what the route answered.
class Delegator final : public base::http::ResponseWriter, public base::http::DetachForwarder {
 public:
  // Gives the route this object's own forwarding side, so a detach goes through it and the guard
  // can see it in detached().
  base::http::Detachable* AsDetachable() override { return this; }
  explicit Delegator(base::http::ResponseWriter& w) : DetachForwarder(w), w_(w) {}
  // The notes are taken before res is moved from, and before the write, so the code is counted
  // even when the write returns an error.
  base::Status Send(base::http::Response res) override {
    status_ = res.result_int();
    if (auto it = res.find(base::http::bh::field::content_type); it != res.end()) {
      content_type_.assign(it->value().data(), it->value().size());
    }
    written_ += res.body().size();
    return w_.Send(std::move(res));
  }
  // A null from the underlying writer means no later answer is possible. seen_ is then left
  // untouched, so the request is not mistaken for one that will be answered later.
  std::shared_ptr<base::http::LaterAnswer> AnswerLater() override {
    auto inner = DetachForwarder::AnswerLater();
    if (!inner) return nullptr;
    seen_ = std::make_shared<SeenLater>(std::move(inner));
    return seen_;
  }
  const std::shared_ptr<SeenLater>& seen_later() const { return seen_; }
  base::Status StartStream(int status, base::http::bh::fields headers) override {
    status_ = status;
    if (auto it = headers.find(base::http::bh::field::content_type); it != headers.end()) {
      content_type_.assign(it->value().data(), it->value().size());
    }
    return w_.StartStream(status, std::move(headers));
  }
  base::Status WriteChunk(std::string_view data) override {
    written_ += data.size();
    return w_.WriteChunk(data);
  }
  bool Started() const override { return w_.Started(); }
  // An upgrade takes the connection over; it is counted with the code 0.
  base::Result<std::unique_ptr<base::http::HijackedConn>> Hijack() override { return w_.Hijack(); }
  int status() const { return status_; }
  const std::string& content_type() const { return content_type_; }

 private:
  // Not owned; the writer must outlive this object, which lives for a single handler call.
  base::http::ResponseWriter& w_;
  // Stays 0 until Send or StartStream is called, so a route that throws before answering is
  // counted with code 0.
  int status_ = 0;
  int64_t written_ = 0;
  std::string content_type_;
  std::shared_ptr<SeenLater> seen_;
};

// The usual codes as fixed texts.
const std::string& CodeText(int code, std::string* scratch) {
  // The result refers either to this table, which is never freed, or to *scratch, which must then
  // outlive its use. 404 comes from the table; 0 and 599 have empty slots and are formatted into
  // scratch.
  static const auto* known = [] {
    auto* m = new std::array<std::string, 600>();
    for (int c : {100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 304, 305, 307, 428, 429, 431, 511}) {
      (*m)[c] = std::to_string(c);
    }
    for (int c = 400; c <= 418; ++c) (*m)[c] = std::to_string(c);
    for (int c = 500; c <= 505; ++c) (*m)[c] = std::to_string(c);
    return m;
  }();
  // The range test comes first because the table has 600 slots; -1 or 600 must not index it.
  if (code >= 0 && code < 600 && !(*known)[code].empty()) return (*known)[code];
  *scratch = std::to_string(code);
  return *scratch;
}

}  // namespace

void Register() {
  static std::once_flag once;
  // Each instrumented route comes through here, so the flag keeps the same metrics from being
  // registered twice.
  std::call_once(once, [] {
    auto& r = bm::DefaultRegistry();
    r.MustRegister(M().count);
    r.MustRegister(M().latencies);
    r.MustRegister(M().summary);
  });
}

// The metrics stay registered, so recording can go on at once. They are cleared one after another,
// so a request recorded meanwhile may remain in some of them only.
void Reset() {
  M().count->Clear();
  M().latencies->Clear();
  M().summary->Clear();
}

// start must come from the same clock, since the latency is a plain difference of steady times.
// Nothing is registered here: a caller that bypasses InstrumentRouteFunc has to call Register for
// the values to be exported.
void Monitor(std::string_view verb, std::string_view resource, std::string_view subresource,
             std::string_view client, std::string_view content_type, int code, base::clock::SteadyTime start,
             const base::clock::PassiveClock& clock) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.SteadyNow() - start).count();
  // Looked up by views: a series that exists costs no copy of its labels.
  std::string scratch;
  M().count->With({verb, resource, subresource, client, content_type, CodeText(code, &scratch)})->Inc();
  M().latencies->With({verb, resource, subresource})->Observe(static_cast<double>(us));
  M().summary->With({verb, resource, subresource})->Observe(static_cast<double>(us));
}

// The order of the tests decides: a header starting with Mozilla/ is Browser even if it mentions
// corvctl, and corvctl is found anywhere in the text before the leading product is looked at.
std::string CleanUserAgent(std::string_view ua) {
  if (ua.empty()) return "unknown";
  if (ua.starts_with("Mozilla/")) return "Browser";
  static constexpr std::string_view kCtl = "corvctl";
  // Only the header's character is lowered, as the name searched for is already lower case.
  auto at = std::search(ua.begin(), ua.end(), kCtl.begin(), kCtl.end(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  if (at != ua.end()) return "corvctl";
  // The product ends at the first slash or space, so curl/8.0 gives curl; with neither, the whole
  // header is taken. The comparison below is exact and case-sensitive, so Curl/8.0 becomes other.
  std::string_view product = ua.substr(0, ua.find_first_of("/ "));
  static const char* const kKnown[] = {"unicorv", "curl", "Wget", "python-requests", "Python-urllib",
                                       "Go-http-client"};
  for (const char* k : kKnown) {
    if (product == k) return k;
  }
  return "other";
}

base::http::Handler InstrumentRouteFunc(std::string verb, std::string resource, std::string subresource,
                                        base::http::Handler h, const base::clock::PassiveClock* clock) {
  Register();
  return [verb = std::move(verb), resource = std::move(resource), subresource = std::move(subresource),
          h = std::move(h), clock](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    const base::clock::PassiveClock& c = clock ? *clock : base::clock::RealClock::Get();
    base::clock::SteadyTime start = c.SteadyNow();
    // Declared before the guard below, because locals are destroyed in reverse order and the
    // guard's destructor still reads it.
    Delegator d(w);
    // Recorded on every way out, a throwing route included.
    struct Record {
      const std::string& verb;
      const std::string& resource;
      const std::string& subresource;
      base::http::ServerRequest& req;
      Delegator& d;
      const base::clock::PassiveClock& c;
      base::clock::SteadyTime start;
      ~Record() {
        if (const auto& later = d.seen_later()) {
          // An answer made later is recorded once it went.
          later->OnEnd([verb = verb, resource = resource, subresource = subresource, query = req.raw_query,
                        ua = std::string(UserAgent(req)), seen = later->seen(), &c = c, start = start] {
            // Copied under the lock and emitted outside it, so the mutex is not held during the
            // metric lookups.
            int code;
            std::string ct;
            {
              base::MutexLock l(seen->mu);
              code = seen->status;
              ct = seen->content_type;
            }
            Emit(verb, resource, subresource, query, ua, ct, code, start, c);
          });
          return;
        }
        // The code and type are copied from d now, because d is gone once the handler returns. The
        // User-Agent is copied too, as it is only a view into the request.
        if (const auto& s = d.detached()) {
          // A detached answer (a watch) is recorded when its stream ends.
          s->OnEnd([verb = verb, resource = resource, subresource = subresource, query = req.raw_query,
                    ua = std::string(UserAgent(req)), ct = d.content_type(),
                    code = d.status(), &c = c, start = start] {
            Emit(verb, resource, subresource, query, ua, ct, code, start, c);
          });
          return;
        }
        Emit(verb, resource, subresource, req.raw_query, UserAgent(req),
             d.content_type(), d.status(), start, c);
      }
      // A missing header reads as empty text, which is then counted as unknown.
      static std::string_view UserAgent(const base::http::ServerRequest& r) {
        auto ua = r.msg[base::http::bh::field::user_agent];
        return std::string_view(ua.data(), ua.size());
      }
      static void Emit(const std::string& verb, const std::string& resource, const std::string& subresource,
                       const std::string& raw_query, std::string_view ua, const std::string& content_type, int code,
                       base::clock::SteadyTime start, const base::clock::PassiveClock& c) {
        std::string_view reported = verb;
        // The first watch value is compared without regard to case: watch=TRUE turns LIST into
        // WATCH, while watch=1 stays LIST. Other verbs skip the query parsing.
        if (verb == "LIST") {
          base::strings::QueryValues q;
          (void)base::strings::ParseQuery(raw_query, q);
          auto it = q.find("watch");
          if (it != q.end() && !it->second.empty() && base::strings::ToLower(it->second.front()) == "true") {
            reported = "WATCH";
          }
        }
        Monitor(reported, resource, subresource, CleanUserAgent(ua), content_type, code, start, c);
      }
    } record{verb, resource, subresource, req, d, c, start};
    // The route writes to d, not w, or nothing would be noted. An exception passes on to the
    // caller after the guard has run.
    h(req, d);
  };
}

}  // namespace unicorv::server::endpoints::metrics
