#include "pkg/registry/core/service/allocator/storage/storage.h"

#include <fmt/format.h>

#include "server/registry/generic/errors.h"
#include "server/registry/generic/storage_decorator.h"

namespace unicorv::pkg::registry::core::service::allocator::storage {

namespace runtime = ::unicorv::machinery::runtime;
namespace generic = ::unicorv::server::registry::generic;
using pkg::api::RangeAllocation;

namespace {

bool IsUnableToAllocate(const Error& err) { return err.status() && base::Is(*err.status(), kErrUnableToAllocate); }

server::storage::Context NoRequest() { return {}; }

}  // namespace

Hoard::Hoard(std::shared_ptr<Snapshottable> alloc, std::string base_key, apierrors::QualifiedResource resource,
             std::shared_ptr<server::storage::Interface> storage, generic::DestroyFunc destroy)
    : alloc_(std::move(alloc)),
      base_key_(std::move(base_key)),
      resource_(std::move(resource)),
      storage_(std::move(storage)),
      destroy_(std::move(destroy)) {}

Hoard::~Hoard() {
  if (destroy_) destroy_();
}

Error Hoard::TryUpdate(const std::pair<std::string, std::string>& before, const std::function<Error()>& change) {
  // The last record this try loaded into the local copy.
  struct Seen {
    std::string range, data, version;
  };
  std::optional<Seen> seen;
  // Runs inside GuaranteedUpdate, on this thread, while mu_ is held.
  auto fn = [&](runtime::ObjectPtr current) REQUIRES(mu_) -> std::pair<runtime::ObjectPtr, Error> {
    RangeAllocation* rec = current->As<RangeAllocation>();
    if (rec == nullptr) return {nullptr, base::Internal("unexpected object: " + current->TypeName())};
    const std::string& rv = rec->ObjectMeta.ResourceVersion;
    if (rv.empty()) {
      return {nullptr, base::Unavailable(fmt::format("cannot allocate resources of type {} at this time",
                                                     resource_.String()))};
    }
    if (rv != last_) {
      if (Error err = alloc_->Restore(rec->Range, rec->Data.data)) return {nullptr, err};
      seen = Seen{rec->Range, rec->Data.data, rv};
      if (Error err = change()) return {nullptr, err};
    }
    last_ = rv;
    auto [spec, data] = alloc_->Snapshot();
    rec->Range = spec;
    rec->Data = pkg::api::Bytes(data);
    return {current, {}};
  };
  const std::string last_before = last_;
  Error err = storage_->GuaranteedUpdate(NoRequest(), base_key_, runtime::MakeObject(RangeAllocation{}), true,
                                         nullptr, server::storage::SimpleUpdate(fn), nullptr);
  if (!err) return {};
  // The store does not have this change, so neither may the local copy: it
  // goes back to the record as last read, or to its state before the change.
  if (seen && !alloc_->Restore(seen->range, seen->data)) {
    last_ = seen->version;
  } else {
    (void)alloc_->Restore(before.first, before.second);
    last_ = last_before;
  }
  return generic::InterpretUpdateError(err, resource_, "");
}

std::pair<bool, Error> Hoard::Allocate(int64_t offset) {
  base::MutexLock l(mu_);
  const auto before = alloc_->Snapshot();
  auto [ok, err] = alloc_->Allocate(offset);
  if (!ok || err) return {ok, err};
  err = TryUpdate(before, [&]() -> Error {
    auto [taken, e] = alloc_->Allocate(offset);
    if (e) return e;
    if (!taken) return base::Status(kErrUnableToAllocate);
    return {};
  });
  if (!err) return {true, {}};
  if (IsUnableToAllocate(err)) return {false, {}};
  return {false, err};
}

std::tuple<int64_t, bool, Error> Hoard::AllocateNext() {
  base::MutexLock l(mu_);
  const auto before = alloc_->Snapshot();
  auto picked = alloc_->AllocateNext();
  int64_t offset = std::get<0>(picked);
  Error err = std::get<2>(picked);
  if (!std::get<1>(picked) || err) return picked;
  err = TryUpdate(before, [&]() -> Error {
    auto [taken, e] = alloc_->Allocate(offset);
    if (e) return e;
    if (taken) return {};
    auto [next, ok, ne] = alloc_->AllocateNext();
    if (ne) return ne;
    if (!ok) return base::Status(kErrUnableToAllocate);
    offset = next;
    return {};
  });
  return {offset, true, err};
}

Error Hoard::Release(int64_t offset) {
  base::MutexLock l(mu_);
  const auto before = alloc_->Snapshot();
  if (Error err = alloc_->Release(offset)) return err;
  return TryUpdate(before, [&]() { return alloc_->Release(offset); });
}

void Hoard::ForEach(const std::function<void(int64_t)>& fn) {
  base::MutexLock l(mu_);
  alloc_->ForEach(fn);
}

bool Hoard::Has(int64_t offset) {
  base::MutexLock l(mu_);
  return alloc_->Has(offset);
}

int64_t Hoard::Free() {
  base::MutexLock l(mu_);
  return alloc_->Free();
}

std::pair<RangeAllocation, Error> Hoard::Get() {
  auto out = runtime::MakeObject(RangeAllocation{});
  if (Error err = storage_->Get(NoRequest(), base_key_, "", out, true)) {
    return {{}, generic::InterpretGetError(err, resource_, "")};
  }
  return {*out->As<RangeAllocation>(), {}};
}

Error Hoard::CreateOrUpdate(const RangeAllocation& record) {
  base::MutexLock l(mu_);
  std::string version;
  auto fn = [&](runtime::ObjectPtr current) -> std::pair<runtime::ObjectPtr, Error> {
    const RangeAllocation* stored = current->As<RangeAllocation>();
    const std::string existing = stored ? stored->ObjectMeta.ResourceVersion : "";
    const std::string& mine = record.ObjectMeta.ResourceVersion;
    if (!mine.empty() && !existing.empty() && mine != existing) {
      return {nullptr, apierrors::ToError(apierrors::NewConflict(
                           resource_, "", base::FailedPrecondition("the provided resource version does not match")))};
    }
    if (mine.empty() && !existing.empty()) {
      return {nullptr, apierrors::ToError(apierrors::NewConflict(
                           resource_, "", base::FailedPrecondition("another caller has already initialized the resource")))};
    }
    version = mine;
    return {runtime::MakeObject(record), {}};
  };
  Error err = storage_->GuaranteedUpdate(NoRequest(), base_key_, runtime::MakeObject(RangeAllocation{}), true,
                                         nullptr, server::storage::SimpleUpdate(fn), nullptr);
  if (err) {
    if (apierrors::AsStatusError(err) != nullptr) return err;
    return generic::InterpretUpdateError(err, resource_, "");
  }
  if (Error rerr = alloc_->Restore(record.Range, record.Data.data)) return rerr;
  last_ = version;
  return {};
}

base::Result<std::shared_ptr<Hoard>> NewHoard(std::shared_ptr<Snapshottable> alloc, std::string base_key,
                                              apierrors::QualifiedResource resource,
                                              const server::storage::storagebackend::Config& config) {
  auto raw = generic::NewRawStorage(config);
  if (!raw.ok()) return raw.status();
  return std::make_shared<Hoard>(std::move(alloc), std::move(base_key), std::move(resource), raw->storage,
                                 raw->destroy);
}

}  // namespace unicorv::pkg::registry::core::service::allocator::storage
