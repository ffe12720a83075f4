/*
 * Polls a manifest URL on its own thread and hands the decoded pods to a callback. New checks the
 * scheme, builds the object and starts the thread, whose loop runs RunOnce and then sleeps for the
 * period. RunOnce calls ExtractFromURL and turns its status into log lines. The stored body and
 * the failure count have no lock, so once the thread runs, both methods belong to it; a directly
 * constructed object has no thread, and its owner may call them.
 */
#include "pkg/corvlet/config/http.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/stop.h"
#include "pkg/corvlet/config/common.h"

namespace unicorv::pkg::corvlet::config {
namespace {

base::http::ClientOptions ClientFor(const URLSourceOptions& o) {
  base::http::ClientOptions c;
  c.max_body_bytes = kMaxManifestBytes;
  c.dial_timeout = kURLTimeout;
  c.response_header_timeout = kURLTimeout;
  c.max_idle_per_host = 1;
  if (!o.ca_file.empty()) c.tls = base::http::TlsFiles{.trusted_ca_file = o.ca_file};
  return c;
}

}  // namespace

SourceURL::SourceURL(URLSourceOptions o, std::string node_name, std::chrono::milliseconds period, SendFunc updates)
    : opts_(std::move(o)),
      node_name_(std::move(node_name)),
      period_(period),
      updates_(std::move(updates)),
      client_(ClientFor(opts_)) {}

base::Result<std::unique_ptr<SourceURL>> SourceURL::New(URLSourceOptions o, std::string node_name,
                                                        std::chrono::milliseconds period, SendFunc updates,
                                                        std::stop_token stop) {
  bool https = o.url.starts_with("https://");
  bool http = o.url.starts_with("http://");
  if (!https && !(http && o.allow_http)) {
    return base::InvalidArgument(fmt::format(
        "manifest url {} must be https (plain http only when allowed explicitly)", o.url));
  }
  auto s = std::make_unique<SourceURL>(std::move(o), std::move(node_name), period, std::move(updates));
  s->Start(stop);
  return s;
}

void SourceURL::Start(std::stop_token stop) {
  UNICORV_V(1)("Watching URL {}", opts_.url);
  // Passes the caller's stop on to own_stop_, so the thread watches one token for both the caller
  // and the destructor. If the stop was already requested, the callback runs right here and the
  // loop makes no poll.
  forward_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([this] { own_stop_.request_stop(); }));
  thread_ = std::thread([this, st = own_stop_.get_token()] {
    while (!st.stop_requested()) {
      RunOnce(st);
      if (!base::SleepFor(st, period_)) return;
    }
  });
}

SourceURL::~SourceURL() {
  // The stop request cuts short a sleep or a running request, so the join need not last a whole
  // period. The join must finish before the members go, since the thread uses them through this.
  own_stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SourceURL::RunOnce(std::stop_token stop) {
  base::Status st = ExtractFromURL(stop);
  if (!st.ok()) {
    if (stop.stop_requested()) return;
    // Counting from 0, failures 1 to 3 warn, the 4th warns and announces the change, and later
    // ones show at V(4). A success resets the count, so the next outage warns again.
    if (failure_logs_ < 3) {
      base::LogWarning("Failed to read pods from URL: {}", st.message());
    } else if (failure_logs_ == 3) {
      base::LogWarning("Failed to read pods from URL. Dropping verbosity of this message to V(4): {}", st.message());
    } else {
      UNICORV_V(4)("Failed to read pods from URL: {}", st.message());
    }
    ++failure_logs_;
    return;
  }
  if (failure_logs_ > 0) {
    base::LogInfo("Successfully read pods from URL.");
    failure_logs_ = 0;
  }
}

base::Status SourceURL::ApplyDefaults(api::Pod* pod) const {
  return config::ApplyDefaults(pod, opts_.url, false, node_name_);
}

base::Status SourceURL::ExtractFromURL(std::stop_token stop) {
  base::http::Request req{base::http::bh::verb::get, "/", 11};
  for (const auto& [k, v] : opts_.header) req.set(k, v);
  // The whole exchange is bounded, the agent's stop included.
  std::stop_source cancel;
  std::stop_callback on_stop(stop, [&] { cancel.request_stop(); });
  // Bounds the request as a whole: the client's dial and header limits alone would let a slow body
  // run on. The timer and on_stop both refer to cancel, so cancel is declared before them and
  // destroyed after them.
  std::jthread timer([&cancel](std::stop_token done) {
    if (base::SleepFor(done, kURLTimeout)) cancel.request_stop();
  });
  auto res = client_.Do(opts_.url, std::move(req), cancel.get_token());
  timer.request_stop();
  if (!res.ok()) return res.status();
  if (res->result_int() != 200) {
    return base::Unavailable(fmt::format("{}: {} {}", opts_.url, res->result_int(),
                                         std::string(res->reason())));
  }
  const std::string& body = res->body();
  if (body.empty()) {
    // The empty set withdraws the pods, so the next manifest is sent again
    // even when it is the one stored before.
    data_.clear();
    updates_(types::PodUpdate{.Op = types::PodOperation::SET, .Source = types::kHTTPSource});
    // This is an error although a set was sent, so RunOnce counts the poll as a failure.
    return base::Unavailable(fmt::format("zero-length data received from {}", opts_.url));
  }
  if (body == data_) return base::OkStatus();
  auto defaults = [this](api::Pod* pod) { return ApplyDefaults(pod); };
  Decoded<v1::Pod> single = TryDecodeSinglePod(body, defaults);
  if (single.parsed) {
    // Parsed with an error means one pod that is invalid, so the list decoder is not tried. data_
    // keeps its old value, and the next poll decodes this body again.
    if (!single.error.ok()) return single.error;
    data_ = body;
    types::PodUpdate u{.Op = types::PodOperation::SET, .Source = types::kHTTPSource};
    u.Pods.push_back(std::make_shared<v1::Pod>(std::move(single.value)));
    updates_(std::move(u));
    return base::OkStatus();
  }
  Decoded<v1::PodList> list = TryDecodePodList(body, defaults);
  if (list.parsed) {
    if (!list.error.ok()) return list.error;
    data_ = body;
    types::PodUpdate u{.Op = types::PodOperation::SET, .Source = types::kHTTPSource};
    for (auto& p : list.value.Items) u.Pods.push_back(std::make_shared<v1::Pod>(std::move(p)));
    updates_(std::move(u));
    return base::OkStatus();
  }
  // The body itself stays out of the message: it may be large or hold secrets.
  return base::InvalidArgument(fmt::format(
      "{}: received {} bytes, but couldn't parse as single ({}) or multiple pods ({}).\n", opts_.url, body.size(),
      single.error.message(), list.error.message()));
}

}  // namespace unicorv::pkg::corvlet::config
