// The shape every registry strategy shares: typing from the server's
// scheme, the simple name generator, and the create/update/delete roles written over the
// kind's own record. A resource overrides only the typed hooks it needs.
#pragma once

#include "base/log.h"
#include "machinery/runtime/object.h"
#include "server/registry/rest/names.h"
#include "server/registry/rest/strategy.h"

namespace unicorv::server::registry::corestore {

namespace rest = ::unicorv::server::registry::rest;
namespace runtime = ::unicorv::machinery::runtime;
using rest::Context;
using rest::FieldErrorList;

// The kind's record of an object the store handed over. The store only
// passes objects of its kind; anything else is a programming error.
template <class T>
T& Cast(runtime::Object& obj) {
  T* t = obj.As<T>();
  if (t == nullptr) base::LogFatal("core registry: unexpected object {}", obj.TypeName());
  return *t;
}

template <class T>
class Strategy : public rest::SchemeTyper,
                 public rest::SimpleNameGenerator,
                 public rest::RESTCreateStrategy,
                 public rest::RESTUpdateStrategy,
                 public rest::RESTDeleteStrategy {
 public:
  // `typer` (the server's scheme) outlives the strategy.
  explicit Strategy(const runtime::ObjectTyper* typer) : rest::SchemeTyper(typer) {}

  bool NamespaceScoped() const override { return true; }
  bool AllowCreateOnUpdate() const override { return false; }
  bool AllowUnconditionalUpdate() const override { return true; }

  void PrepareForCreate(const Context& ctx, runtime::Object& obj) const final { PrepareCreate(ctx, Cast<T>(obj)); }
  FieldErrorList Validate(const Context& ctx, runtime::Object& obj) const final {
    return ValidateNew(ctx, Cast<T>(obj));
  }
  void Canonicalize(runtime::Object& obj) const final { Canonical(Cast<T>(obj)); }
  void PrepareForUpdate(const Context& ctx, runtime::Object& obj, runtime::Object& old) const final {
    PrepareUpdate(ctx, Cast<T>(obj), Cast<T>(old));
  }
  FieldErrorList ValidateUpdate(const Context& ctx, runtime::Object& obj, runtime::Object& old) const final {
    return ValidateChange(ctx, Cast<T>(obj), Cast<T>(old));
  }

 protected:
  virtual void PrepareCreate(const Context&, T&) const {}
  virtual FieldErrorList ValidateNew(const Context& ctx, T& obj) const = 0;
  virtual void Canonical(T&) const {}
  virtual void PrepareUpdate(const Context&, T&, T&) const {}
  virtual FieldErrorList ValidateChange(const Context& ctx, T& obj, T& old) const = 0;
};

// Appends `more` to `errs` and returns it.
inline FieldErrorList Join(FieldErrorList errs, const FieldErrorList& more) {
  errs.insert(errs.end(), more.begin(), more.end());
  return errs;
}

}  // namespace unicorv::server::registry::corestore
