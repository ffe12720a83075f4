/*
 * Chooses the group version in which a resource is stored and the one it has in memory. The
 * setters record defaults for a group and overrides for single resources; both lookups first ask
 * the registry for the group, then prefer the override, next the group's default, and last a
 * fallback for groups without an entry.
 */
#include "server/server/storage/resource_encoding_config.h"

#include "machinery/runtime/interfaces.h"

namespace unicorv::server::server::storage {

namespace {
// The two versions are used only when the group is new. A first SetResourceEncoding therefore also
// fixes the group's defaults, which its other resources then get; later calls leave them as they
// are.
GroupResourceEncodingConfig& EntryFor(std::map<std::string, GroupResourceEncodingConfig>& groups,
                                      const std::string& group, const schema::GroupVersion& external,
                                      const schema::GroupVersion& internal) {
  auto it = groups.find(group);
  if (it == groups.end()) {
    it = groups.emplace(group, GroupResourceEncodingConfig{external, {}, internal, {}}).first;
  }
  return it->second;
}
}  // namespace

void DefaultResourceEncodingConfig::SetVersionEncoding(const std::string& group, const schema::GroupVersion& external,
                                                       const schema::GroupVersion& internal) {
  auto& e = EntryFor(groups_, group, external, internal);
  // Needed when the entry already existed, since EntryFor then ignores the versions passed.
  // Overrides of single resources stay in force.
  e.DefaultExternalEncoding = external;
  e.DefaultInternalEncoding = internal;
}

void DefaultResourceEncodingConfig::SetResourceEncoding(const schema::GroupResource& gr,
                                                        const schema::GroupVersion& external,
                                                        const schema::GroupVersion& internal) {
  auto& e = EntryFor(groups_, gr.Group, external, internal);
  e.ExternalResourceEncodings[gr.Resource] = external;
  e.InternalResourceEncodings[gr.Resource] = internal;
}

base::Result<schema::GroupVersion> DefaultResourceEncodingConfig::StorageEncodingFor(
    const schema::GroupResource& gr) const {
  // A group the registry does not know is an error, even if encodings were set for it.
  auto meta = registry_->Group(gr.Group);
  if (!meta.ok()) return meta.status();
  auto it = groups_.find(gr.Group);
  if (it == groups_.end()) return meta->GroupVersion;
  auto r = it->second.ExternalResourceEncodings.find(gr.Resource);
  if (r != it->second.ExternalResourceEncodings.end()) return r->second;
  return it->second.DefaultExternalEncoding;
}

base::Result<schema::GroupVersion> DefaultResourceEncodingConfig::InMemoryEncodingFor(
    const schema::GroupResource& gr) const {
  auto meta = registry_->Group(gr.Group);
  if (!meta.ok()) return meta.status();
  auto it = groups_.find(gr.Group);
  // Without an entry the in-memory form is the group's internal version, whereas
  // StorageEncodingFor falls back to the version the registry gives.
  if (it == groups_.end()) return schema::GroupVersion(gr.Group, machinery::runtime::kAPIVersionInternal);
  auto r = it->second.InternalResourceEncodings.find(gr.Resource);
  if (r != it->second.InternalResourceEncodings.end()) return r->second;
  return it->second.DefaultInternalEncoding;
}

}  // namespace unicorv::server::server::storage
