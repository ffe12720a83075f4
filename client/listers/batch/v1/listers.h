// The batch/v1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/batch/v1/types.h"
#include "pkg/apis/batch/v1/register.h"

namespace unicorv::client::listers::batch::v1 {

namespace api = ::unicorv::pkg::apis::batch::v1;

class JobLister : public NamespacedLister<api::Job> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::Job> Jobs(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::batch::v1
