// The resource encoding configuration: the group version each resource is
// stored in, and the one it is decoded into in memory, per group with
// per-resource exceptions. Filled on the starting thread, read-only
// afterwards.
#pragma once

#include <map>
#include <string>

#include "base/status.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::server::server::storage {

namespace schema = ::unicorv::machinery::runtime::schema;
namespace registered = ::unicorv::machinery::machinery::registered;

class ResourceEncodingConfig {
 public:
  virtual ~ResourceEncodingConfig() = default;
  virtual base::Result<schema::GroupVersion> InMemoryEncodingFor(const schema::GroupResource& gr) const = 0;
  virtual base::Result<schema::GroupVersion> StorageEncodingFor(const schema::GroupResource& gr) const = 0;
};

struct GroupResourceEncodingConfig {
  schema::GroupVersion DefaultExternalEncoding;
  std::map<std::string, schema::GroupVersion> ExternalResourceEncodings;
  schema::GroupVersion DefaultInternalEncoding;
  std::map<std::string, schema::GroupVersion> InternalResourceEncodings;
};

class DefaultResourceEncodingConfig final : public ResourceEncodingConfig {
 public:
  // `registry` must outlive the configuration.
  explicit DefaultResourceEncodingConfig(const registered::APIRegistrationManager* registry) : registry_(registry) {}

  void SetVersionEncoding(const std::string& group, const schema::GroupVersion& external,
                          const schema::GroupVersion& internal);
  void SetResourceEncoding(const schema::GroupResource& gr, const schema::GroupVersion& external,
                           const schema::GroupVersion& internal);

  // Without an entry for the group: its preferred version (storage) or its
  // internal version (memory); an unregistered group is the manager's error.
  base::Result<schema::GroupVersion> InMemoryEncodingFor(const schema::GroupResource& gr) const override;
  base::Result<schema::GroupVersion> StorageEncodingFor(const schema::GroupResource& gr) const override;

 private:
  std::map<std::string, GroupResourceEncodingConfig> groups_;
  const registered::APIRegistrationManager* registry_;
};

}  // namespace unicorv::server::server::storage
