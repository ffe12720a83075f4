// A fake OpenStack on a loopback HTTPS port: the identity service (v3
// password or trust-scoped tokens, v2.0 password or API-key tokens) with
// its catalogue, Nova's server reads and listing (name regex and status filters, marker paging), Neutron's
// extensions, routers and ports, LBaaS v1 and v2 objects and floating IPs, Cinder
// v1 and v2 volumes with Nova's
// volume attachments, and the metadata document. Every service
// call must carry the current token; Expire() makes the next one answer
// 401 so that renewal shows.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "base/mutex.h"
#include "base/strings/url.h"
#include "pkg/cloudprovider/fakecloud/server.h"

namespace unicorv::pkg::cloudprovider::openstack::fake {

struct Options {
  std::string username = "corv", password = "secret", api_key = "key-1", region = "RegionOne";
  std::vector<std::string> extensions = {"extraroute", "lbaasv2"};
  size_t page_size = 2;
  // The block-storage version document's entries (id, status).
  std::vector<std::pair<std::string, std::string>> volume_versions = {{"v1.0", "SUPPORTED"}, {"v2.0", "CURRENT"}};
  // When set, the body of the version document in their place.
  std::optional<std::string> volume_version_document;
  // JSON entries written before the identity catalogue's own services
  // (v3 and v2.0 alike), for answers of other shapes.
  std::string catalog_prefix;
};

struct FakeServer {
  std::string id, name, status = "ACTIVE";
  // network -> (type, address)
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> addresses;
  std::string access_ipv4;
  // When set, the "addresses" value as written, in place of `addresses`.
  std::optional<std::string> addresses_json;
};

struct FakePort {
  std::string id, fixed_ip;
  std::vector<std::pair<std::string, std::string>> pairs;  // ip_address, mac_address
  std::vector<std::string> security_groups;
};

struct FakeVolume {
  std::string id, name, status = "available", server_id, device, availability_zone = "nova";
  int size = 1;
  std::string metadata_json = "{}";
  // Servers of further attachments, after the one of server_id.
  std::vector<std::string> more_servers;
};

// A page of `items` (JSON texts) under `key` with its next link.
base::http::Response PageOf(const std::vector<std::string>& items, const std::string& key, const std::string& base,
                            const std::string& query, size_t page_size);

// Whether a record passes a list request's query filters.
bool MatchesQuery(const rapidjson::Value& doc, const base::strings::QueryValues& q);

class FakeOpenStack {
 public:
  static base::Result<std::unique_ptr<FakeOpenStack>> Start(const fakecloud::Pki& pki, Options o = {});
  std::string Url() const { return server_->Url(); }
  std::string AuthUrl() const { return Url() + "/identity/v3"; }
  std::string MetadataUrl() const { return Url() + "/metadata"; }
  fakecloud::Server& server() { return *server_; }

  void AddServer(FakeServer s);
  void AddPort(FakePort p);
  void AddRouter(const std::string& id, std::vector<std::pair<std::string, std::string>> routes = {});
  // (nexthop, destination) in the router's order.
  std::vector<std::pair<std::string, std::string>> RouterRoutes(const std::string& id) const;
  std::vector<std::pair<std::string, std::string>> PortPairs(const std::string& id) const;
  std::vector<std::string> PortGroups(const std::string& id) const;
  void SetMetadata(std::string json);
  // The networking extensions listed from now on.
  void SetExtensions(std::vector<std::string> aliases);
  // LBaaS v2 and floating IP records by collection ("loadbalancers",
  // "listeners", "pools", "members", "healthmonitors", "floatingips",
  // "security-groups", "security-group-rules"): JSON texts.
  std::vector<std::string> Records(const std::string& collection) const;
  void AddVolume(FakeVolume v);
  std::optional<FakeVolume> GetVolume(const std::string& id) const;
  // The body of the last volume creation.
  std::string LastCreate() const;
  void Expire();
  // The body of the last authentication request.
  std::string LastAuth() const;
  int Tokens() const;

 private:
  FakeOpenStack() = default;
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);
  base::http::Response Identity(base::http::ServerRequest& r);
  base::http::Response Compute(base::http::ServerRequest& r);
  base::http::Response Network(base::http::ServerRequest& r);
  base::http::Response Volumes(base::http::ServerRequest& r) REQUIRES(mu_);
  base::http::Response Attachments(base::http::ServerRequest& r) REQUIRES(mu_);
  base::http::Response Lbaas(base::http::ServerRequest& r, const std::string& rest) REQUIRES(mu_);
  base::http::Response LbaasV1(base::http::ServerRequest& r, const std::string& rest) REQUIRES(mu_);

  Options o_;
  std::unique_ptr<fakecloud::Server> server_;
  mutable base::Mutex mu_;
  std::vector<FakeServer> servers_ GUARDED_BY(mu_);
  std::vector<FakePort> ports_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> routers_ GUARDED_BY(mu_);
  std::string metadata_ GUARDED_BY(mu_);
  std::map<std::string, FakeVolume> volumes_ GUARDED_BY(mu_);
  std::string last_create_ GUARDED_BY(mu_);
  int next_volume_ GUARDED_BY(mu_) = 0;
  // collection -> id -> record; members are kept with their "pool_id".
  std::map<std::string, std::map<std::string, std::string>> lbaas_ GUARDED_BY(mu_);
  int next_id_ GUARDED_BY(mu_) = 0;
  std::string token_ GUARDED_BY(mu_);
  std::string last_auth_ GUARDED_BY(mu_);
  int tokens_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::pkg::cloudprovider::openstack::fake
