// The group kinds' strategy shapes (server/registry/groupkind/strategy.h)
// typed from the core scheme.
#pragma once

#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/groupkind/strategy.h"

namespace unicorv::pkg::registry::groupkind {

namespace shapes = ::unicorv::server::registry::groupkind;
namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace rest = ::unicorv::server::registry::rest;
using rest::Context;
using rest::FieldErrorList;
using shapes::Both;
using shapes::PlainRules;
using shapes::Rules;

// Fixes the second parameter of the shape to corestore::Strategy<T>, so a kind names its object
// type alone. As an alias it adds no type of its own: it is interchangeable with the shape written
// out in full.
template <class T>
using MainStrategy = shapes::MainStrategy<T, corestore::Strategy<T>>;
template <class T>
using StatusStrategy = shapes::StatusStrategy<T, corestore::Strategy<T>>;
// The shape network policies use, whose store is built without a status strategy.
template <class T>
using PlainStrategy = shapes::PlainStrategy<T, corestore::Strategy<T>>;

}  // namespace unicorv::pkg::registry::groupkind
