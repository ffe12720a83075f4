// The apps/v1beta1 scale client: the accessor exists, with no operations in
// this group version.
#pragma once

#include "client/corvane/typed/resource_client.h"

namespace unicorv::client::corvane::typed::apps::v1beta1 {

class ScaleInterface : public ResourceClientBase {
 public:
  using ResourceClientBase::ResourceClientBase;
};

#define APPS_V1BETA1_EXPANSION_ACCESSORS \
  ScaleInterface Scales(std::string ns) const { return Namespaced<ScaleInterface>("scales", std::move(ns)); }

}  // namespace unicorv::client::corvane::typed::apps::v1beta1
