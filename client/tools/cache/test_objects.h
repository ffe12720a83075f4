// Pods for the cache's tests.
#pragma once

#include <string>

#include "client/tools/cache/item.h"
#include "pkg/api/v1/types.h"

namespace unicorv::client::tools::cache::testing {

inline ObjectRef MakePod(std::string ns, std::string name, std::string rv = "1") {
  pkg::api::v1::Pod p;
  p.ObjectMeta.Namespace = std::move(ns);
  p.ObjectMeta.Name = std::move(name);
  p.ObjectMeta.ResourceVersion = std::move(rv);
  return runtime::MakeObject(std::move(p));
}

inline std::string NameOf(const Item& i) {
  const auto* p = i.object() ? i.object()->As<pkg::api::v1::Pod>() : nullptr;
  return p ? p->ObjectMeta.Name : "";
}

}  // namespace unicorv::client::tools::cache::testing
