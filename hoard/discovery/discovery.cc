/*
 * Registers a member under a token on a keys service, waits until the expected number of members
 * is there and returns their joined texts. The free JoinCluster builds the client and hands over
 * to a Discovery, which checks the cluster, creates its own key, checks again and watches for the
 * rest. The index from the latest check starts the watch, so registrations made after the listing
 * are not missed. Cluster errors lead to a back-off and a fresh check, and both retry paths share
 * one counter.
 */
#include "hoard/discovery/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/url.h"

namespace unicorv::hoard::discovery {

namespace {

constexpr std::chrono::seconds kRequestTimeout{5};
constexpr int kMaxExpWait = 8;
constexpr uint64_t kNRetries = std::numeric_limits<uint32_t>::max();

template <typename... Args>
void Info(fmt::format_string<Args...> f, Args&&... args) {
  base::LogInfo("discovery: {}", fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void Error(fmt::format_string<Args...> f, Args&&... args) {
  base::LogError("discovery: {}", fmt::format(f, std::forward<Args>(args)...));
}

std::string LastSegment(std::string_view key) {
  size_t i = key.rfind('/');
  return std::string(i == std::string_view::npos ? key : key.substr(i + 1));
}

// Bounds one short request. The watches use a plain context on the stop token instead, since a
// peer may take far longer to appear.
client::Context RequestContext(std::stop_token stop) { return client::Context::WithTimeout(kRequestTimeout, stop); }

// A failure of the keys client as this package hands it on.
base::Status AsStatus(const client::Failure& f) {
  if (auto* s = std::get_if<base::Status>(&f)) return *s;
  if (auto* e = std::get_if<client::Error>(&f)) return base::UnknownError(e->Text());
  return base::Unavailable(client::FailureText(f));
}

// "2s", "4m16s": the waits of the back-off.
std::string DurationText(std::chrono::seconds d) {
  auto m = std::chrono::duration_cast<std::chrono::minutes>(d);
  auto s = d - m;
  if (m.count() == 0) return fmt::format("{}s", s.count());
  return fmt::format("{}m{}s", m.count(), s.count());
}

}  // namespace

base::Result<std::unique_ptr<Discovery>> Discovery::New(std::string_view durl, client::HTTPClient* c, types::ID id,
                                                        Clock* clock) {
  UNICORV_ASSIGN_OR_RETURN(types::URL u, types::ParseURL(durl));
  std::unique_ptr<Discovery> d(new Discovery());
  // The path names the cluster's directory; the rest of the URL is kept for the retry messages.
  d->cluster_ = u.Path;
  u.Path.clear();
  u.RawPath.clear();
  d->url_ = u.String();
  d->id_ = id;
  d->c_ = client::NewKeysAPIWithPrefix(c, "");
  d->clock_ = clock ? clock : &RealClock();
  return d;
}

std::string Discovery::SelfKey() const { return base::strings::JoinPath("/" + cluster_, id_.String()); }

base::Result<std::string> Discovery::JoinCluster(std::string_view config, std::stop_token stop) {
  // Refuse to register into a cluster that is full already.
  UNICORV_RETURN_IF_ERROR(CheckCluster(stop));
  UNICORV_RETURN_IF_ERROR(CreateSelf(config, stop));
  // This check sees the member's own key. It also catches others that registered in between and
  // took the last places, which the first check could not know.
  UNICORV_ASSIGN_OR_RETURN(Check c, CheckCluster(stop));
  const int64_t size = c.size;
  UNICORV_ASSIGN_OR_RETURN(auto all, WaitNodes(std::move(c), stop));
  return NodesToCluster(all, size);
}

base::Result<Discovery::Check> Discovery::CheckCluster(std::stop_token stop) {
  const std::string config_key = base::strings::JoinPath("/" + cluster_, "_config");
  auto resp = c_->Get(RequestContext(stop), config_key + "/size");
  if (!resp.ok()) {
    if (auto* e = resp.failure_as<client::Error>(); e && e->Code == 100) return ErrSizeNotFound();
    // A reply that is not JSON points to a wrong URL, so it ends the join and is not retried.
    if (auto* s = resp.failure_as<base::Status>(); s && base::Is(*s, client::kErrInvalidResponseJSON)) {
      return ErrBadDiscoveryEndpoint();
    }
    if (auto* ce = resp.failure_as<client::ClusterError>()) {
      Error("{}", ce->Detail());
      return CheckClusterRetry(stop);
    }
    return AsStatus(resp.failure());
  }
  Check out;
  {
    // The conditional yields a temporary whose life the reference extends, so the view taken of it
    // below stays valid to the end of the block.
    const std::string& v = resp->Node ? resp->Node->Value : std::string();
    std::string_view digits = v;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // from_chars takes no leading plus sign, hence the strip above, and stops at the first
    // character that does not fit: "3x" parses as 3 but leaves p short of the end and is refused.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.size);
    // A negative size has no sensible meaning; it is as bad as no number.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || out.size < 0) {
      return ErrBadSizeKey();
    }
  }

  auto list = c_->Get(RequestContext(stop), "/" + cluster_);
  if (!list.ok()) {
    if (auto* ce = list.failure_as<client::ClusterError>()) {
      Error("{}", ce->Detail());
      return CheckClusterRetry(stop);
    }
    return AsStatus(list.failure());
  }
  std::vector<client::Node> nodes;
  if (list->Node) {
    for (const auto& n : list->Node->Nodes) {
      if (LastSegment(n.Key) != "_config") nodes.push_back(n);
    }
  }
  // Creation order is the same for every member that reads the directory, so all agree on who
  // holds the places.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const client::Node& a, const client::Node& b) { return a.CreatedIndex < b.CreatedIndex; });
  const std::string self = LastSegment(SelfKey());
  // Accepts this member if its key is among the first size entries, or if a place is left. With
  // size 3 and a, b, c ahead of it, i = 2 reaches size - 1 and the cluster is full; with a and b
  // alone the loop runs out and the join may go on.
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (LastSegment(nodes[i].Key) == self) break;
    if (static_cast<int64_t>(i) >= out.size - 1) return ErrFullCluster();
  }
  out.nodes = std::move(nodes);
  out.index = list->Index;
  return out;
}

base::Result<Discovery::Check> Discovery::CheckClusterRetry(std::stop_token stop) {
  if (retries_ >= kNRetries) return ErrTooManyRetries();
  UNICORV_RETURN_IF_ERROR(LogAndBackoffForRetry("cluster status check", stop));
  return CheckCluster(stop);
}

base::Status Discovery::LogAndBackoffForRetry(std::string_view step, std::stop_token stop) {
  ++retries_;
  // The counter is raised first, so the waits run 2, 4, 8 and so on to 256 s. Capping the exponent
  // also keeps the shift within 64 bits.
  const std::chrono::seconds wait(uint64_t{1} << std::min<uint64_t>(retries_, kMaxExpWait));
  Info("{}: error connecting to {}, retrying in {}", step, url_, DurationText(wait));
  if (!clock_->Sleep(wait, stop)) return client::ContextCanceled();
  return base::OkStatus();
}

base::Status Discovery::CreateSelf(std::string_view config, std::stop_token stop) {
  auto resp = c_->Create(RequestContext(stop), SelfKey(), config);
  if (!resp.ok()) {
    if (auto* e = resp.failure_as<client::Error>(); e && e->Code == 105) return ErrDuplicateID();
    return AsStatus(resp.failure());
  }
  // Wait until the registration is visible before the members are counted.
  client::WatcherOptions o;
  // One less than the creation index, so that the create event itself answers the watch: for a key
  // created at 7 the watch starts after 6.
  o.AfterIndex = resp->Node ? resp->Node->CreatedIndex - 1 : 0;
  auto w = c_->MakeWatcher(SelfKey(), o);
  auto ev = w->Next(client::Context(stop));
  if (!ev.ok()) return AsStatus(ev.failure());
  return base::OkStatus();
}

base::Result<std::vector<client::Node>> Discovery::WaitNodes(Check c, std::stop_token stop) {
  std::vector<client::Node> all = std::move(c.nodes);
  // Late registrations can follow this member in the list. Cutting to the first size entries drops
  // them, as NodesToCluster needs exactly size names.
  if (static_cast<int64_t>(all.size()) > c.size) all.resize(static_cast<size_t>(c.size));
  client::WatcherOptions o;
  o.AfterIndex = c.index;
  o.Recursive = true;
  auto w = c_->MakeWatcher("/" + cluster_, o);
  const std::string self = LastSegment(SelfKey());
  for (const auto& n : all) {
    std::string id = LastSegment(n.Key);
    if (id == self) {
      Info("found self {} in the cluster", id);
    } else {
      Info("found peer {} in the cluster", id);
    }
  }
  while (static_cast<int64_t>(all.size()) < c.size) {
    Info("found {} peer(s), waiting for {} more", all.size(), c.size - static_cast<int64_t>(all.size()));
    auto ev = w->Next(client::Context(stop));
    if (!ev.ok()) {
      if (auto* ce = ev.failure_as<client::ClusterError>()) {
        Error("{}", ce->Detail());
        // The watch is given up and the list read anew, since members may have registered while
        // the service was out of reach.
        return WaitNodesRetry(stop);
      }
      return AsStatus(ev.failure());
    }
    client::Node n = ev->Node ? *ev->Node : client::Node{};
    Info("found peer {} in the cluster", LastSegment(n.Key));
    all.push_back(std::move(n));
  }
  Info("found {} needed peer(s)", all.size());
  return all;
}

// Goes back to the check and not to CreateSelf: the key exists by now, and creating it again would
// be reported as a duplicate id.
base::Result<std::vector<client::Node>> Discovery::WaitNodesRetry(std::stop_token stop) {
  if (retries_ >= kNRetries) return ErrTooManyRetries();
  UNICORV_RETURN_IF_ERROR(LogAndBackoffForRetry("waiting for other nodes", stop));
  UNICORV_ASSIGN_OR_RETURN(Check c, CheckCluster(stop));
  return WaitNodes(std::move(c), stop);
}

base::Result<std::string> NodesToCluster(const std::vector<client::Node>& nodes, int64_t size) {
  std::string joined;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) joined += ',';
    joined += nodes[i].Value;
  }
  auto m = types::NewURLsMap(joined);
  if (!m.ok()) return base::Status(kErrInvalidURL, std::string(kErrInvalidURL.message()) + ": " + joined);
  // The map holds one entry per name, so two members both called "me" give a length of 1 against a
  // size of 2.
  if (static_cast<int64_t>(m->Len()) != size) {
    return base::Status(kErrDuplicateName, std::string(kErrDuplicateName.message()) + ": " + joined);
  }
  return joined;
}

base::Result<std::optional<types::URL>> NewProxy(std::string_view dproxy) {
  if (dproxy.empty()) return std::optional<types::URL>();
  auto u = types::ParseURL(dproxy);
  if (u.ok() && u->Scheme.starts_with("http")) {
    Info("using proxy {}", types::Quote(u->String()));
    return std::optional<types::URL>(*u);
  }
  auto prefixed = types::ParseURL("http://" + std::string(dproxy));
  if (!prefixed.ok()) {
    // Prefers the error about the text as given; the prefixed one is told when the first parse
    // succeeded with an unsuitable scheme.
    const base::Status& cause = u.ok() ? prefixed.status() : u.status();
    return base::InvalidArgument(
        fmt::format("invalid proxy address {}: {}", types::Quote(dproxy), cause.message()));
  }
  Info("using proxy {}", types::Quote(prefixed->String()));
  return std::optional<types::URL>(*prefixed);
}

base::Result<std::string> JoinCluster(std::string_view durl, std::string_view dproxy, types::ID id,
                                      std::string_view config, std::stop_token stop) {
  UNICORV_ASSIGN_OR_RETURN(types::URL u, types::ParseURL(durl));
  UNICORV_ASSIGN_OR_RETURN(auto proxy, NewProxy(dproxy));
  client::Config cfg;
  u.Path.clear();
  u.RawPath.clear();
  cfg.Endpoints = {u.String()};
  cfg.Transport = proxy ? NewProxyTransport(*proxy) : client::DefaultClientTransport();
  UNICORV_ASSIGN_OR_RETURN(auto c, client::New(std::move(cfg)));
  // Takes the full URL, because its path is the token that the endpoint above had removed. The
  // Discovery borrows the client, and being declared later it is destroyed first.
  UNICORV_ASSIGN_OR_RETURN(auto d, Discovery::New(durl, c.get(), id, &RealClock()));
  return d->JoinCluster(config, stop);
}

}  // namespace unicorv::hoard::discovery
