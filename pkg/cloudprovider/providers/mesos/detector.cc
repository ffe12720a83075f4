// The master detectors: one configured master asked which master leads
// every interval on the clock's timers, or the coordination service's
// election followed through its watches. Both report a leader only when it
// changes.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <rapidjson/document.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/http/deadline.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/reflect/proto_wire.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/mesos/mesos.h"
#include "pkg/cloudprovider/providers/mesos/zk.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::mesos {
namespace {

namespace bh = base::http::bh;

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

std::optional<uint32_t> UintMember(const rapidjson::Value& v, const char* key) {
  if (!v.IsObject() || !v.HasMember(key) || !v[key].IsUint()) return std::nullopt;
  return v[key].GetUint();
}

// "host:port" of a report; "" for none.
std::string KeyOf(const std::optional<MasterInfo>& info) {
  auto [host, port] = ExtractMasterAddress(info);
  return host.empty() ? "" : fmt::format("{}:{}", host, port);
}

// Asks its source every interval; a failed question changes nothing.
class PollingDetector : public MasterDetector {
 public:
  explicit PollingDetector(DetectorOptions o)
      : clock_(o.clock ? o.clock : &base::clock::RealClock::Get()), interval_(o.interval) {}
  ~PollingDetector() override {
    stop_.request_stop();
    loop_.reset();  // no question runs once this returns
  }
  base::Status Detect(std::function<void(const std::optional<MasterInfo>&)> on_change) override {
    if (loop_) return base::FailedPrecondition("detection started already");
    on_change_ = std::move(on_change);
    loop_ = std::make_unique<machinery::util::wait::Periodic>(
        [this] { Poll(); },
        machinery::util::wait::Periodic::Options{
            .period = std::chrono::duration_cast<machinery::util::clock::Duration>(interval_)},
        *clock_, stop_.get_token());
    return base::OkStatus();
  }

 protected:
  // The leader now; none when the source says there is none.
  virtual base::Result<std::optional<MasterInfo>> Ask() = 0;

 private:
  void Poll() {
    auto leader = Ask();
    if (!leader.ok()) {
      base::LogWarning("master detection: {}", leader.status().message());
      return;
    }
    std::string key = KeyOf(*leader);
    if (last_ && *last_ == key) return;
    last_ = key;
    on_change_(*leader);
  }

  base::clock::Clock* clock_;
  std::chrono::nanoseconds interval_;
  std::function<void(const std::optional<MasterInfo>&)> on_change_;
  std::optional<std::string> last_;  // only the loop's runs, never two at once
  std::stop_source stop_;
  std::unique_ptr<machinery::util::wait::Periodic> loop_;
};

// One configured master, asked which master leads: its state document's
// "leader_info" (or the "leader" process address); none when it names none.
class StandaloneDetector final : public PollingDetector {
 public:
  StandaloneDetector(std::string hostport, DetectorOptions o)
      : PollingDetector(o), hostport_(std::move(hostport)), timeout_(o.timeout), http_(ClientOptionsFor("")) {}

 protected:
  base::Result<std::optional<MasterInfo>> Ask() override {
    base::http::Request req{bh::verb::get, "/", 11};
    req.set(bh::field::user_agent, kDetectorUserAgent);
    UNICORV_ASSIGN_OR_RETURN(auto res, base::http::DoWithin(http_, "http://" + hostport_ + "/state", std::move(req),
                                                            timeout_));
    if (res.result_int() != 200) {
      return base::Unavailable(fmt::format("master {} answered HTTP {}", hostport_, res.result_int()));
    }
    auto doc = ParseJson(res.body());
    if (!doc.IsObject()) return base::DataLoss(fmt::format("master {}: the state is no JSON object", hostport_));
    if (auto li = doc.FindMember("leader_info"); li != doc.MemberEnd() && !li->value.IsNull()) {
      auto info = MasterInfoFromJson(li->value);
      if (!info.ok()) return base::DataLoss(fmt::format("master {}: {}", hostport_, info.status().message()));
      return std::optional<MasterInfo>(*info);
    }
    if (auto l = doc.FindMember("leader"); l != doc.MemberEnd() && !l->value.IsNull() && !l->value.IsString()) {
      return base::DataLoss(fmt::format("master {}: the leader is not text", hostport_));
    }
    std::string leader = JsonStr(doc, "leader");
    if (leader.empty()) return std::optional<MasterInfo>();
    std::string hostport = leader.substr(leader.find('@') + 1);
    size_t colon = hostport.rfind(':');
    MasterInfo info;
    info.address_ip = hostport.substr(0, colon);
    if (colon != std::string::npos) {
      uint32_t port = 0;
      auto p = hostport.substr(colon + 1);
      if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
          (port = static_cast<uint32_t>(std::stoul(p))) > 65535) {
        return base::DataLoss(fmt::format("master {} names the leader {}", hostport_, base::strings::Quote(leader)));
      }
      info.address_port = port;
    }
    return std::optional<MasterInfo>(info);
  }

 private:
  std::string hostport_;
  std::chrono::nanoseconds timeout_;
  base::http::Client http_;
};

// The masters' election under a node of the coordination service: of the
// entries "json.info_<sequence>" (the leader's record as JSON) and the
// older masters' "info_<sequence>" (the record in the binary message form)
// the one with the lowest sequence leads. One session follows it with
// watches: each change of the election node's children fires one, and the
// election is read again. A lost session is made anew after the interval,
// the servers taken in turn.
class ZkDetector final : public MasterDetector {
 public:
  ZkDetector(std::vector<std::string> servers, std::string path, DetectorOptions o)
      : servers_(std::move(servers)), path_(std::move(path)),
        clock_(o.clock ? o.clock : &base::clock::RealClock::Get()), interval_(o.interval),
        timeout_(std::chrono::duration_cast<std::chrono::milliseconds>(o.timeout)) {}
  ~ZkDetector() override {
    stop_.request_stop();
    {
      base::MutexLock l(mu_);
      if (conn_) conn_->Interrupt();
    }
    if (thread_.joinable()) thread_.join();
  }
  base::Status Detect(std::function<void(const std::optional<MasterInfo>&)> on_change) override {
    if (thread_.joinable()) return base::FailedPrecondition("detection started already");
    on_change_ = std::move(on_change);
    thread_ = std::thread([this] { Run(); });
    return base::OkStatus();
  }

 private:
  void Run() {
    const auto stop = stop_.get_token();
    size_t next = 0, failed = 0;
    while (!stop.stop_requested()) {
      const std::string& server = servers_[next++ % servers_.size()];
      auto conn = zk::Conn::Dial(server, timeout_);
      if (!conn.ok()) {
        base::LogWarning("master detection: {}", conn.status().message());
        // Every server refused in a row: wait before the next round.
        if (++failed >= servers_.size()) {
          failed = 0;
          clock_->Sleep(interval_, stop);
        }
        continue;
      }
      failed = 0;
      {
        base::MutexLock l(mu_);
        if (stop.stop_requested()) break;
        conn_ = conn->get();
      }
      base::Status st = Follow(**conn, stop);
      {
        base::MutexLock l(mu_);
        conn_ = nullptr;
      }
      (*conn)->Close();
      if (stop.stop_requested()) break;
      base::LogWarning("master detection: {}", st.message());
      clock_->Sleep(interval_, stop);
    }
  }

  // Reads the election and waits for its next change, until the session
  // fails or the detector stops.
  base::Status Follow(zk::Conn& conn, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      UNICORV_ASSIGN_OR_RETURN(auto leader, Leader(conn));
      std::string key = KeyOf(leader);
      if (!last_ || *last_ != key) {
        last_ = key;
        on_change_(leader);
      }
      UNICORV_RETURN_IF_ERROR(conn.NextEvent().status());
    }
    return base::OkStatus();
  }

  // The leader now, with a watch set on the election node's children (or,
  // while the node does not exist, on its creation).
  base::Result<std::optional<MasterInfo>> Leader(zk::Conn& conn) {
    // An entry or the node itself may go between two reads: read again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto children = conn.Children(path_, /*watch=*/true);
      if (base::Is(children.status(), zk::kErrNoNode)) {
        UNICORV_ASSIGN_OR_RETURN(bool exists, conn.Exists(path_, /*watch=*/true));
        if (exists) continue;
        return std::optional<MasterInfo>();
      }
      if (!children.ok()) return children.status();
      auto first = Lowest(*children);
      if (!first) return std::optional<MasterInfo>();
      auto data = conn.Data((path_ == "/" ? "" : path_) + "/" + first->name);
      if (base::Is(data.status(), zk::kErrNoNode)) continue;
      if (!data.ok()) return data.status();
      if (first->json) {
        auto doc = ParseJson(*data);
        if (!doc.IsObject()) return base::DataLoss(fmt::format("the election entry {} is no JSON object", first->name));
        auto info = MasterInfoFromJson(doc);
        if (!info.ok()) return base::DataLoss(fmt::format("the election entry {}: {}", first->name, info.status().message()));
        return std::optional<MasterInfo>(*info);
      }
      auto info = MasterInfoFromMessage(*data);
      if (!info.ok()) return base::DataLoss(fmt::format("the election entry {}: {}", first->name, info.status().message()));
      return std::optional<MasterInfo>(*info);
    }
    return base::Unavailable(fmt::format("the election under {} kept changing while read", path_));
  }

  struct Entry {
    uint64_t seq;
    std::string name;
    bool json;
  };
  static std::optional<Entry> Lowest(const std::vector<std::string>& children) {
    std::optional<Entry> first;
    for (const auto& name : children) {
      bool json = name.starts_with(kJsonPrefix);
      if (!json && !name.starts_with(kBinaryPrefix)) continue;
      std::string seq = name.substr(json ? kJsonPrefix.size() : kBinaryPrefix.size());
      if (seq.empty() || seq.size() > 19 || seq.find_first_not_of("0123456789") != std::string::npos) continue;
      uint64_t n = std::stoull(seq);
      if (!first || n < first->seq) first = Entry{n, name, json};
    }
    return first;
  }
  static constexpr std::string_view kJsonPrefix = "json.info_";
  static constexpr std::string_view kBinaryPrefix = "info_";

  const std::vector<std::string> servers_;
  const std::string path_;
  base::clock::Clock* const clock_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::milliseconds timeout_;
  std::function<void(const std::optional<MasterInfo>&)> on_change_;
  std::optional<std::string> last_;  // the detector's thread only
  std::stop_source stop_;
  base::Mutex mu_;
  zk::Conn* conn_ GUARDED_BY(mu_) = nullptr;  // the session being followed
  std::thread thread_;
};

// "zk://host:port[,host:port...]/path".
base::Result<std::unique_ptr<MasterDetector>> NewZkDetector(const std::string& spec, DetectorOptions o) {
  std::string rest = spec.substr(5);
  size_t slash = rest.find('/');
  std::string hosts = rest.substr(0, slash), path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (hosts.find('@') != std::string::npos) {
    return base::InvalidArgument(fmt::format("invalid master {}: credentials for the coordination service are not "
                                             "supported", base::strings::Quote(spec)));
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::vector<std::string> servers;
  for (auto h : base::strings::Split(hosts, ',')) {
    std::string server(base::strings::TrimSpace(h));
    if (server.empty()) continue;
    if (server.find(':') == std::string::npos) server += ":2181";
    servers.push_back(std::move(server));
  }
  if (servers.empty()) return base::InvalidArgument(fmt::format("invalid master {}: no servers", base::strings::Quote(spec)));
  return std::unique_ptr<MasterDetector>(new ZkDetector(std::move(servers), std::move(path), o));
}

}  // namespace

base::Result<MasterInfo> MasterInfoFromMessage(std::string_view data) {
  namespace wire = machinery::reflect::wire;
  // Field numbers of the record and of its address.
  constexpr int32_t kIp = 2, kPort = 3, kHostname = 5, kAddress = 7;
  constexpr int32_t kAddrHostname = 1, kAddrIp = 2, kAddrPort = 3;
  MasterInfo info;
  wire::Reader r(data);
  while (!r.done()) {
    int32_t field = 0;
    wire::WireType wt{};
    UNICORV_RETURN_IF_ERROR(r.Tag(&field, &wt));
    uint64_t u = 0;
    std::string_view bytes;
    if (wt == wire::kVarint && (field == kIp || field == kPort)) {
      UNICORV_RETURN_IF_ERROR(r.Varint(&u));
      (field == kIp ? info.ip : info.port) = static_cast<uint32_t>(u);
    } else if (wt == wire::kLengthDelimited && field == kHostname) {
      UNICORV_RETURN_IF_ERROR(r.Bytes(&bytes));
      info.hostname = std::string(bytes);
    } else if (wt == wire::kLengthDelimited && field == kAddress) {
      UNICORV_RETURN_IF_ERROR(r.Bytes(&bytes));
      wire::Reader a(bytes);
      while (!a.done()) {
        UNICORV_RETURN_IF_ERROR(a.Tag(&field, &wt));
        if (wt == wire::kLengthDelimited && (field == kAddrHostname || field == kAddrIp)) {
          std::string_view text;
          UNICORV_RETURN_IF_ERROR(a.Bytes(&text));
          (field == kAddrHostname ? info.address_hostname : info.address_ip) = std::string(text);
        } else if (wt == wire::kVarint && field == kAddrPort) {
          UNICORV_RETURN_IF_ERROR(a.Varint(&u));
          info.address_port = static_cast<uint32_t>(u);
        } else {
          UNICORV_RETURN_IF_ERROR(a.Skip(wt));
        }
      }
    } else {
      UNICORV_RETURN_IF_ERROR(r.Skip(wt));
    }
  }
  return info;
}

base::Result<MasterInfo> MasterInfoFromJson(const rapidjson::Value& v) {
  // A member of another kind than the record's fails it whole: a leader
  // taken from half a record would be followed to the wrong address.
  if (!v.IsObject()) return base::DataLoss("the leader record is no JSON object");
  auto unsigned_member = [](const rapidjson::Value& obj, const char* key, const char* where) -> base::Status {
    auto it = obj.FindMember(key);
    if (it != obj.MemberEnd() && !it->value.IsNull() && !it->value.IsUint()) {
      return base::DataLoss(fmt::format("the leader record's {}{} is no port or address number", where, key));
    }
    return base::OkStatus();
  };
  if (base::Status st = CheckTextMembers(v, {"hostname"}, "the leader record"); !st.ok()) {
    return base::DataLoss(st.message());
  }
  UNICORV_RETURN_IF_ERROR(unsigned_member(v, "ip", ""));
  UNICORV_RETURN_IF_ERROR(unsigned_member(v, "port", ""));
  MasterInfo info;
  info.hostname = JsonStr(v, "hostname");
  info.ip = UintMember(v, "ip");
  info.port = UintMember(v, "port");
  if (auto it = v.FindMember("address"); it != v.MemberEnd() && !it->value.IsNull()) {
    const auto& a = it->value;
    if (!a.IsObject()) return base::DataLoss("the leader record's address is no JSON object");
    if (base::Status st = CheckTextMembers(a, {"hostname", "ip"}, "the leader record's address"); !st.ok()) {
      return base::DataLoss(st.message());
    }
    UNICORV_RETURN_IF_ERROR(unsigned_member(a, "port", "address "));
    info.address_hostname = JsonStr(a, "hostname");
    info.address_ip = JsonStr(a, "ip");
    info.address_port = UintMember(a, "port");
  }
  return info;
}

base::Result<std::unique_ptr<MasterDetector>> NewMasterDetector(const std::string& master, DetectorOptions o) {
  if (master.empty()) return base::InvalidArgument("empty master setting");
  if (master.starts_with("file://")) {
    errno = 0;
    std::ifstream in(master.substr(7));
    if (!in) {
      return base::NotFound(fmt::format("open {}: {}", master.substr(7),
                                        errno ? std::strerror(errno) : "cannot read the master file"));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string inner = ss.str();
    while (!inner.empty() && std::isspace(static_cast<unsigned char>(inner.back()))) inner.pop_back();
    if (inner.starts_with("file://")) return base::InvalidArgument("a master file may not name another file");
    return NewMasterDetector(inner, o);
  }
  if (master.starts_with("zk://")) return NewZkDetector(master, o);
  std::string pid = master.find('@') == std::string::npos ? "master@" + master : master;
  if (pid.find('@') != pid.rfind('@')) return base::InvalidArgument(fmt::format("invalid master {}: more than one @", base::strings::Quote(master)));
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
  return std::unique_ptr<MasterDetector>(new StandaloneDetector(fmt::format("{}:{}", ip, port), o));
}

}  // namespace unicorv::pkg::cloudprovider::mesos
