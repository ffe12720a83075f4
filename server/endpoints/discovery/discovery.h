// The discovery documents: the group list at /apis, the legacy versions at
// /api, one group at /apis/{group} and the resources of one group version
// at its path. Written in the negotiated media type with their kind and no
// apiVersion; the group list and the legacy versions also tell each client
// the server address to use, chosen by the client's IP.
//
// Thread safety: the handlers are shared by every request; the group list
// may change while it is served.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "machinery/util/net/ip.h"
#include "server/endpoints/request/mapper.h"
#include "server/server/webservice/container.h"

namespace unicorv::server::endpoints::discovery {

namespace metav1 = machinery::apis::meta::v1;
namespace webservice = ::unicorv::server::server::webservice;
using machinery::runtime::serializer::NegotiatedSerializer;
using SerializerPtr = std::shared_ptr<const NegotiatedSerializer>;
using MapperPtr = std::shared_ptr<request::RequestContextMapper>;

class Addresses {
 public:
  virtual ~Addresses() = default;
  virtual std::vector<metav1::ServerAddressByClientCIDR> ServerAddressByClientCIDRs(
      const std::optional<machinery::util::net::IP>& client) const = 0;
};

struct CIDRRule {
  machinery::util::net::IPNet IPRange;
  std::string Address;
  // The rule's range and address when the range holds the client; nothing
  // otherwise, nor without a client IP.
  std::vector<metav1::ServerAddressByClientCIDR> ServerAddressByClientCIDRs(
      const std::optional<machinery::util::net::IP>& client) const;
};

// "0.0.0.0/0" with the default address, then each rule whose range holds
// the client.
struct DefaultAddresses final : Addresses {
  std::vector<CIDRRule> CIDRRules;
  std::string DefaultAddress;
  std::vector<metav1::ServerAddressByClientCIDR> ServerAddressByClientCIDRs(
      const std::optional<machinery::util::net::IP>& client) const override;
};

// The client's IP: X-Forwarded-For, else X-Real-Ip, else the peer.
std::optional<machinery::util::net::IP> ClientIP(const base::http::ServerRequest& req);

class APIResourceLister {
 public:
  virtual ~APIResourceLister() = default;
  virtual std::vector<metav1::APIResource> ListAPIResources() const = 0;
};

struct APIResourceListerFunc final : APIResourceLister {
  std::function<std::vector<metav1::APIResource>()> fn;
  std::vector<metav1::APIResource> ListAPIResources() const override { return fn(); }
};

// The negotiated serializer whose encoders write the kind without group or
// version.
SerializerPtr StripVersion(SerializerPtr s);

// /apis: the groups in the order they were first added.
class RootAPIsHandler {
 public:
  RootAPIsHandler(std::shared_ptr<const Addresses> addresses, SerializerPtr serializer, MapperPtr mapper);
  // Replaces a group of the same name in its place.
  void AddGroup(metav1::APIGroup group);
  void RemoveGroup(const std::string& name);
  void ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w) const;
  // A web service at /apis with the GET route.
  webservice::WebServicePtr WebService() const;

 private:
  std::shared_ptr<const Addresses> addresses_;
  SerializerPtr serializer_;
  MapperPtr mapper_;
  mutable base::SharedMutex mu_;
  std::map<std::string, metav1::APIGroup> groups_ GUARDED_BY(mu_);
  std::vector<std::string> names_ GUARDED_BY(mu_);
};

// /api: the legacy versions.
base::http::Handler LegacyRootAPIHandler(std::shared_ptr<const Addresses> addresses, SerializerPtr serializer,
                                         MapperPtr mapper, std::vector<std::string> versions);
// /apis/{group}.
base::http::Handler APIGroupHandler(SerializerPtr serializer, MapperPtr mapper, metav1::APIGroup group);
// A group version's resources, as the lister gives them on each request.
base::http::Handler APIVersionHandler(SerializerPtr serializer, MapperPtr mapper, machinery::runtime::GroupVersion gv,
                                      std::shared_ptr<const APIResourceLister> lister);

// A web service at `root` whose GET "/" (and the root itself) runs `h`,
// documented as answering a `writes` (APIGroupList, APIVersions, APIGroup).
webservice::WebServicePtr DiscoveryWebService(std::string root, std::string doc, std::string operation,
                                              const NegotiatedSerializer& s, base::http::Handler h,
                                              webservice::Model writes);
// The GET route of a version handler, onto the version's web service.
void AddToWebService(webservice::WebService& ws, const NegotiatedSerializer& s, base::http::Handler h);

}  // namespace unicorv::server::endpoints::discovery
