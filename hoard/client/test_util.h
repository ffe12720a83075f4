// Test helpers: a loopback HTTP server and a scripted HTTPClient.
#pragma once

#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/http/http.h"
#include "base/mutex.h"
#include "hoard/client/client.h"

namespace unicorv::hoard::client::testing {

// A base::http::Server on a loopback port, serving until it goes.
class LoopbackServer {
 public:
  // Listen runs before Server::New, and addr is read back from the bound socket, so port 0 in the
  // default comes out as the real port in URL(). If a step fails, the constructor returns early
  // with server_ null, so tests should check ok() first.
  explicit LoopbackServer(base::http::Handler h, std::string listen = "127.0.0.1:0") {
    auto fd = base::http::Listen(listen);
    if (!fd.ok()) return;
    fd_ = *fd;
    addr = base::http::LocalAddress(fd_);
    auto s = base::http::Server::New(std::move(h));
    if (!s.ok()) return;
    server_ = std::move(s).value();
    thread_ = std::thread([this] { (void)server_->Serve(fd_); });
  }
  // Stop comes first because join waits for Serve to return. The descriptor is closed last, since
  // the thread uses it until then.
  ~LoopbackServer() {
    if (server_) (void)server_->Stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return server_ != nullptr; }
  std::string URL() const { return "http://" + addr; }

  std::string addr;

 private:
  int fd_ = -1;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

// Answers each Do with the next scripted answer and keeps what was asked.
class ScriptedClient : public HTTPClient {
 public:
  struct Sent {
    ActionRequest req;
    bool one_shot;
  };

  Outcome<HTTPResponse> Do(const Context& ctx, const HTTPAction& act) override {
    auto r = act.HTTPRequest(endpoint);
    base::MutexLock lk(mu);
    // A request that could not be built is not recorded and uses up no answer.
    if (!r.ok()) return r.status();
    // Recorded before the answers are looked at, so a request that finds none left still shows in
    // sent.
    sent.push_back({*r, ctx.one_shot()});
    if (answers.empty()) return base::Internal("no scripted answer left");
    Outcome<HTTPResponse> a = answers.front();
    answers.pop_front();
    return a;
  }

  // Answers are used in the order they were added: the first one queued goes to the first Do.
  void Answer(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HTTPResponse res;
    res.result(status);
    for (auto& [k, v] : headers) res.set(k, v);
    res.body() = std::move(body);
    answers.push_back(std::move(res));
  }

  types::URL endpoint = *types::ParseURL("http://127.0.0.1:2379");
  base::Mutex mu;
  std::deque<Outcome<HTTPResponse>> answers;
  std::vector<Sent> sent;
};

}  // namespace unicorv::hoard::client::testing
