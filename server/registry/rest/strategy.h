// The per-resource strategies the generic store calls on every create,
// update, delete and export, and the hooks that apply them (create.h,
// update.h, delete.h). A resource supplies one record implementing the roles
// it needs; the store holds each role separately.
#pragma once

#include <string>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/validation/field/field.h"
#include "server/registry/rest/names.h"
#include "server/registry/rest/rest.h"

namespace unicorv::server::registry::rest {

using FieldErrorList = ::unicorv::machinery::util::validation::field::ErrorList;

// Typing (ObjectKinds, Recognizes) comes from the scheme; SchemeTyper
// forwards to it.
class SchemeTyper : public virtual runtime::ObjectTyper {
 public:
  explicit SchemeTyper(const runtime::ObjectTyper* typer) : typer_(typer) {}
  base::Result<runtime::ObjectKindsResult> ObjectKinds(const runtime::Object& obj) const override {
    return typer_->ObjectKinds(obj);
  }
  bool Recognizes(const runtime::GroupVersionKind& gvk) const override { return typer_->Recognizes(gvk); }

 private:
  const runtime::ObjectTyper* typer_;
};

class RESTCreateStrategy : public virtual runtime::ObjectTyper,
                           public virtual NameGenerator,
                           public virtual Scoper {
 public:
  // Clears what a client may not set and fills defaults the server owns.
  virtual void PrepareForCreate(const Context& ctx, runtime::Object& obj) const = 0;
  virtual FieldErrorList Validate(const Context& ctx, runtime::Object& obj) const = 0;
  // Brings an object that passed validation into its normal form.
  virtual void Canonicalize(runtime::Object& obj) const = 0;
};

class RESTUpdateStrategy : public virtual runtime::ObjectTyper, public virtual Scoper {
 public:
  // Whether an update of a missing object creates it.
  virtual bool AllowCreateOnUpdate() const = 0;
  // Whether an update without resourceVersion is written over the latest
  // stored version.
  virtual bool AllowUnconditionalUpdate() const = 0;
  // Keeps what a client may not change (status, for example) from `old`.
  virtual void PrepareForUpdate(const Context& ctx, runtime::Object& obj, runtime::Object& old) const = 0;
  virtual FieldErrorList ValidateUpdate(const Context& ctx, runtime::Object& obj, runtime::Object& old) const = 0;
  virtual void Canonicalize(runtime::Object& obj) const = 0;
};

// A delete strategy only types objects; graceful deletion and a default
// policy for dependents are the extra roles below, found by dynamic_cast.
class RESTDeleteStrategy : public virtual runtime::ObjectTyper {};

class RESTGracefulDeleteStrategy {
 public:
  virtual ~RESTGracefulDeleteStrategy() = default;
  // Whether the deletion is graceful; when it is, the grace period has been
  // set in `options`.
  virtual bool CheckGracefulDelete(const Context& ctx, runtime::Object& obj, metav1::DeleteOptions* options) const = 0;
};

// What happens to an object's dependents when a delete does not say.
using GarbageCollectionPolicy = std::string;
inline constexpr char kDeleteDependents[] = "DeleteDependents";
inline constexpr char kOrphanDependents[] = "OrphanDependents";

class GarbageCollectionDeleteStrategy {
 public:
  virtual ~GarbageCollectionDeleteStrategy() = default;
  virtual GarbageCollectionPolicy DefaultGarbageCollectionPolicy() const = 0;
};

class RESTExportStrategy {
 public:
  virtual ~RESTExportStrategy() = default;
  // Removes what is specific to this cluster; with `exact`, keeps what a
  // user could set.
  virtual Error Export(const Context& ctx, runtime::Object& obj, bool exact) const = 0;
};

}  // namespace unicorv::server::registry::rest
