/*
 * Keeps a local allocator in step with one stored range record, so that several processes can
 * allocate from the same range. A change takes the turn, is tried on the local copy, and goes on
 * to TryUpdate only if the copy accepts it. There the copy's whole set is written by a conditional
 * update, after a reload and a second run of the change when the record's version differs from
 * last_. The turn is handed on before the caller is answered. The waiting forms, ForEach, Has and
 * Free go through the same turns.
 */
#include "pkg/registry/core/service/allocator/storage/storage.h"

#include <fmt/format.h>

#include "base/waiting_executor.h"
#include "server/registry/generic/errors.h"
#include "server/registry/generic/storage_decorator.h"

namespace unicorv::pkg::registry::core::service::allocator::storage {

namespace runtime = ::unicorv::machinery::runtime;
namespace generic = ::unicorv::server::registry::generic;
using pkg::api::RangeAllocation;

namespace {

// Tells a refusal found in the record from a real failure; AllocateAsync turns the first into a
// plain false. An error without a status is never a refusal.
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
  // The function may be empty, as it is by default, and calling an empty std::function throws.
  if (destroy_) destroy_();
}

void Hoard::Take(std::shared_ptr<base::Executor> then, std::function<void()> go) {
  {
    base::MutexLock l(mu_);
    if (busy_) {
      waiting_.push_back({std::move(then), std::move(go)});
      return;
    }
    busy_ = true;
  }
  // Runs with mu_ released, because go reaches Hand and TryUpdate, which lock mu_ themselves.
  go();
}

void Hoard::Hand() {
  Turn next;
  {
    base::MutexLock l(mu_);
    if (waiting_.empty()) {
      busy_ = false;
      return;
    }
    // busy_ stays true while the turn passes to the front of the queue, so a Take arriving before
    // the posted work runs queues behind it.
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  next.then->Post(std::move(next.go));
}

// The function f must not ask for a turn on the same allocator: busy_ stays set until f returns,
// so it would wait for itself.
template <typename R, typename F>
R Hoard::InTurn(F&& f) {
  return base::RunWaiting<R>([&](auto here, auto done) {
    Take(here, [&, done] {
      R r = f();
      Hand();
      done(std::move(r));
    });
  });
}

// Expects the change to have been made on the local copy already, with `before` taken ahead of it.
// The update function may run more than once, so what a run learns is kept in the shared Try,
// which the completion callback reads to undo a failure.
void Hoard::TryUpdate(Snapshot before, std::function<Error()> change, std::shared_ptr<base::Executor> then,
                      std::function<void(Error)> done) {
  // The last record this try loaded into the local copy.
  struct Seen {
    std::string range, data, version;
  };
  struct Try {
    std::optional<Seen> seen;
    std::string last_before;
  };
  auto t = std::make_shared<Try>();
  {
    base::MutexLock l(mu_);
    t->last_before = last_;
  }
  auto fn = [this, t, change = std::move(change)](runtime::ObjectPtr current) -> std::pair<runtime::ObjectPtr, Error> {
    RangeAllocation* rec = current->As<RangeAllocation>();
    if (rec == nullptr) return {nullptr, base::Internal("unexpected object: " + current->TypeName())};
    const std::string& rv = rec->ObjectMeta.ResourceVersion;
    // An empty version means the record does not exist yet, since the update starts from an empty
    // object in that case. A change refuses here and never creates the record; CreateOrUpdate does
    // that.
    if (rv.empty()) {
      return {nullptr, base::Unavailable(fmt::format("cannot allocate resources of type {} at this time",
                                                     resource_.String()))};
    }
    base::MutexLock l(mu_);
    // With an equal version the copy already holds the change and is written as it stands; running
    // the change again would find its own offset taken. With another version the reload wipes the
    // change out, so it has to be made again on the record's set.
    if (rv != last_) {
      if (Error err = alloc_->Restore(rec->Range, rec->Data.data)) return {nullptr, err};
      // Set after the reload succeeds and before the change runs: a range mismatch leaves the
      // earlier state to go back to, while a refused change goes back to the record just loaded.
      t->seen = Seen{rec->Range, rec->Data.data, rv};
      if (Error err = change()) return {nullptr, err};
    }
    // This is the version read, not the one the write will produce. Once the write moves the
    // record on, the next change sees a different version and reloads.
    last_ = rv;
    auto [spec, data] = alloc_->Snapshot();
    rec->Range = spec;
    rec->Data = pkg::api::Bytes(data);
    return {current, {}};
  };
  storage_->GuaranteedUpdateAsync(
      NoRequest(), base_key_, runtime::MakeObject(RangeAllocation{}), true, std::nullopt,
      server::storage::SimpleUpdate(std::move(fn)), nullptr, std::move(then),
      [this, t, before = std::move(before), done = std::move(done)](Error err) {
        if (err) {
          // The store does not have this change, so neither may the local
          // copy: it goes back to the record as last read, or to its state
          // before the change.
          base::MutexLock l(mu_);
          // If last_ was 5 and the record was reloaded at 7 before the write failed, the copy
          // returns to the content of 7 and last_ becomes 7. Without a reload both return to their
          // values from before the change. Content and version must move together, or a later
          // change would skip a reload it needs.
          if (t->seen && !alloc_->Restore(t->seen->range, t->seen->data)) {
            last_ = t->seen->version;
          } else {
            (void)alloc_->Restore(before.first, before.second);
            last_ = t->last_before;
          }
          err = generic::InterpretUpdateError(err, resource_, "");
        }
        done(err);
      });
}

void Hoard::AllocateAsync(int64_t offset, std::shared_ptr<base::Executor> then, std::function<void(Allocated)> done) {
  Take(then, [self = shared_from_this(), offset, then, done = std::move(done)]() mutable {
    // Taken before the local Allocate, so that going back to it drops the offset.
    const auto before = self->alloc_->Snapshot();
    auto [ok, err] = self->alloc_->Allocate(offset);
    // An offset the copy already holds, or a local error, ends the turn here without a write.
    if (!ok || err) {
      self->Hand();
      return done({ok, err});
    }
    self->TryUpdate(
        before,
        [a = self->alloc_, offset]() -> Error {
          auto [taken, e] = a->Allocate(offset);
          if (e) return e;
          // The local copy thought the offset free but the reloaded record holds it. An error is
          // the way to stop the update; the callback below turns it back into false.
          if (!taken) return base::Status(kErrUnableToAllocate);
          return {};
        },
        then,
        [self, done = std::move(done)](Error err) {
          self->Hand();
          if (!err) return done({true, {}});
          if (IsUnableToAllocate(err)) return done({false, {}});
          done({false, err});
        });
  });
}

void Hoard::AllocateNextAsync(std::shared_ptr<base::Executor> then, std::function<void(Picked)> done) {
  Take(then, [self = shared_from_this(), then, done = std::move(done)]() mutable {
    const auto before = self->alloc_->Snapshot();
    Picked picked = self->alloc_->AllocateNext();
    if (!std::get<1>(picked) || std::get<2>(picked)) {
      self->Hand();
      return done(std::move(picked));
    }
    // Shared between the change, which may move to another offset, and the callback, which reports
    // the final one.
    auto offset = std::make_shared<int64_t>(std::get<0>(picked));
    self->TryUpdate(
        before,
        [a = self->alloc_, offset]() -> Error {
          // Keeps the first pick if the record has it free, else picks again from the reloaded
          // set. With max 3 and a record holding 0 and 2, a first pick of 0 is refused and the
          // next pick gives 1.
          auto [taken, e] = a->Allocate(*offset);
          if (e) return e;
          if (taken) return {};
          auto [next, ok, ne] = a->AllocateNext();
          if (ne) return ne;
          if (!ok) return base::Status(kErrUnableToAllocate);
          *offset = next;
          return {};
        },
        then,
        [self, offset, done = std::move(done)](Error err) {
          self->Hand();
          // The found flag is true even when the write failed, so the error has to be looked at
          // first.
          done({*offset, true, err});
        });
  });
}

void Hoard::ReleaseAsync(int64_t offset, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
  Take(then, [self = shared_from_this(), offset, then, done = std::move(done)]() mutable {
    const auto before = self->alloc_->Snapshot();
    if (Error err = self->alloc_->Release(offset)) {
      self->Hand();
      return done(err);
    }
    // After a reload the offset is released again, since the record's set may still hold it.
    self->TryUpdate(
        before, [a = self->alloc_, offset] { return a->Release(offset); }, then,
        [self, done = std::move(done)](Error err) {
          self->Hand();
          done(err);
        });
  });
}

Allocated Hoard::Allocate(int64_t offset) {
  return base::RunWaiting<Allocated>([&](auto here, auto done) { AllocateAsync(offset, here, done); });
}

Picked Hoard::AllocateNext() {
  return base::RunWaiting<Picked>([&](auto here, auto done) { AllocateNextAsync(here, done); });
}

Error Hoard::Release(int64_t offset) {
  return base::RunWaiting<Error>([&](auto here, auto done) { ReleaseAsync(offset, here, done); });
}

// Reads take their turn too: the local copy holds a change on its way to
// the store only while that change has the turn.
void Hoard::ForEach(const std::function<void(int64_t)>& fn) {
  (void)InTurn<bool>([&] {
    alloc_->ForEach(fn);
    return true;
  });
}

bool Hoard::Has(int64_t offset) {
  return InTurn<bool>([&] { return alloc_->Has(offset); });
}

int64_t Hoard::Free() {
  return InTurn<int64_t>([&] { return alloc_->Free(); });
}

// Reads the store directly, without a turn and without touching the local copy. A record that does
// not exist comes back empty, with an empty version and no error.
std::pair<RangeAllocation, Error> Hoard::Get() {
  auto out = runtime::MakeObject(RangeAllocation{});
  if (Error err = storage_->Get(NoRequest(), base_key_, "", out, true)) {
    return {{}, generic::InterpretGetError(err, resource_, "")};
  }
  return {*out->As<RangeAllocation>(), {}};
}

// Writes when the caller's version equals the stored one, or when no record exists yet. A stored
// record with a different version, or a caller without one, gives a conflict.
Error Hoard::CreateOrUpdate(const RangeAllocation& record) {
  // In its turn, waiting for the store on this thread (the repair loop's).
  return InTurn<Error>([&]() -> Error {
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
    // The conflicts made above are API errors already and pass unchanged; other errors are
    // translated.
    if (apierrors::AsStatusError(err) != nullptr) return err;
    return generic::InterpretUpdateError(err, resource_, "");
  }
  if (Error rerr = alloc_->Restore(record.Range, record.Data.data)) return rerr;
  base::MutexLock l(mu_);
  // Holds the version the caller based the record on, empty for a first write. The stored record
  // then carries a newer one, so the next change reloads.
  last_ = version;
  return {};
  });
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
