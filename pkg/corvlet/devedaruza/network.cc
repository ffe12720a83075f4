#include "pkg/corvlet/devedaruza/network.h"

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::devedaruza {

namespace {

class Noop final : public NetworkPlugin {
 public:
  explicit Noop(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Status SetUpPod(const std::string&, const std::string&, const std::string&,
                        const std::map<std::string, std::string>&) override {
    return base::OkStatus();
  }
  base::Status TearDownPod(const std::string&, const std::string&, const std::string&) override {
    return base::OkStatus();
  }
  base::Result<std::optional<std::string>> GetPodNetworkStatus(const std::string&, const std::string&,
                                                               const std::string&) override {
    return std::optional<std::string>();
  }
  base::Status Status() override { return base::OkStatus(); }
  void Event(const std::string&, const std::map<std::string, std::string>&) override {}

 private:
  std::string name_;
};

}  // namespace

std::shared_ptr<NetworkPlugin> NewNoopNetworkPlugin(std::string name) { return std::make_shared<Noop>(std::move(name)); }

std::shared_ptr<base::Mutex> PluginManager::PodLock(const std::string& key) {
  base::MutexLock l(mu_);
  if (auto held = locks_[key].lock()) return held;
  auto m = std::make_shared<base::Mutex>();
  locks_[key] = m;
  // Forget the locks nobody holds any more.
  for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
  return m;
}

base::Status PluginManager::SetUpPod(const std::string& ns, const std::string& name, const std::string& id,
                                     const std::map<std::string, std::string>& annotations) {
  std::string key = name + "_" + ns;
  auto lock = PodLock(key);
  base::MutexLock l(*lock);
  UNICORV_V(3)("Calling network plugin {} to set up pod {}", plugin_->Name(), base::strings::Quote(key));
  base::Status st = plugin_->SetUpPod(ns, name, id, annotations);
  if (!st.ok()) {
    return base::Status(st.code(), "NetworkPlugin " + plugin_->Name() + " failed to set up pod " +
                                       base::strings::Quote(key) + " network: " + st.message());
  }
  return st;
}

base::Status PluginManager::TearDownPod(const std::string& ns, const std::string& name, const std::string& id) {
  std::string key = name + "_" + ns;
  auto lock = PodLock(key);
  base::MutexLock l(*lock);
  UNICORV_V(3)("Calling network plugin {} to tear down pod {}", plugin_->Name(), base::strings::Quote(key));
  base::Status st = plugin_->TearDownPod(ns, name, id);
  if (!st.ok()) {
    return base::Status(st.code(), "NetworkPlugin " + plugin_->Name() + " failed to teardown pod " +
                                       base::strings::Quote(key) + " network: " + st.message());
  }
  return st;
}

base::Result<std::optional<std::string>> PluginManager::GetPodNetworkStatus(const std::string& ns,
                                                                            const std::string& name,
                                                                            const std::string& id) {
  std::string key = name + "_" + ns;
  auto lock = PodLock(key);
  base::MutexLock l(*lock);
  auto r = plugin_->GetPodNetworkStatus(ns, name, id);
  if (!r.ok()) {
    return base::Status(r.status().code(), "NetworkPlugin " + plugin_->Name() + " failed on the status hook for pod " +
                                               base::strings::Quote(key) + ": " + r.status().message());
  }
  return r;
}

}  // namespace unicorv::pkg::corvlet::devedaruza
