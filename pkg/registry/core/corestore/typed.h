// What the typed registries of the core resources answer: the object of the
// kind (none with an error) and the store's error, unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/status.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::corestore {

namespace rest = ::unicorv::server::registry::rest;

template <class T>
struct Typed {
  std::optional<T> object;  // empty exactly when err is set
  rest::Error err;
};

// The store's answer as a T: its error as it came, or an internal error when
// the store answered something else.
template <class T>
Typed<T> AsTyped(const rest::ObjectPtr& obj, rest::Error err, const char* kind) {
  if (err) return {std::nullopt, std::move(err)};
  const T* t = obj ? obj->As<T>() : nullptr;
  if (!t) {
    return {std::nullopt,
            rest::Error(base::Internal(std::string("the store answered ") + (obj ? obj->TypeName() : "nothing") +
                                       " where a " + kind + " was expected"))};
  }
  return {*t, {}};
}

}  // namespace unicorv::pkg::registry::core::corestore
