// API group installation: a server assembly describes each group it serves
// (its registration record and, per version, the storage of each resource
// path); installing it adds one web service per version with storage, and
// the discovery documents: the version list under a legacy prefix ("/api"),
// or the group's entry in "/apis" and its own document at "/apis/<group>".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "server/endpoints/installer.h"
#include "server/registry/rest/rest.h"

namespace unicorv::server::server {

struct APIGroupInfo {
  machinery::machinery::registered::GroupMeta GroupMeta;
  // Version name ("v1") to resource path ("pods", "pods/status") to storage.
  std::map<std::string, std::map<std::string, std::shared_ptr<registry::rest::Storage>>> VersionedResourcesStorageMap;
  std::optional<machinery::runtime::GroupVersion> OptionsExternalVersion;
  std::optional<machinery::runtime::GroupVersion> MetaGroupVersion;
  const machinery::runtime::Scheme* Scheme = nullptr;  // must outlive the routes
  std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> NegotiatedSerializer;
  const machinery::runtime::ParameterCodec* ParameterCodec = nullptr;
  std::map<std::string, machinery::runtime::GroupVersionKind> SubresourceGroupVersionKind;
  // The texts of the group's own option records (a storage's get or connect
  // options); the metadata group's option records are documented whatever
  // this says.
  endpoints::OptionDocsFunc OptionDocs;

  // The record field by field, for messages.
  std::string String() const;
};

// The group's record copied from the manager (an unregistered group ends the
// process), an empty storage table, options in the group-less "v1".
APIGroupInfo NewDefaultAPIGroupInfo(const std::string& group,
                                    const machinery::machinery::registered::APIRegistrationManager& registry,
                                    const machinery::runtime::Scheme* scheme,
                                    const machinery::runtime::ParameterCodec* codec,
                                    std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> codecs);

}  // namespace unicorv::server::server
