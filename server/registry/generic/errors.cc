/*
 * Translates storage failures into API status errors through one shared routine, Interpret, to
 * which the list, get, create, update and delete functions each pass their own Mapping. Interpret
 * tries typed storage errors first, then internal errors, and leaves the rest to
 * InterpretClientError, where the watch function starts directly. An error that no step recognizes
 * is returned as it came.
 */
#include "server/registry/generic/errors.h"

#include "server/storage/errors.h"
#include "server/storage/util.h"

namespace unicorv::server::registry::generic {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace storage = ::unicorv::server::storage;

namespace {

// Which storage conditions an operation maps, and the word of its timeout.
struct Mapping {
  const char* operation;
  bool not_found;            // 404
  bool exists_is_created;    // key exists: AlreadyExists (create)
  // For an existing key this is read after exists_is_created, which wins if both are set.
  bool conflicts;            // exists, version conflict, invalid object: Conflict
};

// The storage errors that a client's request caused, whatever the operation:
// a malformed resource version (400) and an object too large to store (413).
Error InterpretClientError(const Error& err) {
  if (const auto* invalid = err.As<storage::InvalidError>()) {
    return apierrors::ToError(apierrors::NewBadRequest(invalid->Text()));
  }
  if (const base::Status* st = err.status()) {
    if (base::Is(*st, storage::kErrBadResourceVersion)) return apierrors::ToError(apierrors::NewBadRequest(st->message()));
    if (base::Is(*st, storage::kErrRequestTooLarge)) {
      return apierrors::ToError(apierrors::NewRequestEntityTooLarge(st->message()));
    }
  }
  return err;
}

Error Interpret(const Error& err, const QualifiedResource& resource, const std::string& name, const Mapping& m) {
  // An empty error stays empty, so a caller may pass a result on without testing it first.
  if (!err) return err;
  if (const auto* se = err.As<storage::StorageError>()) {
    switch (se->Code) {
      case storage::kCodeKeyNotFound:
        // Create leaves this flag off, so a missing key passes through it unchanged.
        if (m.not_found) return apierrors::ToError(apierrors::NewNotFound(resource, name));
        return err;
      case storage::kCodeKeyExists:
        if (m.exists_is_created) return apierrors::ToError(apierrors::NewAlreadyExists(resource, name));
        if (m.conflicts) return apierrors::ToError(apierrors::NewConflict(resource, name, err));
        return err;
      case storage::kCodeResourceVersionConflicts:
      case storage::kCodeInvalidObject:
        if (m.conflicts) return apierrors::ToError(apierrors::NewConflict(resource, name, err));
        return err;
      case storage::kCodeUnreachable:
        // No flag guards this case: each operation that reaches Interpret reports a timeout under
        // its own word, with a retry delay of 2 seconds.
        return apierrors::ToError(apierrors::NewServerTimeout(resource, m.operation, 2));
      default:
        return err;
    }
  }
  if (storage::IsInternalError(err)) return apierrors::ToError(apierrors::NewInternalError(err));
  return InterpretClientError(err);
}

}  // namespace

Error InterpretWatchError(const Error& err) { return InterpretClientError(err); }
Error InterpretListError(const Error& err, const QualifiedResource& resource) {
  // A list concerns no single object, hence the empty name. The three flags follow the order of
  // Mapping: not_found, exists_is_created, conflicts.
  return Interpret(err, resource, "", {"list", true, false, false});
}
Error InterpretGetError(const Error& err, const QualifiedResource& resource, const std::string& name) {
  return Interpret(err, resource, name, {"get", true, false, false});
}
Error InterpretCreateError(const Error& err, const QualifiedResource& resource, const std::string& name) {
  // With conflicts off, a version conflict or invalid object during create keeps its storage
  // error.
  return Interpret(err, resource, name, {"create", false, true, false});
}
Error InterpretUpdateError(const Error& err, const QualifiedResource& resource, const std::string& name) {
  return Interpret(err, resource, name, {"update", true, false, true});
}
Error InterpretDeleteError(const Error& err, const QualifiedResource& resource, const std::string& name) {
  return Interpret(err, resource, name, {"delete", true, false, true});
}

}  // namespace unicorv::server::registry::generic
