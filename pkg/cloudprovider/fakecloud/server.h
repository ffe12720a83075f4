// The common ground of the cloud fakes: an HTTPS server on a loopback port
// with the test's own certificate authority, a request log, injected
// failures (404, 409, 429, 5xx or any other answer, for requests matching a
// method and a path piece), list paging by offset tokens, and a pump that
// moves a fake clock whenever the code under test waits on it, so back-off
// and operation polls finish at once.
//
// Thread safety: every member may be called from any thread; handlers run
// on the server's connection threads.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "pkg/cloudprovider/fakecloud/pki.h"

namespace unicorv::pkg::cloudprovider::fakecloud {

// An answer given instead of the handler's to the next `times` requests
// whose method equals `method` ("" any) and whose target contains `path`.
struct Fault {
  std::string method;
  std::string path;
  int status = 500;
  std::string body;
  int times = 1;
  std::string content_type = "application/json";
  // Further header fields of the answer (name, value).
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class Server {
 public:
  // Listens on 127.0.0.1 (any free port); `pki` must outlive the server.
  static base::Result<std::unique_ptr<Server>> Start(const Pki& pki, base::http::Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Url() const { return "https://" + addr_; }
  void Inject(Fault f);
  // "METHOD target" of every request so far, oldest first.
  std::vector<std::string> Requests() const;
  // Requests whose method is `method` ("" any) and whose target holds `piece`.
  size_t Count(std::string_view method, std::string_view piece) const;

 private:
  Server() = default;
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);

  base::http::Handler handler_;
  std::unique_ptr<base::http::Server> server_;
  std::string addr_;
  int lfd_ = -1;
  std::thread thread_;
  mutable base::Mutex mu_;
  std::deque<Fault> faults_ GUARDED_BY(mu_);
  std::vector<std::string> log_ GUARDED_BY(mu_);
};

// A JSON answer.
base::http::Response Json(int status, std::string body);
// An answer with a content type of the caller's.
base::http::Response Reply(int status, std::string body, std::string_view content_type);

// One page of `total` items starting at the offset `token` names ("" the
// first): [begin, end) and the token of the next page ("" when none).
struct PageSpan {
  size_t begin = 0, end = 0;
  std::string next;
};
PageSpan Page(size_t total, std::string_view token, size_t page_size);

// The value of query parameter `name` (percent-decoded), "" when absent.
std::string QueryParam(std::string_view raw_query, std::string_view name);

// A request's path as a cloud's front end reads it: the target's path as
// sent, escapes kept, with its dot segments resolved ("/a/b/../c" is
// "/a/c") and empty segments dropped. Decoding each segment after this
// keeps an escaped "/" or "." inside its name.
std::vector<std::string> RawPathSegments(const base::http::ServerRequest& r);

// Names a user might give a disk or volume that would name another resource
// or a query if joined into a path as they are, each with the one escaped
// path segment it must become.
struct HostileName {
  std::string name, segment;
};
inline const std::vector<HostileName>& HostileNames() {
  static const std::vector<HostileName> names = {
      {"a/b", "a%2Fb"},         {"x/../victim", "x%2F..%2Fvictim"}, {"../victim", "..%2Fvictim"},
      {"q?x=y", "q%3Fx%3Dy"},   {"h#frag", "h%23frag"},             {"p%2F", "p%252F"},
      {"a+b c", "a%2Bb%20c"},   {"..", "%2E%2E"},
  };
  return names;
}

// Moves `clock` by `step` whenever something waits on it, until destroyed.
class ClockPump {
 public:
  ClockPump(base::clock::FakeClock& clock, base::clock::Duration step);
  ~ClockPump();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace unicorv::pkg::cloudprovider::fakecloud
