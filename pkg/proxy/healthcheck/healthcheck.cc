/*
 * Answers HTTP health probes from values that other threads store, so a request never waits for a
 * sync. SyncServices matches the open listeners to the wanted ports, and SyncEndpoints writes
 * local endpoint counts into atomics that the request handlers read. HealthzServer does the same
 * with one timestamp, which it compares with the clock at each request. Every listening socket is
 * served by a thread of its own, and teardown keeps one order: stop the server, join the thread,
 * close the socket.
 */
#include "pkg/proxy/healthcheck/healthcheck.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/http/pool.h"
#include "base/http/side_port.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::proxy::healthcheck {
namespace {

namespace http = ::unicorv::base::http;
using base::strings::Quote;

// A check's answer is made at once, from a count or a time read without a
// lock: it runs on its connection's loop, so clients asking many times at
// once, on however many services' ports, hold no handler thread (each
// port's server would otherwise have a pool of its own).
http::Handler AnsweredOnLoop(http::Handler h) {
  return http::WithHandlerPool(http::WithSidePortBodies(std::move(h)),
                               {.on_loop = [](const http::ServerRequest&) { return true; }});
}

// One HTTP server on one listening socket, served on a thread of its own.
class Listener {
 public:
  // The server is made before the socket, so a server that cannot be made leaves no descriptor to
  // close. Once the socket exists the Listener owns it, and its destructor closes it. Nothing is
  // served until Start.
  static base::Result<std::unique_ptr<Listener>> Open(const std::string& addr, http::Handler h) {
    UNICORV_ASSIGN_OR_RETURN(auto server, http::Server::New(AnsweredOnLoop(std::move(h)), http::SidePortOptions()));
    UNICORV_ASSIGN_OR_RETURN(int fd, http::Listen(addr));
    auto l = std::unique_ptr<Listener>(new Listener(std::move(server), fd));
    return l;
  }
  // Blocks until the serving thread has ended. The descriptor is closed last because Serve uses it
  // up to its return, and the address is read before the close because it comes from the open
  // socket.
  ~Listener() {
    (void)server_->Stop();
    // Not joinable when Start was never called.
    if (thread_.joinable()) thread_.join();
    const std::string addr = Address();
    if (::close(fd_) != 0) base::LogError("Close({}): {}", addr, std::strerror(errno));
  }
  // Call at most once: assigning to a thread that is still joinable ends the process. The callback
  // runs on the serving thread after Serve returns, and the destructor's join waits for it, so it
  // must not need a lock held by whoever destroys the Listener.
  void Start(std::function<void(base::Status)> done) {
    thread_ = std::thread([this, done] { done(server_->Serve(fd_)); });
  }
  std::string Address() const { return http::LocalAddress(fd_); }

 private:
  Listener(std::unique_ptr<http::Server> s, int fd) : server_(std::move(s)), fd_(fd) {}
  std::unique_ptr<http::Server> server_;
  int fd_;
  std::thread thread_;
};

// The 11 is Beast's way of writing HTTP/1.1.
http::Response Json(int status, std::string body) {
  http::Response res{static_cast<boost::beast::http::status>(status), 11};
  res.set(boost::beast::http::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

class ServerImpl final : public Server {
 public:
  ServerImpl(std::string hostname, ServiceEventFn recorder)
      : hostname_(std::move(hostname)), recorder_(std::move(recorder)) {}
  // The map is emptied under mu_, but the listeners are destroyed when gone leaves scope, after
  // the lock is released, since each one waits for its thread.
  ~ServerImpl() override {
    std::map<ServiceName, Instance> gone;
    {
      base::MutexLock g(mu_);
      gone.swap(services_);
    }
  }

  // Takes the full wanted set: a check missing from it is closed. A service whose port changed is
  // closed and opened anew with a fresh Check, so it answers 503 until the next SyncEndpoints. A
  // port that cannot be opened does not fail the call; it is reported and left out of services_,
  // so the next sync tries it again.
  base::Status SyncServices(const std::map<ServiceName, uint16_t>& wanted) override {
    base::MutexLock sync(sync_mu_);
    {
      std::map<ServiceName, Instance> closing;
      {
        base::MutexLock g(mu_);
        for (auto it = services_.begin(); it != services_.end();) {
          auto w = wanted.find(it->first);
          // Same name and same port: the listener and its last count stay untouched.
          if (w != wanted.end() && w->second == it->second.port) {
            ++it;
            continue;
          }
          UNICORV_V(2)("Closing healthcheck {} on port {}", Quote(it->first.String()), it->second.port);
          it->second.check->open = false;
          // The iterator steps on before its node leaves the map. The node moves with its running
          // listener, which stops at closing.clear().
          closing.insert(services_.extract(it++));
        }
      }
      // Closed before any check opens, so a port another service leaves is
      // free to take in the same sync. Outside mu_: closing waits for the
      // check's requests.
      closing.clear();
    }
    base::MutexLock g(mu_);
    for (const auto& [name, port] : wanted) {
      if (services_.count(name)) {
        UNICORV_V(3)("Existing healthcheck {} on port {}", Quote(name.String()), port);
        continue;
      }
      UNICORV_V(2)("Opening healthcheck {} on port {}", Quote(name.String()), port);
      // Shared by the map entry and the request handler, so the handler's Check stays valid after
      // the entry has left the map.
      auto check = std::make_shared<Check>();
      // The request is ignored, so any method and path get the same answer.
      auto l = Listener::Open(":" + std::to_string(port), [name = name, check](http::ServerRequest&, http::ResponseWriter& w) {
        Answer(name, *check, w);
      });
      if (!l.ok()) {
        const std::string msg = fmt::format("node {} failed to start healthcheck {} on port {}: {}", hostname_,
                                            Quote(name.String()), port, l.status().message());
        // Called with sync_mu_ and mu_ held, so the recorder must not call back into this object.
        if (recorder_) recorder_(name, "FailedToStartHealthcheck", msg);
        base::LogError("{}", msg);
        continue;
      }
      UNICORV_V(3)("Starting goroutine for healthcheck {} on port {}", Quote(name.String()), port);
      (*l)->Start([name = name](base::Status st) {
        if (st.ok()) {
          UNICORV_V(3)("Healthcheck {} closed", Quote(name.String()));
        } else {
          UNICORV_V(3)("Healthcheck {} closed: {}", Quote(name.String()), st.message());
        }
      });
      // Requests may arrive before this line. They need only the Check, whose count is still 0,
      // and so get 503.
      services_[name] = Instance{port, std::move(check), std::move(*l)};
    }
    return base::OkStatus();
  }

  // Takes the full set of counts, not a change to it. With checks a and b open, {a: 2} sets a to 2
  // and b to 0. Counts for names without a check are dropped, not remembered for a later
  // SyncServices.
  base::Status SyncEndpoints(const std::map<ServiceName, int>& endpoints) override {
    base::MutexLock g(mu_);
    for (const auto& [name, count] : endpoints) {
      auto it = services_.find(name);
      if (it == services_.end()) {
        UNICORV_V(3)("Not saving endpoints for unknown healthcheck {}", Quote(name.String()));
        continue;
      }
      UNICORV_V(3)("Reporting {} endpoints for healthcheck {}", count, Quote(name.String()));
      it->second.check->endpoints = count;
    }
    for (auto& [name, inst] : services_) {
      if (!endpoints.count(name)) inst.check->endpoints = 0;
    }
    return base::OkStatus();
  }

 private:
  // What one check answers from, shared with its port's requests.
  struct Check {
    std::atomic<int> endpoints{0};
    std::atomic<bool> open{true};  // false once the service left
  };
  struct Instance {
    uint16_t port = 0;
    std::shared_ptr<Check> check;
    std::unique_ptr<Listener> listener;
  };

  static void Answer(const ServiceName& name, const Check& check, http::ResponseWriter& w) {
    if (!check.open) {
      base::LogError("Received request for closed healthcheck {}", Quote(name.String()));
      (void)w.Send(http::Response{boost::beast::http::status::ok, 11});
      return;
    }
    // Read once, so the status and the count in the body agree even if SyncEndpoints stores a new
    // value meanwhile.
    const int count = check.endpoints;
    (void)w.Send(Json(count == 0 ? 503 : 200, ServiceBody(name, count)));
  }

  const std::string hostname_;
  const ServiceEventFn recorder_;
  // Serialises SyncServices, which lets go of mu_ while it closes checks.
  base::Mutex sync_mu_ ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  std::map<ServiceName, Instance> services_ GUARDED_BY(mu_);
};

std::string TimeText(int64_t unix_ns) {
  if (unix_ns == 0) return "0001-01-01 00:00:00 +0000 UTC";
  time_t secs = unix_ns / 1000000000;
  int64_t frac = unix_ns % 1000000000;
  tm t{};
  gmtime_r(&secs, &t);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
  std::string out = buf;
  if (frac) {
    // Padded to nine digits so leading zeros count: 5000000 ns becomes "005000000", then ".005".
    std::string f = fmt::format("{:09d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + " +0000 UTC";
}

}  // namespace

std::unique_ptr<Server> NewServer(std::string hostname, ServiceEventFn recorder) {
  return std::make_unique<ServerImpl>(std::move(hostname), std::move(recorder));
}

std::string ServiceBody(const ServiceName& name, int n) {
  // Doubled braces are fmt's escape for literal ones. Quote adds the quotation marks around both
  // names.
  return fmt::format("{{\n\t\"service\": {{\n\t\t\"namespace\": {},\n\t\t\"name\": {}\n\t}},\n\t\"localEndpoints\": {}\n}}",
                     Quote(name.Namespace), Quote(name.Name), n);
}

// The clock is kept by reference and must outlive this object.
HealthzServer::HealthzServer(std::string addr, base::clock::Duration timeout, base::clock::Clock& clk)
    : addr_(std::move(addr)), timeout_(timeout), clock_(clk) {}

HealthzServer::~HealthzServer() {
  if (server_) (void)server_->Stop();
  if (serving_.joinable()) serving_.join();
  // Still -1 when Run was never called or could not listen.
  if (fd_ >= 0) ::close(fd_);
}

void HealthzServer::UpdateTimestamp() {
  last_updated_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count());
}

// The limit is inclusive: with a 60 s timeout the answer is still 200 exactly 60 s after the last
// update and 503 at 61 s. The timestamp is loaded once, so the verdict matches the "lastUpdated"
// text.
std::pair<int, std::string> HealthzServer::Answer() const {
  const int64_t last = last_updated_ns_.load();
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  // Unhealthy until the first successful sync, and once syncs stop coming.
  const bool healthy = last != 0 && now <= last + timeout_.count();
  return {healthy ? 200 : 503,
          fmt::format("{{\"lastUpdated\": \"{}\",\"currentTime\": \"{}\"}}", TimeText(last), TimeText(now))};
}

// Call at most once. On failure the members stay unset, so BoundAddress() remains empty and the
// destructor has nothing to stop. The thread starts last because it reads server_ and fd_.
void HealthzServer::Run() {
  auto server = http::Server::New(AnsweredOnLoop([this](http::ServerRequest& r, http::ResponseWriter& w) {
    if (r.path != "/healthz") {
      (void)w.Send(http::PlainError(404, "404 page not found"));
      return;
    }
    auto [status, body] = Answer();
    (void)w.Send(Json(status, std::move(body)));
  }),
                                  http::SidePortOptions());
  // A server error is carried into fd, so one branch reports both failures and no socket is opened
  // without a server.
  auto fd = server.ok() ? http::Listen(addr_) : base::Result<int>(server.status());
  if (!fd.ok()) {
    base::LogError("Failed to start healthz on {}: {}", addr_, fd.status().message());
    return;
  }
  server_ = std::move(*server);
  fd_ = *fd;
  // Asked of the socket, because addr_ may name port 0 and leave the choice to the system.
  bound_ = http::LocalAddress(fd_);
  UNICORV_V(3)("Starting goroutine for healthz on {}", addr_);
  serving_ = std::thread([this] {
    auto st = server_->Serve(fd_);
    // Our own stop at shutdown is no failure to report.
    if (server_->StopToken().stop_requested()) return;
    if (st.ok()) {
      base::LogError("Unexpected healhz closed.");
    } else {
      base::LogError("Healhz closed: {}", st.message());
    }
  });
}

}  // namespace unicorv::pkg::proxy::healthcheck
