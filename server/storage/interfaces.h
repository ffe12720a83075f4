// The storage contract: the one interface through which the API server reads,
// writes and watches API objects, whatever backs it (the version-3 store, the
// version-2 helper, or the watch cache in front of either).
//
// Keys are slash-separated paths relative to the storage's own prefix. A
// resource version is an unsigned 64-bit number, carried in metadata as its
// decimal text ("" for 0, "no version"). Every operation takes the request
// context first; its cancellation or deadline ends the operation with the
// context's (or the store client's) error.
//
// Output objects are ObjectPtrs to an object of the resource's kind (lists:
// of a list kind whose Items member holds the resource's records); the
// storage fills their records in place.
//
// Thread safety: implementations are shared by every request thread and
// guard their own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/executor.h"
#include "base/status.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/object.h"
#include "machinery/watch/watch.h"
#include "server/endpoints/request/context.h"
#include "server/storage/errors.h"
#include "server/storage/selection_predicate.h"

namespace unicorv::server::storage {

using Context = ::unicorv::server::endpoints::request::Context;
using runtime::ObjectPtr;
using WatchPtr = std::shared_ptr<machinery::watch::Interface>;

// Reads and writes the resource version of objects and lists.
class Versioner {
 public:
  virtual ~Versioner() = default;
  // The object's resource version (0 when empty).
  virtual base::Result<uint64_t> ObjectResourceVersion(runtime::Object& obj) const = 0;
  // Writes the version into a list's metadata (0 clears it).
  virtual base::Status UpdateList(runtime::Object& list, uint64_t rv) const = 0;
  // Writes the version into an object's metadata (0 clears it).
  virtual base::Status UpdateObject(runtime::Object& obj, uint64_t rv) const = 0;
};

// Conditions a delete or update checks against the stored object.
struct Preconditions {
  // When set, the stored object's UID must equal it.
  std::optional<std::string> UID;
  friend bool operator==(const Preconditions&, const Preconditions&) = default;
};
UNICORV_DECLARE_RECORD(Preconditions);

// "&{UID:<uid>}" or "&{UID:<nil>}", as messages print preconditions.
std::string PreconditionsString(const Preconditions& p);

// What an update function is told of the current object.
struct ResponseMeta {
  int64_t TTL = 0;  // seconds left where the backend knows it, else 0
  uint64_t ResourceVersion = 0;
};

struct UpdateResult {
  ObjectPtr Object;
  std::optional<uint64_t> TTL;  // none: the backend's default
  Error Err;
};
// Turns the current object into the new one. It may run several times for
// one update (once per conflict), each time on the fresh state it is handed,
// which it may change in place.
using UpdateFunc = std::function<UpdateResult(ObjectPtr current, const ResponseMeta& meta)>;
// An update function that ignores the metadata and returns no TTL.
UpdateFunc SimpleUpdate(std::function<std::pair<ObjectPtr, Error>(ObjectPtr current)> fn);

class Interface {
 public:
  virtual ~Interface() = default;

  virtual const storage::Versioner& Versioner() const = 0;

  // Stores `obj` under `key` only if the key does not exist (else code 2);
  // `obj` must carry no resource version. ttl 0: no expiry. `out` (may be
  // null) receives the stored object with its new version.
  virtual Error Create(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
                       uint64_t ttl) = 0;
  // Create without waiting for the store: `done` runs once with what Create
  // returns (`out` filled), posted to `then` once the store answered, or on
  // this thread before the call returns where there was nothing to wait
  // for. The default is Create on this thread.
  virtual void CreateAsync(const Context& ctx, const std::string& key, const ObjectPtr& obj, const ObjectPtr& out,
                           uint64_t ttl, std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
    (void)then;
    done(Create(ctx, key, obj, out, ttl));
  }

  // Deletes the key (missing: code 1); `out` receives the last stored state.
  // `preconditions` (may be null) are tested against the stored object just
  // before the delete.
  virtual Error Delete(const Context& ctx, const std::string& key, const ObjectPtr& out,
                       const Preconditions* preconditions) = 0;
  // Delete without waiting for the store, as GuaranteedUpdateAsync is to
  // GuaranteedUpdate. The default is Delete on this thread.
  virtual void DeleteAsync(const Context& ctx, const std::string& key, const ObjectPtr& out,
                           std::optional<Preconditions> preconditions, std::shared_ptr<base::Executor> then,
                           std::function<void(Error)> done) {
    (void)then;
    done(Delete(ctx, key, out, preconditions ? &*preconditions : nullptr));
  }

  // Reads the key into `out`. A missing key: with ignore_not_found `out` is
  // reset to the empty record and no error, else code 1.
  virtual Error Get(const Context& ctx, const std::string& key, const std::string& resource_version,
                    const ObjectPtr& out, bool ignore_not_found) = 0;

  // Get without waiting for the store, as GuaranteedUpdateAsync is to
  // GuaranteedUpdate. The default is Get on this thread.
  virtual void GetAsync(const Context& ctx, const std::string& key, const std::string& resource_version,
                        const ObjectPtr& out, bool ignore_not_found, std::shared_ptr<base::Executor> then,
                        std::function<void(Error)> done) {
    (void)then;
    done(Get(ctx, key, resource_version, out, ignore_not_found));
  }

  // Appends the key's object to `list` when it exists and passes `pred`.
  virtual Error GetToList(const Context& ctx, const std::string& key, const std::string& resource_version,
                          const SelectionPredicate& pred, const ObjectPtr& list) = 0;
  // GetToList without waiting for the store, as GuaranteedUpdateAsync is to
  // GuaranteedUpdate. The default is GetToList on this thread.
  virtual void GetToListAsync(const Context& ctx, const std::string& key, const std::string& resource_version,
                              const SelectionPredicate& pred, const ObjectPtr& list,
                              std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
    (void)then;
    done(GetToList(ctx, key, resource_version, pred, list));
  }

  // Appends every object under `key` that passes `pred`; the list's version
  // is the version of the read.
  virtual Error List(const Context& ctx, const std::string& key, const std::string& resource_version,
                     const SelectionPredicate& pred, const ObjectPtr& list) = 0;
  // List without waiting for the store, as GuaranteedUpdateAsync is to
  // GuaranteedUpdate. The default is List on this thread.
  virtual void ListAsync(const Context& ctx, const std::string& key, const std::string& resource_version,
                         const SelectionPredicate& pred, const ObjectPtr& list, std::shared_ptr<base::Executor> then,
                         std::function<void(Error)> done) {
    (void)then;
    done(List(ctx, key, resource_version, pred, list));
  }

  // Read-modify-write that retries on conflicts: the current state (the
  // suggestion when one is given, else read), the preconditions, the update
  // function, then a compare-and-swap on the state's version. A new value
  // that encodes like the stored one writes nothing. `out` receives the
  // stored object with its version.
  virtual Error GuaranteedUpdate(const Context& ctx, const std::string& key, const ObjectPtr& out,
                                 bool ignore_not_found, const Preconditions* preconditions,
                                 const UpdateFunc& try_update, const ObjectPtr& suggestion) = 0;
  // GuaranteedUpdate without waiting for the store: `done` runs once with
  // what GuaranteedUpdate returns (`out` filled). Each run of `try_update`
  // and `done` are posted to `then` once the store answered, or run on this
  // thread before the call returns where there was nothing to wait for.
  // The default is GuaranteedUpdate on this thread.
  virtual void GuaranteedUpdateAsync(const Context& ctx, const std::string& key, const ObjectPtr& out,
                                     bool ignore_not_found, std::optional<Preconditions> preconditions,
                                     UpdateFunc try_update, const ObjectPtr& suggestion,
                                     std::shared_ptr<base::Executor> then, std::function<void(Error)> done) {
    (void)then;
    done(GuaranteedUpdate(ctx, key, out, ignore_not_found, preconditions ? &*preconditions : nullptr, try_update,
                          suggestion));
  }

  // Watches one key (Watch) or every key under it (WatchList). Version 0 ("",
  // "0"): the present state as ADDED, then every change; N: every change
  // after N. A version the backend can no longer serve ends the stream with
  // one ERROR event of code 410. A malformed version: InvalidError.
  virtual std::pair<WatchPtr, Error> Watch(const Context& ctx, const std::string& key,
                                           const std::string& resource_version, const SelectionPredicate& pred) = 0;
  virtual std::pair<WatchPtr, Error> WatchList(const Context& ctx, const std::string& key,
                                               const std::string& resource_version,
                                               const SelectionPredicate& pred) = 0;
};

// The precondition test every backend runs before a delete or an update:
// none passes; an object without metadata gives an InternalError; a UID that
// differs gives code 4 for `key`.
Error CheckPreconditions(const std::string& key, const Preconditions* preconditions, runtime::Object& obj);

}  // namespace unicorv::server::storage
