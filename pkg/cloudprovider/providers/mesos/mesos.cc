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
#include "base/strings/quote.h"
#include "pkg/cloudprovider/duration.h"
#include "pkg/cloudprovider/gcfg.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::mesos {
namespace {

namespace bh = base::http::bh;

constexpr int kMaxRedirects = 10;

// A redirect's target against the URL that answered it.
std::string ResolveReference(const std::string& base_url, const std::string& ref) {
  if (ref.starts_with("http://") || ref.starts_with("https://")) return ref;
  size_t scheme_end = base_url.find("://");
  std::string scheme = base_url.substr(0, scheme_end);
  if (ref.starts_with("//")) return scheme + ":" + ref;
  size_t path_start = base_url.find('/', scheme_end + 3);
  std::string origin = base_url.substr(0, path_start);
  if (ref.starts_with("/")) return origin + ref;
  std::string path = path_start == std::string::npos ? "/" : base_url.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  return origin + path.substr(0, path.rfind('/') + 1) + ref;
}

}  // namespace

base::Result<Config> ReadConfig(std::string_view text) {
  // A section header the file may not hold is refused even with no variable
  // under it, and so is a subsection: the one section has none.
  UNICORV_RETURN_IF_ERROR(CheckGcfgSections(text, {"mesos-cloud", "mesos_cloud"}));
  UNICORV_ASSIGN_OR_RETURN(auto vars, ParseGcfg(text));
  Config c;
  for (const auto& v : vars) {
    if (v.section != "mesos-cloud" && v.section != "mesos_cloud") {
      return base::InvalidArgument(fmt::format("line {}: invalid section {}", v.line, base::strings::Quote(v.section)));
    }
    if (v.name == "mesos-master") {
      c.MesosMaster = v.value;
    } else if (v.name == "http-client-timeout") {
      UNICORV_ASSIGN_OR_RETURN(c.MesosHttpClientTimeout, ParseDurationText(v.value));
    } else if (v.name == "state-cache-ttl") {
      UNICORV_ASSIGN_OR_RETURN(c.StateCacheTTL, ParseDurationText(v.value));
    } else {
      return base::InvalidArgument(fmt::format("line {}: invalid variable {}", v.line, base::strings::Quote(v.name)));
    }
  }
  return c;
}

namespace {

// An address's own text, however it was written: IPv6 in lower case and
// shortest form, an IPv4-mapped one as the IPv4 address it carries.
std::string AddressText(const in6_addr& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    ::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

}  // namespace

base::Result<std::string> IpAddress(const std::string& host) {
  if (host.empty()) return base::InvalidArgument("No hostname specified");
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;  // dotted decimal already
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return AddressText(v6);
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, nullptr, &res);
  if (rc != 0 || !res) {
    auto s = base::NotFound(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
    UNICORV_V(2)("failed to resolve IP from host name '{}': {}", host, s.message());
    return s;
  }
  std::string text;
  if (res->ai_family == AF_INET) {
    char v4text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, v4text, sizeof v4text);
    text = v4text;
  } else {
    text = AddressText(reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
  }
  ::freeaddrinfo(res);
  UNICORV_V(2)("resolved host '{}' to '{}'", host, text);
  return text;
}

base::Result<std::unique_ptr<MesosCloud>> MesosCloud::New(const Config& config, Settings settings) {
  UNICORV_V(1)("new mesos cloud, master='{}'", config.MesosMaster);
  auto detector = NewMasterDetector(config.MesosMaster, DetectorOptions{settings.clock, settings.detect_interval,
                                                                        config.MesosHttpClientTimeout});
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
  m->http_ = std::make_unique<base::http::Client>(ProxiedClientOptionsFor(""));
  m->detector_ = std::move(detector);
  MesosCloud* raw = m.get();
  if (auto s = m->detector_->Detect([raw](const auto& info) { raw->OnMaster(info); }); !s.ok()) {
    UNICORV_V(1)("detector initialization failed: {}", s.message());
    UNICORV_V(1)("failed to create mesos cloud client: {}", s.message());
    return s;
  }
  return m;
}

// The detector goes first: its reports reach members destroyed before it.
MesosCloud::~MesosCloud() { detector_.reset(); }

void MesosCloud::OnMaster(const std::optional<MasterInfo>& info) {
  auto [host, port] = ExtractMasterAddress(info);
  std::string now;
  {
    base::WriterLock l(master_mu_);
    if (!host.empty()) master_ = fmt::format("{}:{}", host, port);
    now = master_;
  }
  if (!host.empty()) {
    base::MutexLock l(initial_mu_);
    initial_master_ = true;
    initial_cv_.NotifyAll();
  }
  base::LogInfo("cloud master changed to '{}'", now);
}

base::Result<MesosState> MesosCloud::PollMasterForState() {
  {
    base::MutexLock l(initial_mu_);
    auto known = [this]() REQUIRES(initial_mu_) { return initial_master_; };
    if (settings_.master_wait <= std::chrono::nanoseconds::zero()) {
      initial_cv_.Wait(l, known);
    } else if (!initial_cv_.WaitFor(l, settings_.master_wait, known)) {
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
    auto res = GetFollowingRedirects("http://" + master + path);
    if (!res.ok()) return res.status();
    if (res->result_int() != 200) continue;
    UNICORV_V(3)("Got mesos state, content length {}", res->body().size());
    return ParseMesosState(res->body());
  }
  return base::Unavailable("failed to sync with Mesos master");
}

// The overall time-out covers every hop.
base::Result<base::http::Response> MesosCloud::GetFollowingRedirects(std::string url) {
  const auto start = clock_->SteadyNow();
  for (int redirects = 0;; ++redirects) {
    auto timeout = cfg_.MesosHttpClientTimeout;
    if (timeout > std::chrono::nanoseconds::zero()) {
      timeout -= clock_->Since(start);
      if (timeout <= std::chrono::nanoseconds::zero()) {
        return base::DeadlineExceeded(fmt::format("GET {}: the time-out passed while following redirects", url));
      }
    }
    UNICORV_ASSIGN_OR_RETURN(auto res,
                             base::http::DoWithin(*http_, url, base::http::Request{bh::verb::get, "/", 11}, timeout));
    int code = res.result_int();
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    auto location = res.find(bh::field::location);
    if (!redirect || location == res.end()) return res;
    if (redirects == kMaxRedirects) return base::Unavailable(fmt::format("GET {}: stopped after {} redirects", url, kMaxRedirects));
    url = ResolveReference(url, std::string(location->value()));
  }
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
    return base::InvalidArgument(fmt::format("error parsing regexp {}: {}", base::strings::Quote(filter), e.what()));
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
