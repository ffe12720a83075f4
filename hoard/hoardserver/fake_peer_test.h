// A peer on loopback for the server's tests: answers "/members",
// "/version" and the peer protocol's "/raft..." paths as told.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/http/http.h"

namespace unicorv::hoard::hoardserver {

// Runs an HTTP server on its own thread and loopback port, and answers each request from one of
// three canned answers picked by path. The handler reads the public answers without a lock, so
// they must be in place before the first request. The destructor stops the server, joins the
// thread and only then closes the socket the thread was serving.
class FakePeer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string cluster_id = "abc";
    std::map<std::string, std::string> headers;
  };
  // Set the answers before anything asks.
  FakePeer() {
    auto srv = base::http::Server::New([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      // Any path that is neither "/members" nor under "/raft" gets the version answer, not a 404.
      const Answer& a = r.path == "/members" ? members : r.path.starts_with("/raft") ? raft : version;
      base::http::Response res{static_cast<base::http::bh::status>(a.status), 11};
      if (!a.cluster_id.empty()) res.set("X-Hoard-Cluster-ID", a.cluster_id);
      for (const auto& [k, v] : a.headers) res.set(k, v);
      res.body() = a.body;
      res.prepare_payload();
      (void)w.Send(std::move(res));
    });
    srv_ = std::move(*srv);
    // Port 0 lets the system pick a free port, so the URL is known only after this call.
    fd_ = *base::http::Listen("127.0.0.1:0");
    url = "http://" + base::http::LocalAddress(fd_);
    thread_ = std::thread([this] { (void)srv_->Serve(fd_); });
  }
  ~FakePeer() {
    (void)srv_->Stop();
    thread_.join();
    close(fd_);
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  Answer members, version;
  Answer raft{404};
  std::string url;

 private:
  std::unique_ptr<base::http::Server> srv_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace unicorv::hoard::hoardserver
