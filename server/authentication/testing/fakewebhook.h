// Test-only: a local HTTPS service (base/http over TLS, a CA made for the
// test, port 0) that answers with a function of the test's own, and a
// client-configuration file pointing at it.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/http/http.h"
#include "base/http/test_util.h"
#include "base/mutex.h"

namespace unicorv::server::authentication::testing {

class FakeWebhook {
 public:
  using Answer = std::function<base::http::Response(const base::http::ServerRequest&)>;

  explicit FakeWebhook(Answer answer)
      : answer_(std::move(answer)),
        server_(
            [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
              calls.fetch_add(1);
              {
                base::MutexLock l(mu_);
                last_body_ = r.msg.body();
              }
              (void)w.Send(answer_(r));
            },
            [this] {
              base::http::ServerOptions o;
              o.tls = pki_.ServerFiles(/*client_auth=*/false);
              return o;
            }()) {}

  bool ok() const { return server_.error.ok(); }
  std::string URL() const { return server_.Url("/review", true); }
  // "https://127.0.0.1:<port>", no path.
  std::string Base() const { return server_.Url("", true); }
  const std::string& CAFile() const { return pki_.ca.cert_file; }
  std::string LastBody() const {
    base::MutexLock l(mu_);
    return last_body_;
  }

  // A client-configuration file naming this service.
  std::string ConfigYAML() const {
    return "current-context: c\n"
           "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
           "clusters: [{name: k, cluster: {server: \"" + URL() + "\", certificate-authority: \"" +
           CAFile() + "\"}}]\n"
           "users: [{name: u, user: {}}]\n";
  }

  std::atomic<int> calls{0};

 private:
  Answer answer_;
  base::http::testing::TestPki pki_;
  mutable base::Mutex mu_;
  std::string last_body_ GUARDED_BY(mu_);
  base::http::testing::TestServer server_;
};

inline base::http::Response JSONAnswer(int status, std::string body) {
  base::http::Response res{static_cast<base::http::bh::status>(status), 11};
  res.set(base::http::bh::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

}  // namespace unicorv::server::authentication::testing
