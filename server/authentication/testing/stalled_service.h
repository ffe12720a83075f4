// Test-only: a local HTTPS service (port 0, a CA made for the test) that
// sends the head of every answer and its first byte, and then nothing more
// until the client leaves or the test lets it finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/http/http.h"
#include "base/http/test_util.h"

namespace unicorv::server::authentication::testing {

class StalledService {
 public:
  ~StalledService() { Release(); }

  bool ok() const { return server_.error.ok(); }
  // "https://127.0.0.1:<port>", no path.
  std::string Base() const { return server_.Url("", true); }
  const std::string& CAFile() const { return pki_.ca.cert_file; }

  // Waits (at most `guard`) until `n` requests have had their head; false
  // past it.
  bool CallsWithin(int n, std::chrono::seconds guard) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, guard, [&] { return calls_ >= n; });
  }
  // Requests that have had their head so far.
  int Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Every stalled answer and every later one ends ("{}" in all).
  void Release() {
    {
      std::lock_guard l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    base::http::bh::fields h;
    h.set(base::http::bh::field::content_type, "application/json");
    if (!w.StartStream(200, std::move(h)).ok() || !w.WriteChunk("{").ok()) return;
    std::unique_lock l(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(l, r.gone, [&] { return released_; });
    l.unlock();
    (void)w.WriteChunk("}");
  }

  base::http::testing::TestPki pki_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int calls_ = 0;
  bool released_ = false;
  base::http::testing::TestServer server_{
      [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); }, [this] {
        base::http::ServerOptions o;
        o.tls = pki_.ServerFiles(/*client_auth=*/false);
        return o;
      }()};
};

}  // namespace unicorv::server::authentication::testing
