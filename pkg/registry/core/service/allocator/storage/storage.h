// The store-backed allocator: a local bitmap kept in step with one range
// record in the store. Every change is made locally and then written with a
// conditional update of the record; a write that fails leaves neither the
// local copy nor the known version changed, so a change the store never got
// is never served from memory.
#pragma once

#include <memory>
#include <string>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "pkg/registry/core/rangeallocation/registry.h"
#include "pkg/registry/core/service/allocator/interfaces.h"
#include "server/registry/generic/options.h"
#include "server/storage/interfaces.h"

namespace unicorv::pkg::registry::core::service::allocator::storage {

namespace apierrors = ::unicorv::machinery::api::errors;

// The change found no room in the record.
inline constexpr base::ErrorKind kErrUnableToAllocate{base::Code::kInternal, "unable to allocate"};

class Hoard final : public Interface, public rangeallocation::RangeRegistry {
 public:
  Hoard(std::shared_ptr<Snapshottable> alloc, std::string base_key, apierrors::QualifiedResource resource,
        std::shared_ptr<server::storage::Interface> storage, server::registry::generic::DestroyFunc destroy = {});
  ~Hoard() override;

  std::pair<bool, Error> Allocate(int64_t offset) override;
  std::tuple<int64_t, bool, Error> AllocateNext() override;
  Error Release(int64_t offset) override;
  void ForEach(const std::function<void(int64_t)>& fn) override;
  bool Has(int64_t offset) override;
  int64_t Free() override;

  std::pair<pkg::api::RangeAllocation, Error> Get() override;
  Error CreateOrUpdate(const pkg::api::RangeAllocation& record) override;

 private:
  // Runs `change` on the local copy inside a conditional update of the
  // record, reloading the copy first when the record moved on. On failure
  // the copy goes back to the record as last read (or to `before`, its
  // state when the operation began), without the change.
  Error TryUpdate(const std::pair<std::string, std::string>& before, const std::function<Error()>& change)
      REQUIRES(mu_);

  base::Mutex mu_;
  const std::shared_ptr<Snapshottable> alloc_;  // its own lock comes after mu_
  std::string last_ GUARDED_BY(mu_);
  const std::string base_key_;
  const apierrors::QualifiedResource resource_;
  const std::shared_ptr<server::storage::Interface> storage_;
  const server::registry::generic::DestroyFunc destroy_;
};

// The store-backed allocator over the raw storage of `config`.
base::Result<std::shared_ptr<Hoard>> NewHoard(std::shared_ptr<Snapshottable> alloc, std::string base_key,
                                              apierrors::QualifiedResource resource,
                                              const server::storage::storagebackend::Config& config);

}  // namespace unicorv::pkg::registry::core::service::allocator::storage
