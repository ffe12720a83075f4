/*
 * Sends one HTTP/1.1 exchange per Do and hands the answer's body back as a stream that is read
 * chunk by chunk. The call, its time-out timer and the body share one CallState: the timer, the
 * caller's cancellation and Close all end the exchange by requesting a stop on its stop source.
 * The timer starts before the connection is opened and then moves into the body, so the time-out
 * covers reading too. ReadAll gathers such a body into a string.
 */
#include "client/rest/http_client.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/http/conn_reset.h"
#include "base/http/http.h"
#include "client/rest/http2_transport.h"
#include "machinery/util/net/proxy_url.h"

namespace unicorv::client::rest {
namespace {

namespace framer = machinery::util::framer;

// Shared between a call, its time-out timer and its body.
struct CallState {
  std::stop_source stop;
  std::atomic<bool> timed_out{false};
};

class StreamBody final : public BodyReader {
 public:
  StreamBody(std::unique_ptr<base::http::BodyStream> s, std::shared_ptr<CallState> st,
             std::unique_ptr<base::clock::Timer> timer)
      : s_(std::move(s)), st_(std::move(st)), timer_(std::move(timer)) {}
  ~StreamBody() override {
    if (timer_) timer_->Stop();
  }

  // Serves bytes from pending_ and asks the stream for another chunk only once that is used up: a
  // 10-byte chunk read with a 4-byte buffer gives 4, 4 and 2 bytes.
  framer::IoResult Read(std::span<char> buf) override {
    if (closed_) return {0, base::FailedPrecondition("read on closed body")};
    while (pos_ == pending_.size()) {
      if (eof_) return {0, framer::Eof()};
      auto next = s_->Next();
      if (!next.ok()) {
        if (st_->timed_out) return {0, base::DeadlineExceeded("request time-out passed while reading the body")};
        return {0, next.status()};
      }
      // An empty chunk marks the end. eof_ makes later reads report the end without calling Next
      // again, and stopping the timer keeps it from ending an exchange that is already complete.
      if (next->empty()) {
        eof_ = true;
        if (timer_) timer_->Stop();
        continue;
      }
      pending_ = std::move(next).value();
      pos_ = 0;
    }
    size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

  base::Status Close() override {
    closed_ = true;
    // Wakes a Read blocked in the socket; the connection is then dropped.
    if (!eof_) st_->stop.request_stop();
    return base::OkStatus();
  }

 private:
  std::unique_ptr<base::http::BodyStream> s_;
  std::shared_ptr<CallState> st_;
  std::unique_ptr<base::clock::Timer> timer_;
  std::string pending_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::atomic<bool> closed_{false};
};

class BaseClient final : public HTTPClient {
 public:
  explicit BaseClient(HTTPClientOptions o)
      : o_(o),
        client_(base::http::ClientOptions{.tls = o.tls, .max_idle_per_host = o.max_idle_per_host, .proxy = o.proxy}) {
    if (!o_.clock) o_.clock = &base::clock::RealClock::Get();
  }

  base::Result<HTTPResponse> Do(const HTTPRequest& req) override {
    base::http::Request msg;
    msg.version(11);
    msg.method_string(req.method);
    for (const auto& [k, vs] : req.header.fields()) {
      for (const auto& v : vs) msg.insert(k, v);
    }
    if (req.body) msg.body() = *req.body;
    auto st = std::make_shared<CallState>();
    std::unique_ptr<base::clock::Timer> timer;
    if (o_.timeout > std::chrono::nanoseconds::zero()) {
      timer = o_.clock->AfterFunc(o_.timeout, [st] {
        // Set before the stop is requested, so that whoever sees the call fail can tell a time-out
        // from the caller's cancellation.
        st->timed_out = true;
        st->stop.request_stop();
      });
    }
    // The caller's cancellation reaches the call through the same stop source.
    std::stop_callback forward(req.cancel, [st] { st->stop.request_stop(); });
    auto s = client_.Open(req.url, std::move(msg), st->stop.get_token());
    if (!s.ok()) {
      if (st->timed_out) return base::DeadlineExceeded(s.status().message() + " (request time-out passed)");
      // A reset is told apart by kind, as the HTTP/2 transport does.
      if (base::Is(s.status(), base::http::kErrConnectionReset)) {
        return base::Status(kErrConnectionReset, s.status().message());
      }
      return s.status();
    }
    HTTPResponse res;
    const auto& head = (*s)->Head();
    res.status = static_cast<int>(head.result_int());
    for (const auto& f : head) res.header.Add(std::string(f.name_string()), std::string(f.value()));
    if (auto cl = res.header.Get("Content-Length"); !cl.empty()) {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      // Counts only when the whole value is a number: "12, 12" stops at the comma and leaves
      // content_length at -1.
      if (ec == std::errc() && p == cl.data() + cl.size()) res.content_length = n;
    }
    res.body = std::make_unique<StreamBody>(std::move(s).value(), st, std::move(timer));
    return res;
  }

 private:
  HTTPClientOptions o_;
  base::http::Client client_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions o) { return std::make_shared<BaseClient>(std::move(o)); }

std::function<base::Result<std::string>(std::string_view url)> EnvironmentProxy() {
  return machinery::util::net::EnvironmentProxyForURL();
}

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  // Allocated once and never destroyed, so calls made while the process exits still find a client.
  static const std::shared_ptr<HTTPClient>& c =
      *new std::shared_ptr<HTTPClient>(NewTLSTransport({.proxy = EnvironmentProxy()}));
  return c;
}

base::Result<std::string> ReadAll(BodyReader& r, size_t limit) {
  std::string out;
  char buf[16 << 10];
  while (limit == 0 || out.size() < limit) {
    size_t want = sizeof buf;
    // With a limit of 20000 the first read asks for at most 16384 bytes; if it gets them all, the
    // next asks for at most 3616.
    if (limit > 0) want = std::min(want, limit - out.size());
    auto res = r.Read(std::span<char>(buf, want));
    // Bytes are kept before the status is looked at, since a read may bring its last bytes
    // together with the end.
    out.append(buf, res.n);
    if (framer::IsEof(res.status)) break;
    if (!res.status.ok()) return res.status;
  }
  return out;
}

}  // namespace unicorv::client::rest
