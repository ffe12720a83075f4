/*
 * Selects and initialises the network plug-in, provides a no-op one for an empty name, reads a
 * pod's address from inside its network namespace, and keeps calls for the same pod from
 * overlapping. PluginManager wraps each pod call the same way: take the pod's lock, call the
 * plug-in, add context to an error, and release the lock when the scope ends. The locks sit in a
 * counted map guarded by pods_mu_, where an entry lives only while a call holds it or waits for
 * it.
 */
#include "pkg/corvlet/network/plugins.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/corvlet/network/hairpin/hairpin.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/validation/validation.h"

namespace unicorv::pkg::corvlet::network {

UNICORV_RECORD(PodNetworkStatus, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(IP, "ip"))

namespace {

using base::strings::Quote;
namespace errors = ::unicorv::machinery::util::errors;

// Hairpin set-up is the only thing it does to a pod. Failures there and in Init are logged and not
// returned, so its calls report success regardless.
class NoopNetworkPlugin final : public NetworkPlugin {
 public:
  explicit NoopNetworkPlugin(NoopOptions o) : o_(std::move(o)) {}

  base::Status Init(Host* host, const std::string& hairpin_mode, const std::string&, int) override {
    host_ = host;
    // Any other mode leaves hairpin_ false, and SetUpPod then does nothing.
    hairpin_ = hairpin_mode == kHairpinVeth;
    exec_ = o_.exec ? o_.exec : std::shared_ptr<util::exec::Interface>(util::exec::New());
    auto& exec = exec_;
    auto sysctl = o_.sysctl ? o_.sysctl : std::shared_ptr<util::sysctl::Interface>(util::sysctl::New());
    // The module comes before the sysctl because Linux offers the bridge netfilter settings only
    // once that code is present. A failed load does not end Init: the sysctl is still tried, and
    // can work where the code is built into the kernel.
    auto loaded = exec->Command(o_.modprobe, {"br-netfilter"})->CombinedOutput();
    if (!loaded.err.ok()) {
      base::LogWarning("can't load the bridge netfilter module (br-netfilter): {} {}", loaded.err.status.message(),
                       base::strings::TrimSpace(loaded.bytes));
    }
    if (auto st = sysctl->SetSysctl(kBridgeCallIPTablesSysctl, 1); !st.ok()) {
      base::LogWarning("can't set sysctl {}: {}", kBridgeCallIPTablesSysctl, st.message());
    }
    return base::OkStatus();
  }
  void Event(const std::string&, const std::map<std::string, std::string>&) override {}
  std::string Name() const override { return kNoopPluginName; }
  std::set<int> Capabilities() const override { return {}; }
  base::Status SetUpPod(const std::string& ns, const std::string& name, const ContainerID& id,
                        const std::map<std::string, std::string>&) override {
    // Before Init hairpin_ is false, so this return also keeps a null exec_ from being used below.
    if (!hairpin_ || !host_) return base::OkStatus();
    auto netns = host_->GetNetNS(id.ID);
    auto st = netns.ok() ? hairpin::SetUpContainerPathWith(*exec_, o_.sys_net, *netns, kContainerInterface)
                         : netns.status();
    if (!st.ok()) base::LogWarning("Hairpin setup failed for pod {}: {}", Quote(ns + "/" + name), st.message());
    return base::OkStatus();
  }
  base::Status TearDownPod(const std::string&, const std::string&, const ContainerID&) override {
    return base::OkStatus();
  }
  base::Result<std::optional<PodNetworkStatus>> GetPodNetworkStatus(const std::string&, const std::string&,
                                                                     const ContainerID&) override {
    return std::optional<PodNetworkStatus>();
  }
  base::Status Status() override { return base::OkStatus(); }

 private:
  static constexpr char kHairpinVeth[] = "hairpin-veth";
  static constexpr char kContainerInterface[] = "eth0";
  NoopOptions o_;
  Host* host_ = nullptr;
  bool hairpin_ = false;
  std::shared_ptr<util::exec::Interface> exec_;
};

// Runs the ip tool in the pod's namespace through nsenter. The -o option prints each address on
// one line, which the parsing by field depends on.
base::Result<std::string> GetOnePodIP(util::exec::Interface& exec, const std::string& nsenter,
                                      const std::string& netns, const std::string& iface, const std::string& family) {
  auto out = exec.Command(nsenter, {"--net=" + netns, "-F", "--", "ip", "-o", family, "addr", "show", "dev", iface,
                                    "scope", "global"})
                 ->CombinedOutput();
  if (!out.err.ok()) {
    return base::UnknownError(
        fmt::format("Unexpected command output {} with error: {}", out.bytes, out.err.status.message()));
  }
  std::string line = out.bytes.substr(0, out.bytes.find('\n'));
  std::vector<std::string> fields;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 4) return base::UnknownError(fmt::format("Unexpected address output {} ", line));
  auto cidr = machinery::util::net::ParseCIDR(fields[3]);
  if (!cidr.ok()) {
    return base::UnknownError(
        fmt::format("CNI failed to parse ip from output {} due to {}", out.bytes, cidr.status().message()));
  }
  return cidr->ip.to_string();
}

}  // namespace

std::unique_ptr<NetworkPlugin> NewNoopNetworkPlugin(NoopOptions opts) {
  return std::make_unique<NoopNetworkPlugin>(std::move(opts));
}

// For a named plug-in, pointer and status are independent: chosen is set even if its Init failed
// or another entry had a bad or repeated name. Callers must test the status, not the pointer.
Selected InitNetworkPlugin(std::vector<std::shared_ptr<NetworkPlugin>> plugins, const std::string& name, Host* host,
                           const std::string& hairpin_mode, const std::string& non_masquerade_cidr, int mtu,
                           NoopOptions noop) {
  // The given plug-ins are ignored in this case, so their names are not checked either.
  if (name.empty()) {
    std::shared_ptr<NetworkPlugin> p = NewNoopNetworkPlugin(std::move(noop));
    auto st = p->Init(host, hairpin_mode, non_masquerade_cidr, mtu);
    if (!st.ok()) return {nullptr, st};
    return {p, base::OkStatus()};
  }
  std::map<std::string, std::shared_ptr<NetworkPlugin>> by_name;
  std::vector<errors::Error> errs;
  for (auto& p : plugins) {
    std::string n = p->Name();
    auto msgs = machinery::util::validation::IsQualifiedName(n);
    if (!msgs.empty()) {
      errs.emplace_back(base::InvalidArgument(
          fmt::format("network plugin has invalid name: {}: {}", Quote(n), fmt::join(msgs, ";"))));
    } else if (by_name.contains(n)) {
      // The first plug-in registered under the name stays in by_name.
      errs.emplace_back(base::InvalidArgument(fmt::format("network plugin {} was registered more than once", Quote(n))));
    } else {
      by_name[n] = p;
    }
  }
  std::shared_ptr<NetworkPlugin> chosen;
  if (auto it = by_name.find(name); it != by_name.end()) {
    chosen = it->second;
    if (auto st = chosen->Init(host, hairpin_mode, non_masquerade_cidr, mtu); !st.ok()) {
      errs.emplace_back(base::Status(st.code(), fmt::format("Network plugin {} failed init: {}", Quote(name), st.message())));
    } else {
      UNICORV_V(1)("Loaded network plugin {}", Quote(name));
    }
  } else {
    errs.emplace_back(base::NotFound(fmt::format("Network plugin {} not found.", Quote(name))));
  }
  return {chosen, errors::NewAggregate(errs).ToStatus()};
}

// IPv6 is tried after any IPv4 failure, not just a missing address. If both fail, the caller sees
// the IPv6 error.
base::Result<std::string> GetPodIP(util::exec::Interface& exec, const std::string& nsenter_path,
                                   const std::string& netns_path, const std::string& iface) {
  auto v4 = GetOnePodIP(exec, nsenter_path, netns_path, iface, "-4");
  if (v4.ok()) return v4;
  return GetOnePodIP(exec, nsenter_path, netns_path, iface, "-6");
}

// Blocks until the pod's lock is free. Each call needs one Unlock with the same key.
PluginManager::PodLock* PluginManager::Lock(const std::string& key) {
  PodLock* l;
  {
    base::MutexLock g(pods_mu_);
    auto& slot = pods_[key];
    if (!slot) slot = std::make_unique<PodLock>();
    // Counted before the wait, so the current holder's Unlock sees the waiter and keeps the entry.
    // The unique_ptr keeps the lock's address fixed while the map changes.
    ++slot->refcount;
    l = slot.get();
  }
  // Taken outside pods_mu_: the holder needs pods_mu_ to unlock, so waiting with it held would
  // deadlock.
  l->mu.Lock();
  return l;
}

// With one holder and one waiter the count is 2: the first Unlock leaves 1 and wakes the waiter,
// the second reaches 0 and drops the entry.
void PluginManager::Unlock(const std::string& key) {
  base::MutexLock g(pods_mu_);
  auto it = pods_.find(key);
  if (it == pods_.end()) {
    base::LogWarning("Unbalanced pod lock unref for {}", key);
    return;
  }
  if (it->second->refcount == 0) {
    pods_.erase(it);
    base::LogWarning("Pod lock for {} still in map with zero refcount", key);
    return;
  }
  --it->second->refcount;
  it->second->mu.Unlock();
  // Comes after the mutex is released, since erasing destroys it. pods_mu_ is held throughout, so
  // no new Lock can pick up the entry in between.
  if (it->second->refcount == 0) pods_.erase(it);
}

unsigned PluginManager::RefCountForTest(const std::string& key) {
  base::MutexLock g(pods_mu_);
  auto it = pods_.find(key);
  return it == pods_.end() ? 0 : it->second->refcount;
}

namespace {

// Holds the pod's lock for one call.
class Held {
 public:
  // The lock must already be held: this only stores how to release it, and the destructor does so
  // on every return path.
  Held(std::function<void()> unlock) : unlock_(std::move(unlock)) {}
  ~Held() { unlock_(); }

 private:
  std::function<void()> unlock_;
};

// Keeps the status code, so callers can still tell kinds of failure apart after the text is added.
base::Status Wrap(const base::Status& st, const std::string& text) { return base::Status(st.code(), text + st.message()); }

}  // namespace

// An OK result may still hold no status, as the no-op plug-in's does.
base::Result<std::optional<PodNetworkStatus>> PluginManager::GetPodNetworkStatus(const std::string& ns,
                                                                                  const std::string& name,
                                                                                  const ContainerID& id) {
  const std::string key = name + "_" + ns;
  Lock(key);
  // Declared after key, which the lambda refers to: locals go in reverse order, so key still
  // exists when the lock is released.
  Held h([&] { Unlock(key); });
  auto r = plugin_->GetPodNetworkStatus(ns, name, id);
  if (!r.ok()) {
    return Wrap(r.status(), fmt::format("NetworkPlugin {} failed on the status hook for pod {}: ", plugin_->Name(),
                                        Quote(key)));
  }
  return r;
}

// Uses the same key as status and tear-down, "web_default" for pod web in namespace default, so
// these calls exclude each other for one pod while other pods proceed.
base::Status PluginManager::SetUpPod(const std::string& ns, const std::string& name, const ContainerID& id,
                                     const std::map<std::string, std::string>& annotations) {
  const std::string key = name + "_" + ns;
  Lock(key);
  Held h([&] { Unlock(key); });
  UNICORV_V(3)("Calling network plugin {} to set up pod {}", plugin_->Name(), Quote(key));
  auto st = plugin_->SetUpPod(ns, name, id, annotations);
  if (!st.ok()) {
    return Wrap(st, fmt::format("NetworkPlugin {} failed to set up pod {} network: ", plugin_->Name(), Quote(key)));
  }
  return st;
}

base::Status PluginManager::TearDownPod(const std::string& ns, const std::string& name, const ContainerID& id) {
  const std::string key = name + "_" + ns;
  Lock(key);
  Held h([&] { Unlock(key); });
  UNICORV_V(3)("Calling network plugin {} to tear down pod {}", plugin_->Name(), Quote(key));
  auto st = plugin_->TearDownPod(ns, name, id);
  // The error text is built while the lock is still held, because h is destroyed only after the
  // return value is made.
  if (!st.ok()) {
    return Wrap(st, fmt::format("NetworkPlugin {} failed to teardown pod {} network: ", plugin_->Name(), Quote(key)));
  }
  return st;
}

}  // namespace unicorv::pkg::corvlet::network
