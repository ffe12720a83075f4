// The registry strategy shape (server/registry/corestore/strategy.h) typed
// from the core scheme: what every core strategy derives from.
#pragma once

#include "pkg/api/register.h"
#include "server/registry/corestore/strategy.h"

namespace unicorv::pkg::registry::core::corestore {

namespace rest = ::unicorv::server::registry::rest;
namespace runtime = ::unicorv::machinery::runtime;
using ::unicorv::server::registry::corestore::Cast;
using ::unicorv::server::registry::corestore::Join;
using rest::Context;
using rest::FieldErrorList;

template <class T>
class Strategy : public ::unicorv::server::registry::corestore::Strategy<T> {
 public:
  Strategy() : ::unicorv::server::registry::corestore::Strategy<T>(&pkg::api::Scheme()) {}
};

}  // namespace unicorv::pkg::registry::core::corestore
