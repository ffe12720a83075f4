// The discovery client: which groups, versions and resources a server
// serves, the version it prefers of each group, its build version and its
// API documents. Every call asks the server again; nothing is cached.
//
// Thread safety: a DiscoveryClient is immutable and may be shared by any
// number of threads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "client/rest/client.h"
#include "client/rest/config.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/value.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/errors/errors.h"
#include "machinery/version/version.h"

namespace unicorv::client::discovery {

namespace metav1 = machinery::apis::meta::v1;
using Error = machinery::util::errors::Error;
using machinery::runtime::schema::GroupVersion;

template <typename T>
using Answer = std::pair<T, Error>;
using ResourceLists = std::vector<metav1::APIResourceList>;

struct GroupVersionLess {
  bool operator()(const GroupVersion& a, const GroupVersion& b) const {
    return std::tie(a.Group, a.Version) < std::tie(b.Group, b.Version);
  }
};

// A discovery that reached the server but could not read some group
// versions; the lists that could be read come beside it.
class ErrGroupDiscoveryFailed final : public machinery::util::errors::ErrorValue {
 public:
  explicit ErrGroupDiscoveryFailed(std::map<GroupVersion, Error, GroupVersionLess> groups)
      : Groups(std::move(groups)) {}
  // "unable to retrieve the complete list of server APIs: " and one
  // "group/version: error" per failure, sorted, joined with ", ".
  std::string Text() const override;
  std::map<GroupVersion, Error, GroupVersionLess> Groups;
};

// The failure record inside err, or null.
const ErrGroupDiscoveryFailed* AsGroupDiscoveryFailed(const Error& err);

// Swagger 1.2 API declarations and OpenAPI 2.0 documents are held as their
// JSON documents.
using SwaggerDocument = machinery::reflect::Value;

class DiscoveryInterface {
 public:
  virtual ~DiscoveryInterface() = default;
  virtual Answer<SwaggerDocument> OpenAPISchema() const = 0;
  virtual std::shared_ptr<rest::RESTClient> RESTClient() const = 0;
  virtual Answer<metav1::APIGroupList> ServerGroups() const = 0;
  virtual Answer<ResourceLists> ServerPreferredNamespacedResources() const = 0;
  virtual Answer<ResourceLists> ServerPreferredResources() const = 0;
  virtual Answer<ResourceLists> ServerResources() const = 0;
  virtual Answer<metav1::APIResourceList> ServerResourcesForGroupVersion(const std::string& group_version) const = 0;
  virtual Answer<machinery::version::Info> ServerVersion() const = 0;
  virtual Answer<SwaggerDocument> SwaggerSchema(const GroupVersion& version) const = 0;
};

class DiscoveryClient final : public DiscoveryInterface {
 public:
  DiscoveryClient(std::shared_ptr<rest::RESTClient> rest_client, std::string legacy_prefix)
      : restClient_(std::move(rest_client)), LegacyPrefix(std::move(legacy_prefix)) {}

  Answer<SwaggerDocument> OpenAPISchema() const override;
  std::shared_ptr<rest::RESTClient> RESTClient() const override { return restClient_; }
  // The named groups, then the legacy group (empty name) when the legacy
  // prefix lists versions. NotFound and Forbidden on either path count as
  // nothing served there.
  Answer<metav1::APIGroupList> ServerGroups() const override;
  Answer<ResourceLists> ServerPreferredNamespacedResources() const override;
  // Each resource once per group: in the group's preferred version when that
  // serves it, else in the first version that does. Subresources are left out.
  Answer<ResourceLists> ServerPreferredResources() const override;
  // One list per group version that could be read; a second full attempt
  // when some could not.
  Answer<ResourceLists> ServerResources() const override;
  Answer<metav1::APIResourceList> ServerResourcesForGroupVersion(const std::string& group_version) const override;
  Answer<machinery::version::Info> ServerVersion() const override;
  Answer<SwaggerDocument> SwaggerSchema(const GroupVersion& version) const override;

 private:
  Answer<ResourceLists> serverResources() const;
  Answer<ResourceLists> serverPreferredResources() const;

  std::shared_ptr<rest::RESTClient> restClient_;

 public:
  const std::string LegacyPrefix;
};

// Works on a copy of config: unversioned, every path absolute, answers in
// any format the discovery kinds are read from, nothing encoded.
base::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientForConfig(const rest::Config& config);
// Ends the process when the client cannot be made.
std::shared_ptr<DiscoveryClient> NewDiscoveryClientForConfigOrDie(const rest::Config& config);

}  // namespace unicorv::client::discovery
