/*
 * Answers node questions (instance ID, address, zone) from a Rackspace cloud's OpenStack-style
 * compute API and the machine's config drive. The factory set up by Register parses the
 * configuration with ReadConfig and passes it to Rackspace::New, which authenticates and keeps the
 * compute endpoint, or the error of finding it, in compute_. The Probe methods first compare the
 * node with the config drive and otherwise go through ServerByName to a server listing. There
 * ServerOf turns JSON into a Server, OneServer insists on exactly one match, and AddressOfServer
 * picks the address to report.
 */
#include "pkg/cloudprovider/providers/rackspace/rackspace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <charconv>
#include <functional>
#include <mutex>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/duration.h"
#include "pkg/cloudprovider/gcfg.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/openstack/client.h"
#include "pkg/cloudprovider/providers/openstack/services.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::rackspace {
namespace {

using openstack::Server;

// The first network of that name decides. An empty string stands both for a missing network and
// for one without a usable address, so callers cannot tell the two apart.
std::string FirstOf(const Server& s, const std::string& net) {
  for (const auto& [name, entries] : s.addresses) {
    if (name == net) return entries.empty() ? "" : entries.front().second;
  }
  return "";
}

// An address in canonical text: IPv4 dotted, IPv6 shortest.
std::string Canonical(const std::string& addr) {
  // Parsing to binary and printing again removes spelling differences: "2001:DB8:0:0:0:0:0:1"
  // becomes "2001:db8::1". The buffer has the IPv6 size, which also holds any dotted IPv4 text.
  // Text that neither family parses comes back unchanged.
  in6_addr v6;
  in_addr v4;
  char buf[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1) return ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1) return ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return addr;
}

// A server as this provider reads it: of "private" and "public" only the
// first entry counts, and an entry of another shape (not a list, not a
// record, an "addr" that is not text) is no address rather than a failure
// of the whole listing. An id, name, status or access address of another
// type fails the server, so one written oddly is never taken for an empty
// one; null counts as absent.
base::Result<Server> ServerOf(const rapidjson::Value& v) {
  if (!v.IsObject()) return base::InvalidArgument("server is not a JSON object");
  UNICORV_RETURN_IF_ERROR(CheckTextMembers(v, {"id", "name", "status", "accessIPv4", "accessIPv6"}, "server"));
  Server s{JsonStr(v, "id"), JsonStr(v, "name"), JsonStr(v, "accessIPv4"), JsonStr(v, "accessIPv6"), {}};
  auto nets = v.FindMember("addresses");
  // Without a usable address map the server is still returned, since its access addresses may be
  // enough for AddressOfServer.
  if (nets == v.MemberEnd() || !nets->value.IsObject()) return s;
  for (const auto& net : nets->value.GetObject()) {
    std::string addr;
    const rapidjson::Value& list = net.value;
    if (list.IsArray() && !list.Empty() && list[0].IsObject()) {
      auto a = list[0].FindMember("addr");
      if (a != list[0].MemberEnd() && a->value.IsString()) addr = a->value.GetString();
    }
    s.addresses.push_back({net.name.GetString(), {{"", addr}}});
  }
  return s;
}

bool IsIP(const std::string& s) {
  in6_addr buf;
  return ::inet_pton(AF_INET, s.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 may have.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The config drive's metadata: its "uuid" and "name". The decoder's own
// complaint is the error's cause, so an operator sees what is wrong with
// the file; a member of another type fails the decode, null counts as absent.
base::Result<std::pair<std::string, std::string>> DecodeMetaData(std::string_view text) {
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError()) {
    return base::InvalidArgument(
        fmt::format("{} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset()));
  }
  if (!doc.IsObject()) return base::InvalidArgument("the metadata is not a JSON object");
  const rapidjson::Value& md = doc;
  std::pair<std::string, std::string> out;
  // Each key is paired with the half of the result it fills. An absent member leaves its half
  // empty, and the Probe methods take an empty uuid as no local identity.
  for (auto [key, field] : {std::pair{"uuid", &out.first}, std::pair{"name", &out.second}}) {
    auto m = md.FindMember(key);
    if (m == md.MemberEnd() || m->value.IsNull()) continue;
    if (!m->value.IsString()) return base::InvalidArgument(fmt::format("member \"{}\" is not a string", key));
    *field = m->value.GetString();
  }
  return out;
}

}  // namespace

base::Result<Config> ReadConfig(std::string_view text) {
  // As the variables, every section header must be one the file may hold,
  // without a subsection.
  UNICORV_ASSIGN_OR_RETURN(auto sections, GcfgSections(text));
  // Headers are checked apart from the variables because a section without variables would not
  // show up in the loop over vars below.
  for (const auto& s : sections) {
    if (s.name != "global" && s.name != "loadbalancer") {
      return base::InvalidArgument(fmt::format("line {}: invalid section {}", s.line, base::strings::Quote(s.name)));
    }
    if (!s.subsection.empty()) {
      return base::InvalidArgument(
          fmt::format("line {}: invalid subsection {} of section {}", s.line, base::strings::Quote(s.subsection), base::strings::Quote(s.name)));
    }
  }
  UNICORV_ASSIGN_OR_RETURN(auto vars, ParseGcfg(text));
  // Variables the text does not set keep Config's defaults, and a string variable given twice ends
  // with the later value.
  Config c;
  for (const auto& v : vars) {
    auto& g = c.Global;
    auto& lb = c.LoadBalancer;
    std::string* str = nullptr;
    if (v.section == "global") {
      // Selects the destination string for the variable. An unknown name leaves str null, which
      // becomes the "invalid variable" error after the branches.
      str = v.name == "auth-url"      ? &g.AuthUrl
            : v.name == "username"    ? &g.Username
            : v.name == "user-id"     ? &g.UserId
            : v.name == "password"    ? &g.Password
            : v.name == "api-key"     ? &g.ApiKey
            : v.name == "tenant-id"   ? &g.TenantId
            : v.name == "tenant-name" ? &g.TenantName
            : v.name == "domain-id"   ? &g.DomainId
            : v.name == "domain-name" ? &g.DomainName
            : v.name == "region"      ? &g.Region
            : v.name == "ca-file"     ? &g.CAFile
                                      : nullptr;
    } else if (v.section == "loadbalancer") {
      if (v.name == "subnet-id") {
        str = &lb.SubnetId;
      } else if (v.name == "create-monitor") {
        // Typed variables store their value here and continue, because the code after the branches
        // handles only string destinations and would report a null str as an invalid variable.
        UNICORV_ASSIGN_OR_RETURN(lb.CreateMonitor, GcfgBool(v));
        continue;
      } else if (v.name == "monitor-delay" || v.name == "monitor-timeout") {
        UNICORV_ASSIGN_OR_RETURN(auto d, ParseDurationText(v.value));
        (v.name == "monitor-delay" ? lb.MonitorDelay : lb.MonitorTimeout) = d;
        continue;
      } else if (v.name == "monitor-max-retries") {
        // The whole unsigned 64-bit range; digits only, no sign.
        uint64_t n = 0;
        const char* end = v.value.data() + v.value.size();
        auto [p, ec] = std::from_chars(v.value.data(), end, n);
        // Three outcomes are refused besides a bad first character: "3x" stops at the x, so p is
        // not end; 18446744073709551616 is one past the range and sets ec; empty text has no digit
        // at all. "007" passes as 7.
        if (v.value.empty() || v.value[0] < '0' || v.value[0] > '9' || ec != std::errc() || p != end) {
          return base::InvalidArgument(fmt::format("line {}: invalid unsigned integer {}", v.line, base::strings::Quote(v.value)));
        }
        lb.MonitorMaxRetries = n;
        continue;
      }
    } else {
      return base::InvalidArgument(fmt::format("line {}: invalid section {}", v.line, base::strings::Quote(v.section)));
    }
    if (!str) return base::InvalidArgument(fmt::format("line {}: invalid variable {}", v.line, base::strings::Quote(v.name)));
    *str = v.value;
  }
  return c;
}

// The comparison is on the text as listed, and only a network's first entry takes part, so an
// address further down its list does not match.
bool ServerHasAddress(const Server& s, const std::string& addr) {
  return addr == FirstOf(s, "private") || addr == FirstOf(s, "public") || addr == s.access_ipv4 ||
         addr == s.access_ipv6;
}

base::Result<std::string> AddressOfServer(const Server& s) {
  for (const auto& a : {FirstOf(s, "private"), FirstOf(s, "public"), s.access_ipv4, s.access_ipv6}) {
    if (!a.empty()) return a;
  }
  return openstack::ErrNoHostAddress();
}

// Defined here, where client.h has made openstack::Client a complete type, which destroying
// client_ requires.
Rackspace::~Rackspace() = default;

base::Result<std::unique_ptr<Rackspace>> Rackspace::New(const Config& config, Settings settings) {
  std::unique_ptr<Rackspace> r(new Rackspace());
  r->cfg_ = config;
  r->settings_ = std::move(settings);
  openstack::GlobalOpts g;
  g.AuthUrl = config.Global.AuthUrl.empty() ? kDefaultAuthUrl : config.Global.AuthUrl;
  g.Username = config.Global.Username;
  g.UserId = config.Global.UserId;
  g.Password = config.Global.Password;
  g.TenantId = config.Global.TenantId;
  g.TenantName = config.Global.TenantName;
  g.Region = config.Global.Region;
  g.CAFile = config.Global.CAFile;
  // The identity service speaks v2.0 only.
  if (!g.AuthUrl.ends_with("/v2.0") && !g.AuthUrl.ends_with("/v2.0/")) {
    return base::InvalidArgument(fmt::format("auth-url {} must name the identity v2.0 API", base::strings::Quote(g.AuthUrl)));
  }
  r->client_ = std::make_unique<openstack::Client>(g, r->settings_.request_timeout, config.Global.ApiKey);
  // Must precede EndpointFor, which reads the catalogue this call obtains. A failed login fails
  // New, so no unauthenticated provider reaches a caller.
  UNICORV_RETURN_IF_ERROR(r->client_->Authenticate());
  // The catalogue is at hand now; no request is made for it.
  r->compute_ = r->client_->EndpointFor("compute");
  // A missing compute endpoint is logged but not fatal: the provider is still returned and can
  // serve zones, while GetInstances answers null.
  if (!r->compute_.ok()) {
    base::LogError("Unable to initialize nova client for region: {}", config.Global.Region);
    base::LogWarning("Failed to find compute endpoint: {}", r->compute_.status().message());
  }
  return r;
}

// Null tells the caller that instances are not supported; it depends on the endpoint lookup made
// once in New, so the answer does not change later.
Instances* Rackspace::GetInstances() {
  UNICORV_V(2)("rackspace.Instances() called");
  if (!compute_.ok()) return nullptr;
  UNICORV_V(1)("Claiming to support Instances");
  return this;
}

Zones* Rackspace::GetZones() {
  UNICORV_V(1)("Claiming to support Zones");
  return this;
}

// The zone comes from the configured region alone, without a request or the config drive; its
// first field stays empty.
base::Result<Zone> Rackspace::GetZone() {
  UNICORV_V(1)("Current zone is {}", cfg_.Global.Region);
  return Zone{"", cfg_.Global.Region};
}

base::Result<std::pair<std::string, std::string>> Rackspace::ReadMetadata() {
  // The file is read anew on each call and nothing is kept, so a lookup sees its present content.
  const std::string& path = settings_.metadata_file;
  // The open's or the read's own error follows the provider's words; a
  // directory in the file's place opens but cannot be read.
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    base::Status err = base::ErrnoStatus(errno, "open " + path);
    return base::Status(err.code(), fmt::format("Cannot open {}: {}", path, err.message()));
  } else {
    ::close(fd);
  }
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    return base::Status(text.status().code(), fmt::format("Cannot read {}: {}", path, text.status().message()));
  }
  auto md = DecodeMetaData(*text);
  if (!md.ok()) return base::InvalidArgument(fmt::format("Cannot parse {}: {}", path, md.status().message()));
  return md;
}

// Unlike ProbeInstanceID this has no cloud fallback: unreadable metadata is returned as the error.
base::Result<std::string> Rackspace::LocalInstanceID() {
  UNICORV_ASSIGN_OR_RETURN(auto md, ReadMetadata());
  return md.first;
}

namespace {

// A server list as one lookup: the servers `keep` accepts, stopping at a
// second one.
base::Result<Server> OneServer(openstack::Client& client, const std::string& url,
                               const std::function<bool(const Server&)>& keep) {
  // Two matches already prove ambiguity, so the callback returns false at the second and the walk
  // ends. If servers a, b and c all match, c is never examined. A server that ServerOf rejects
  // before that point fails the whole lookup.
  std::vector<Server> found;
  UNICORV_RETURN_IF_ERROR(
      openstack::ForEachItem(client, url, "servers", [&](const rapidjson::Value& v) -> base::Result<bool> {
        UNICORV_ASSIGN_OR_RETURN(auto s, ServerOf(v));
        if (keep(s)) found.push_back(std::move(s));
        return found.size() < 2;
      }));
  if (found.size() > 1) return openstack::ErrMultipleMatches();
  if (found.empty()) return openstack::ErrObjectNotFound();
  return found.front();
}

}  // namespace

base::Result<Server> Rackspace::ServerByAddress(const std::string& addr) {
  UNICORV_ASSIGN_OR_RETURN(const std::string compute, Compute());
  // The listing is unfiltered, so servers of any status are examined and the address match is made
  // here.
  return OneServer(*client_, compute + "/servers/detail", [&](const Server& s) { return ServerHasAddress(s, addr); });
}

base::Result<Server> Rackspace::ServerByName(const std::string& name) {
  // A node may be named by its IP address, which a name filter would not find, so such names go to
  // the address search.
  if (IsIP(name)) return ServerByAddress(name);
  UNICORV_ASSIGN_OR_RETURN(const std::string compute, Compute());
  // The service does the filtering by name and status, hence a predicate that accepts everything.
  // The name is escaped because it becomes part of the query string.
  return OneServer(*client_,
                   compute + "/servers/detail?status=ACTIVE&name=" +
                       base::strings::QueryEscape(openstack::ServerNameFilter(name)),
                   [](const Server&) { return true; });
}

base::Result<std::string> Rackspace::AddressByName(const std::string& name) {
  UNICORV_ASSIGN_OR_RETURN(auto s, ServerByName(name));
  return AddressOfServer(s);
}

// The config drive describes this machine only: its ID answers for the
// node of that name, and every other node is looked up in the cloud.
base::Result<std::string> Rackspace::ProbeInstanceID(const NodeName& node) {
  auto md = ReadMetadata();
  // Unreadable metadata is not an error here; it only means the cloud is asked instead. Names are
  // compared without regard to case, so "Web-1" on the drive answers for node "web-1".
  if (md.ok() && !md->first.empty() && Lower(md->second) == Lower(node)) return md->first;
  UNICORV_ASSIGN_OR_RETURN(auto s, ServerByName(node));
  return s.id;
}

base::Result<std::string> Rackspace::ProbeNodeAddress(const NodeName& node) {
  auto md = ReadMetadata();
  // The order of the tests matters: md may be dereferenced only once it is known to be ok.
  if (!md.ok() || md->first.empty() || Lower(md->second) != Lower(node)) return AddressByName(node);
  UNICORV_ASSIGN_OR_RETURN(const std::string compute, Compute());
  // The drive gives the ID but no address, so this machine's server is fetched directly by ID,
  // avoiding the listing and its chance of several matches.
  UNICORV_ASSIGN_OR_RETURN(auto doc, client_->Do("GET", compute + "/servers/" + openstack::Seg(md->first), ""));
  if (!doc.HasMember("server")) return base::Internal("server answer holds no server");
  UNICORV_ASSIGN_OR_RETURN(auto s, ServerOf(doc["server"]));
  return AddressOfServer(s);
}

base::Result<std::vector<api::NodeAddress>> Rackspace::NodeAddresses(const NodeName& node) {
  UNICORV_V(2)("NodeAddresses({}) called", node);
  UNICORV_ASSIGN_OR_RETURN(std::string addr, ProbeNodeAddress(node));
  UNICORV_V(2)("NodeAddresses({}) => {}", node, addr);
  addr = Canonical(addr);
  // One address is reported under both types, in canonical form; the log line above shows it as
  // the server listed it.
  return std::vector<api::NodeAddress>{{"InternalIP", addr}, {"ExternalIP", addr}};
}

void Register() {
  static std::once_flag once;
  // Registering a name twice ends the process, so the once-flag is what lets Register be called
  // repeatedly, also from several threads.
  std::call_once(once, [] {
    RegisterCloudProvider(kProviderName, [](std::istream* in) -> base::Result<std::unique_ptr<Interface>> {
      if (!in) return base::InvalidArgument("no Rackspace cloud provider config file given");
      UNICORV_ASSIGN_OR_RETURN(auto cfg, ReadConfig(ReadAll(*in)));
      // Building the provider logs in to the identity service, so a bad configuration or a refused
      // login surfaces here, not at the first lookup.
      UNICORV_ASSIGN_OR_RETURN(auto r, Rackspace::New(cfg));
      return std::unique_ptr<Interface>(std::move(r));
    });
  });
}

}  // namespace unicorv::pkg::cloudprovider::rackspace
