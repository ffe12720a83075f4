#include "pkg/cloudprovider/providers/mesos/mesos.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/http/deadline.h"
#include "base/log.h"
#include "pkg/cloudprovider/duration.h"
#include "pkg/cloudprovider/gcfg.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::mesos {
namespace {

namespace bh = base::http::bh;

// One master named in the configuration; it is reported as the leader.
class StandaloneDetector final : public MasterDetector {
 public:
  StandaloneDetector(std::string ip, uint32_t port) : ip_(std::move(ip)), port_(port) {}
  base::Status Detect(std::function<void(const std::optional<MasterInfo>&)> on_change) override {
    MasterInfo info;
    info.address_ip = ip_;
    info.address_port = port_;
    on_change(info);
    return base::OkStatus();
  }

 private:
  std::string ip_;
  uint32_t port_;
};

base::Result<std::string> ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return base::NotFound(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  ::freeaddrinfo(res);
  return std::string(buf);
}

}  // namespace

base::Result<Config> ReadConfig(std::string_view text) {
  UNICORV_ASSIGN_OR_RETURN(auto vars, ParseGcfg(text));
  Config c;
  for (const auto& v : vars) {
    if (v.section != "mesos-cloud" && v.section != "mesos_cloud") {
      return base::InvalidArgument(fmt::format("line {}: invalid section {:?}", v.line, v.section));
    }
    if (v.name == "mesos-master") {
      c.MesosMaster = v.value;
    } else if (v.name == "http-client-timeout") {
      UNICORV_ASSIGN_OR_RETURN(c.MesosHttpClientTimeout, ParseDurationText(v.value));
    } else if (v.name == "state-cache-ttl") {
      UNICORV_ASSIGN_OR_RETURN(c.StateCacheTTL, ParseDurationText(v.value));
    } else {
      return base::InvalidArgument(fmt::format("line {}: invalid variable {:?}", v.line, v.name));
    }
  }
  return c;
}

base::Result<std::unique_ptr<MasterDetector>> NewMasterDetector(const std::string& spec) {
  if (spec.empty()) return base::InvalidArgument("empty master specification");
  if (spec.starts_with("file://")) {
    std::ifstream in(spec.substr(7));
    if (!in) return base::NotFound(fmt::format("open {}: cannot read the master file", spec.substr(7)));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string inner = ss.str();
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.pop_back();
    if (inner.starts_with("file://")) return base::InvalidArgument("a master file may not name another file");
    return NewMasterDetector(inner);
  }
  if (spec.starts_with("zk://")) {
    return base::Unimplemented("ZooKeeper master detection (zk://) is not supported by this build");
  }
  std::string pid = spec.find('@') == std::string::npos ? "master@" + spec : spec;
  if (pid.find('@') != pid.rfind('@')) return base::InvalidArgument(fmt::format("invalid master {:?}: more than one @", spec));
  std::string hostport = pid.substr(pid.find('@') + 1);
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return base::InvalidArgument(fmt::format("address {}: missing port", hostport));
  uint32_t port = 0;
  std::string port_text = hostport.substr(colon + 1);
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5 ||
      (port = std::stoul(port_text)) > 65535) {
    return base::InvalidArgument(fmt::format("address {}: invalid port", hostport));
  }
  UNICORV_ASSIGN_OR_RETURN(auto ip, ResolveIPv4(hostport.substr(0, colon)));
  return std::unique_ptr<MasterDetector>(new StandaloneDetector(ip, port));
}

base::Result<std::string> IpAddress(const std::string& host) {
  if (host.empty()) return base::InvalidArgument("No hostname specified");
  in6_addr buf;
  if (::inet_pton(AF_INET, host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf) == 1) return host;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, nullptr, &res);
  if (rc != 0 || !res) {
    auto s = base::NotFound(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
    UNICORV_V(2)("failed to resolve IP from host name '{}': {}", host, s.message());
    return s;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (res->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text, sizeof text);
  }
  ::freeaddrinfo(res);
  UNICORV_V(2)("resolved host '{}' to '{}'", host, text);
  return std::string(text);
}

base::Result<std::unique_ptr<MesosCloud>> MesosCloud::New(const Config& config, Settings settings) {
  UNICORV_V(1)("new mesos cloud, master='{}'", config.MesosMaster);
  auto detector = NewMasterDetector(config.MesosMaster);
  if (!detector.ok()) {
    UNICORV_V(1)("failed to create master detector: {}", detector.status().message());
    return detector.status();
  }
  return New(config, std::move(*detector), settings);
}

base::Result<std::unique_ptr<MesosCloud>> MesosCloud::New(const Config& config,
                                                          std::unique_ptr<MasterDetector> detector,
                                                          Settings settings) {
  std::unique_ptr<MesosCloud> m(new MesosCloud());
  m->cfg_ = config;
  m->settings_ = settings;
  m->clock_ = settings.clock ? settings.clock : &base::clock::RealClock::Get();
  m->http_ = std::make_unique<base::http::Client>(ClientOptionsFor(""));
  m->detector_ = std::move(detector);
  MesosCloud* raw = m.get();
  if (auto s = m->detector_->Detect([raw](const auto& info) { raw->OnMaster(info); }); !s.ok()) {
    UNICORV_V(1)("detector initialization failed: {}", s.message());
    UNICORV_V(1)("failed to create mesos cloud client: {}", s.message());
    return s;
  }
  return m;
}

void MesosCloud::OnMaster(const std::optional<MasterInfo>& info) {
  auto [host, port] = ExtractMasterAddress(info);
  std::string now;
  {
    base::WriterLock l(master_mu_);
    if (!host.empty()) master_ = fmt::format("{}:{}", host, port);
    now = master_;
  }
  if (!host.empty()) {
    std::lock_guard<std::mutex> l(initial_mu_);
    initial_master_ = true;
    initial_cv_.notify_all();
  }
  base::LogInfo("cloud master changed to '{}'", now);
}

base::Result<MesosState> MesosCloud::PollMasterForState() {
  {
    std::unique_lock<std::mutex> l(initial_mu_);
    if (!initial_cv_.wait_for(l, settings_.master_wait, [this] { return initial_master_; })) {
      return base::DeadlineExceeded("timed out waiting for the first leading Mesos master");
    }
  }
  std::string master;
  {
    base::ReaderLock l(master_mu_);
    master = master_;
  }
  if (master.empty()) return base::Unavailable("there is no current leading master available to query");
  for (const char* path : {"/state", "/state.json"}) {
    // Mesos masters answer plain HTTP; redirects are not followed.
    auto res = base::http::DoWithin(*http_, "http://" + master + path, base::http::Request{bh::verb::get, "/", 11},
                                    cfg_.MesosHttpClientTimeout);
    if (!res.ok()) return res.status();
    if (res->result_int() != 200) continue;
    UNICORV_V(3)("Got mesos state, content length {}", res->body().size());
    return ParseMesosState(res->body());
  }
  return base::Unavailable("failed to sync with Mesos master");
}

base::Result<MesosState> MesosCloud::CachedState() {
  auto now = clock_->Now();
  base::MutexLock l(cache_mu_);
  if (!cached_ || cfg_.StateCacheTTL <= base::clock::Duration::zero() || expires_at_ < now) {
    UNICORV_V(4)("Reloading cached Mesos state");
    cached_ = PollMasterForState();
    expires_at_ = now + cfg_.StateCacheTTL;
  } else {
    UNICORV_V(4)("Using cached Mesos state");
  }
  return *cached_;
}

base::Result<std::string> MesosCloud::ExternalID(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(auto st, CachedState());
  auto it = st.nodes.find(node);
  if (it == st.nodes.end()) return InstanceNotFound();
  return IpAddress(it->second.hostname);
}

base::Result<std::vector<api::NodeAddress>> MesosCloud::NodeAddresses(const NodeName& node) {
  UNICORV_ASSIGN_OR_RETURN(auto ip, IpAddress(node));
  return std::vector<api::NodeAddress>{{"InternalIP", ip}, {"ExternalIP", ip}};
}

base::Result<std::vector<std::string>> MesosCloud::ListClusters() {
  UNICORV_ASSIGN_OR_RETURN(auto st, CachedState());
  return std::vector<std::string>{st.clusterName};
}

base::Result<std::string> MesosCloud::Master(const std::string& cluster) {
  UNICORV_ASSIGN_OR_RETURN(auto names, ListClusters());
  if (names.front() != cluster) {
    return base::NotFound(fmt::format("The supplied cluster '{}' does not exist", cluster));
  }
  std::string master;
  {
    base::ReaderLock l(master_mu_);
    master = master_;
  }
  if (master.empty()) return base::Unavailable("The currently leading master is unknown.");
  size_t colon = master.rfind(':');
  std::string host = master.substr(0, colon);
  if (host.find(':') != std::string::npos) {
    return base::InvalidArgument(fmt::format("address {}: too many colons in address", master));
  }
  return host;
}

base::Result<std::map<std::string, SlaveNode>> MesosCloud::ListNodes() {
  UNICORV_ASSIGN_OR_RETURN(auto st, CachedState());
  if (st.nodes.empty()) {
    UNICORV_V(2)("no slaves found, are any running?");
  }
  return st.nodes;
}

base::Result<std::vector<std::string>> MesosCloud::List(const std::string& filter) {
  UNICORV_ASSIGN_OR_RETURN(auto nodes, ListNodes());
  std::regex re;
  try {
    re = std::regex(filter);
  } catch (const std::regex_error& e) {
    return base::InvalidArgument(fmt::format("error parsing regexp {:?}: {}", filter, e.what()));
  }
  std::vector<std::string> out;
  for (const auto& [name, n] : nodes) {
    if (std::regex_search(name, re)) out.push_back(name);
  }
  return out;
}

base::Result<std::vector<std::string>> MesosCloud::ListWithoutCorvlet() {
  UNICORV_ASSIGN_OR_RETURN(auto nodes, ListNodes());
  std::vector<std::string> out;
  for (const auto& [name, n] : nodes) {
    if (!n.corvletRunning) out.push_back(name);
  }
  return out;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCloudProvider(kProviderName, [](std::istream* in) -> base::Result<std::unique_ptr<Interface>> {
      Config cfg;
      if (in) {
        UNICORV_ASSIGN_OR_RETURN(cfg, ReadConfig(ReadAll(*in)));
      }
      UNICORV_ASSIGN_OR_RETURN(auto m, MesosCloud::New(cfg));
      return std::unique_ptr<Interface>(std::move(m));
    });
  });
}

}  // namespace unicorv::pkg::cloudprovider::mesos
