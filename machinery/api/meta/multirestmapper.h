// MultiRESTMapper asks a list of mappers and merges their answers, so that one
// mapper answers for every group; PriorityRESTMapper lays an order of
// preference over another mapper, so that a request several groups or
// versions answer still resolves to one result.
//
// Thread safety: plain values, not changed after construction; usable from any
// number of threads as far as their members are.
#pragma once

#include <memory>
#include <vector>

#include "machinery/api/meta/restmapper.h"

namespace unicorv::machinery::api::meta {

class MultiRESTMapper : public RESTMapper {
 public:
  MultiRESTMapper() = default;
  explicit MultiRESTMapper(std::vector<std::shared_ptr<const RESTMapper>> members) : members_(std::move(members)) {}

  MapResult<schema::GroupVersionKind> KindFor(const schema::GroupVersionResource& resource) const override;
  MapResult<std::vector<schema::GroupVersionKind>> KindsFor(
      const schema::GroupVersionResource& resource) const override;
  MapResult<RESTMapping> RESTMappingFor(const schema::GroupKind& gk,
                                        const std::vector<std::string>& versions = {}) const override;
  MapResult<std::vector<RESTMapping>> RESTMappings(const schema::GroupKind& gk,
                                                   const std::vector<std::string>& versions = {}) const override;
  MapResult<schema::GroupVersionResource> ResourceFor(const schema::GroupVersionResource& input) const override;
  MapResult<std::string> ResourceSingularizer(const std::string& resource) const override;
  MapResult<std::vector<schema::GroupVersionResource>> ResourcesFor(
      const schema::GroupVersionResource& input) const override;
  std::string String() const override;

  const std::vector<std::shared_ptr<const RESTMapper>>& members() const { return members_; }

 private:
  std::vector<std::shared_ptr<const RESTMapper>> members_;
};

// Pattern fields equal to "*" match anything; any other field, the empty one
// included, matches only an equal value.
class PriorityRESTMapper : public RESTMapper {
 public:
  PriorityRESTMapper(std::shared_ptr<const RESTMapper> delegate,
                     std::vector<schema::GroupVersionResource> resource_priority,
                     std::vector<schema::GroupVersionKind> kind_priority)
      : Delegate(std::move(delegate)),
        ResourcePriority(std::move(resource_priority)),
        KindPriority(std::move(kind_priority)) {}

  MapResult<schema::GroupVersionKind> KindFor(const schema::GroupVersionResource& resource) const override;
  MapResult<std::vector<schema::GroupVersionKind>> KindsFor(
      const schema::GroupVersionResource& resource) const override;
  MapResult<RESTMapping> RESTMappingFor(const schema::GroupKind& gk,
                                        const std::vector<std::string>& versions = {}) const override;
  MapResult<std::vector<RESTMapping>> RESTMappings(const schema::GroupKind& gk,
                                                   const std::vector<std::string>& versions = {}) const override;
  MapResult<schema::GroupVersionResource> ResourceFor(const schema::GroupVersionResource& input) const override;
  MapResult<std::string> ResourceSingularizer(const std::string& resource) const override;
  MapResult<std::vector<schema::GroupVersionResource>> ResourcesFor(
      const schema::GroupVersionResource& input) const override;
  std::string String() const override;

  std::shared_ptr<const RESTMapper> Delegate;
  std::vector<schema::GroupVersionResource> ResourcePriority;
  std::vector<schema::GroupVersionKind> KindPriority;
};

inline constexpr char kAnyGroup[] = "*";
inline constexpr char kAnyVersion[] = "*";
inline constexpr char kAnyResource[] = "*";
inline constexpr char kAnyKind[] = "*";

}  // namespace unicorv::machinery::api::meta
