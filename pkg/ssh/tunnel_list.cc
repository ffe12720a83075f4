#include "pkg/ssh/tunnel_list.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/rand/rand.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::pkg::ssh {

namespace wait = ::unicorv::machinery::util::wait;
namespace uruntime = ::unicorv::machinery::util::runtime;

SSHTunnelList::SSHTunnelList(std::string user, std::string key_file, std::string health_check_url,
                             std::shared_ptr<const KnownHosts> known_hosts, std::stop_token stop,
                             TunnelCreator creator, base::clock::Clock& clock)
    : user_(std::move(user)), key_file_(std::move(key_file)), health_check_url_(std::move(health_check_url)),
      creator_(std::move(creator)), clock_(clock) {
  if (!creator_) {
    creator_ = [known_hosts](const std::string& user, const std::string& key_file, const std::string& host) {
      return NewSSHTunnel(user, key_file, host, known_hosts);
    };
  }
  health_ = std::jthread([this, stop](std::stop_token own) {
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    HealthLoop(both.get_token());
  });
}

SSHTunnelList::~SSHTunnelList() {
  own_stop_.request_stop();
  health_ = {};
  std::vector<Worker> workers;
  {
    base::MutexLock lock(workers_mu_);
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

void SSHTunnelList::Spawn(std::function<void(std::stop_token)> work) {
  base::MutexLock lock(workers_mu_);
  // A thread that has ended is still joinable: only its own flag tells, and
  // joining it is what frees its stack.
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({done, std::jthread([work = std::move(work), stop = own_stop_.get_token(), done] {
                        uruntime::HandleCrash([&] { work(stop); });
                        done->store(true);
                      })});
}

size_t SSHTunnelList::HeldWorkers() {
  base::MutexLock lock(workers_mu_);
  return workers_.size();
}

void SSHTunnelList::CreateAndAdd(const std::string& address) {
  base::LogInfo("Trying to add tunnel to {}", base::strings::Quote(address));
  auto drop = [&] {
    base::MutexLock lock(mu_);
    adding_.erase(address);
  };
  auto made = creator_(user_, key_file_, address);
  if (!made.ok()) {
    base::LogError("Failed to create tunnel for {}: {}", base::strings::Quote(address), made.status().message());
    return drop();
  }
  std::shared_ptr<Tunnel> tunnel = std::move(*made);
  if (base::Status st = tunnel->Open(); !st.ok()) {
    base::LogError("Failed to open tunnel to {}: {}", base::strings::Quote(address), st.message());
    return drop();
  }
  {
    base::MutexLock lock(mu_);
    entries_.push_back({address, tunnel});
    adding_.erase(address);
  }
  base::LogInfo("Successfully added tunnel for {}", base::strings::Quote(address));
}

void SSHTunnelList::Update(const std::vector<std::string>& addresses) {
  base::MutexLock lock(mu_);
  std::set<std::string> have, wanted;
  for (const Entry& e : entries_) have.insert(e.address);
  for (const std::string& a : addresses) {
    wanted.insert(a);
    if (have.contains(a) || adding_.contains(a)) continue;
    adding_.insert(a);
    Spawn([this, a](std::stop_token) { CreateAndAdd(a); });
  }
  std::vector<Entry> kept;
  for (Entry& e : entries_) {
    if (wanted.contains(e.address)) {
      kept.push_back(std::move(e));
      continue;
    }
    base::LogInfo("Removing tunnel to deleted node at {}", base::strings::Quote(e.address));
    Spawn([t = e.tunnel, a = e.address](std::stop_token) {
      if (base::Status st = t->Close(); !st.ok()) {
        base::LogError("Failed to close tunnel to {}: {}", base::strings::Quote(a), st.message());
      }
    });
  }
  entries_ = std::move(kept);
}

std::vector<std::string> SSHTunnelList::Addresses() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const Entry& e : entries_) out.push_back(e.address);
  return out;
}

base::Result<int> SSHTunnelList::Dial(const std::string& network, const std::string& address) {
  const auto start = clock_.SteadyNow();
  const uint64_t id = static_cast<uint64_t>(machinery::util::rand::Intn(INT64_MAX));
  base::LogDebug("[{:x}: {}] Dialing...", id, address);
  UNICORV_ASSIGN_OR_RETURN(std::shared_ptr<Tunnel> tunnel, PickTunnel(address.substr(0, address.find(':'))));
  auto conn = tunnel->Dial(network, address);
  base::LogDebug("[{:x}: {}] Dialed in {}.", id, address,
                 machinery::apis::meta::v1::Duration{
                     std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.SteadyNow() - start).count()}
                     .String());
  return conn;
}

base::Result<std::shared_ptr<Tunnel>> SSHTunnelList::PickTunnel(const std::string& host) {
  base::MutexLock lock(mu_);
  if (entries_.empty()) {
    return base::Unavailable(fmt::format(
        "No SSH tunnels currently open. Were the targets able to accept an ssh-key for user {}?",
        base::strings::Quote(user_)));
  }
  for (const Entry& e : entries_) {
    if (e.address == host) return e.tunnel;
  }
  base::LogWarning("SSH tunnel not found for address {}, picking random node", base::strings::Quote(host));
  return entries_[static_cast<size_t>(machinery::util::rand::Intn(static_cast<int64_t>(entries_.size())))].tunnel;
}

void SSHTunnelList::RemoveAndReAdd(const Entry& e) {
  std::string address = e.address;
  {
    base::MutexLock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->tunnel == e.tunnel) {
        entries_.erase(it);
        adding_.insert(address);
        break;
      }
    }
  }
  if (base::Status st = e.tunnel->Close(); !st.ok()) base::LogInfo("Failed to close removed tunnel: {}", st.message());
  Spawn([this, address](std::stop_token) { CreateAndAdd(address); });
}

namespace {

// "http://host:port/path" split; only plain HTTP is checked.
base::Result<std::pair<std::string, std::string>> SplitURL(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return base::InvalidArgument("health check URL must be http: " + url);
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (hostport.find(':') == std::string::npos) hostport += ":80";
  return std::pair{hostport, path};
}

}  // namespace

base::Status SSHTunnelList::HealthCheck(const Entry& e) {
  auto parts = SplitURL(health_check_url_);
  if (!parts.ok()) return parts.status();
  auto fd = e.tunnel->Dial("tcp", parts->first);
  if (!fd.ok()) return fd.status();
  std::string req = "GET " + parts->second + " HTTP/1.1\r\nHost: " + parts->first + "\r\nConnection: close\r\n\r\n";
  bool sent = ::send(*fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  // Any answer passes, whatever its code; a connection that ends unanswered
  // fails. The status line's start may come in more than one read.
  char buf[5];
  size_t got = 0;
  while (sent && got < sizeof buf) {
    ssize_t n = ::recv(*fd, buf + got, sizeof buf - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(*fd);
  if (std::string_view(buf, got) != "HTTP/") {
    return base::Unavailable("no HTTP answer from " + health_check_url_);
  }
  return base::OkStatus();
}

void SSHTunnelList::DelayedHealthCheck(Entry e, base::clock::Duration delay, std::stop_token stop) {
  if (delay > base::clock::Duration::zero() && !clock_.Sleep(delay, stop)) return;
  if (base::Status st = HealthCheck(e); !st.ok()) {
    base::LogError("Healthcheck failed for tunnel to {}: {}", base::strings::Quote(e.address), st.message());
    base::LogInfo("Attempting once to re-establish tunnel to {}", base::strings::Quote(e.address));
    RemoveAndReAdd(e);
  }
}

void SSHTunnelList::HealthLoop(std::stop_token stop) {
  wait::Until(
      [&] {
        base::MutexLock lock(mu_);
        const auto n = static_cast<int64_t>(entries_.size());
        for (int64_t i = 0; i < n; ++i) {
          auto delay = std::chrono::duration_cast<base::clock::Duration>(kHealthCheckPeriod) * i / n;
          Spawn([this, e = entries_[static_cast<size_t>(i)], delay, stop](std::stop_token own) {
            std::stop_source both;
            std::stop_callback a(stop, [&] { both.request_stop(); });
            std::stop_callback b(own, [&] { both.request_stop(); });
            DelayedHealthCheck(e, delay, both.get_token());
          });
        }
      },
      kHealthCheckPeriod, stop, clock_);
}

}  // namespace unicorv::pkg::ssh
