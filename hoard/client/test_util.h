// Test helpers: a loopback HTTP server and a scripted HTTPClient.
#pragma once

#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/http/http.h"
#include "hoard/client/client.h"

namespace unicorv::hoard::client::testing {

// A base::http::Server on a loopback port, serving until it goes.
class LoopbackServer {
 public:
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
  ~LoopbackServer() {
    if (server_) server_->Shutdown();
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

// Whole answers through Client::Do, handed out as one piece. The shared
// client's streaming reads refuse answers with a Content-Length for now (the
// parser's unlimited body setting compares wrongly in this Boost), so tests
// that need no streaming go through this one.
class WholeAnswerTransport : public Transport {
 public:
  base::Result<std::unique_ptr<base::http::BodyStream>> Open(std::string_view url, base::http::Request req,
                                                              std::stop_token cancel) override {
    UNICORV_ASSIGN_OR_RETURN(auto res, client_.Do(url, std::move(req), std::move(cancel)));
    return std::unique_ptr<base::http::BodyStream>(std::make_unique<Whole>(std::move(res)));
  }

 private:
  struct Whole : base::http::BodyStream {
    explicit Whole(base::http::Response r) : body(std::move(r.body())), head(std::move(r)) { head.body().clear(); }
    const base::http::Response& Head() const override { return head; }
    base::Result<std::string> Next() override { return std::exchange(body, std::string()); }
    std::string body;
    base::http::Response head;
  };
  base::http::Client client_;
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
    std::lock_guard lk(mu);
    if (!r.ok()) return r.status();
    sent.push_back({*r, ctx.one_shot()});
    if (answers.empty()) return base::Internal("no scripted answer left");
    Outcome<HTTPResponse> a = answers.front();
    answers.pop_front();
    return a;
  }

  void Answer(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HTTPResponse res;
    res.result(status);
    for (auto& [k, v] : headers) res.set(k, v);
    res.body() = std::move(body);
    answers.push_back(std::move(res));
  }

  types::URL endpoint = *types::ParseURL("http://127.0.0.1:2379");
  std::mutex mu;
  std::deque<Outcome<HTTPResponse>> answers;
  std::vector<Sent> sent;
};

}  // namespace unicorv::hoard::client::testing
