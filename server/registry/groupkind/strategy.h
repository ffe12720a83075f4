// The strategy shape of the group kinds that split desired state (Spec) from
// observed state (Status): create empties the status, an ordinary update
// keeps the stored status, and the status path keeps the stored spec. The
// kind's rules fill in validation, generation and the rest; `Base` is the
// server's typed strategy (corestore::Strategy<T> typed from its scheme).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "machinery/api/equality/semantic.h"
#include "server/registry/corestore/strategy.h"

namespace unicorv::server::registry::groupkind {

namespace corestore = ::unicorv::server::registry::corestore;
namespace rest = ::unicorv::server::registry::rest;
using rest::Context;
using rest::FieldErrorList;

template <class T>
struct Rules {
  bool namespaced = true;
  bool unconditional_update = true;
  bool orphan_dependents = false;  // the default when a delete names no policy
  // Generation 1 on create, stored + 1 when the spec changes (semantically).
  bool generation = false;
  std::function<FieldErrorList(T&)> validate;
  std::function<FieldErrorList(T&, T&)> validate_update;
  std::function<FieldErrorList(T&, T&)> validate_status;  // null: no errors
  // Extra steps after the shared ones; may be null.
  std::function<void(const Context&, T&)> prepare_create;
  std::function<void(T&, T&)> prepare_update;
  std::function<void(T&, T&)> prepare_status;
};

template <class T, class Base>
class MainStrategy : public Base, public rest::GarbageCollectionDeleteStrategy {
 public:
  explicit MainStrategy(Rules<T> rules) : rules_(std::move(rules)) {}
  bool NamespaceScoped() const override { return rules_.namespaced; }
  bool AllowUnconditionalUpdate() const override { return rules_.unconditional_update; }
  rest::GarbageCollectionPolicy DefaultGarbageCollectionPolicy() const override {
    return rules_.orphan_dependents ? rest::kOrphanDependents : rest::kDeleteDependents;
  }

 protected:
  void PrepareCreate(const Context& ctx, T& obj) const override {
    obj.Status = {};
    if (rules_.generation) obj.ObjectMeta.Generation = 1;
    if (rules_.prepare_create) rules_.prepare_create(ctx, obj);
  }
  void PrepareUpdate(const Context&, T& obj, T& old) const override {
    obj.Status = old.Status;
    if (rules_.generation && !machinery::api::equality::DeepEqual(obj.Spec, old.Spec)) {
      obj.ObjectMeta.Generation = old.ObjectMeta.Generation + 1;
    }
    if (rules_.prepare_update) rules_.prepare_update(obj, old);
  }
  FieldErrorList ValidateNew(const Context&, T& obj) const override { return rules_.validate(obj); }
  FieldErrorList ValidateChange(const Context&, T& obj, T& old) const override {
    return rules_.validate_update(obj, old);
  }
  const Rules<T>& rules() const { return rules_; }

 private:
  Rules<T> rules_;
};

// The status path's strategy: every answer of the main one but the update.
template <class T, class Base>
class StatusStrategy final : public MainStrategy<T, Base> {
 public:
  using MainStrategy<T, Base>::MainStrategy;

 protected:
  void PrepareUpdate(const Context&, T& obj, T& old) const override {
    obj.Spec = old.Spec;
    if (this->rules().prepare_status) this->rules().prepare_status(obj, old);
  }
  FieldErrorList ValidateChange(const Context&, T& obj, T& old) const override {
    return this->rules().validate_status ? this->rules().validate_status(obj, old) : FieldErrorList{};
  }
};

// Kinds without a status: validation, and where given the kind's own
// preparation steps.
template <class T>
struct PlainRules {
  bool namespaced = true;
  bool unconditional_update = true;
  std::function<FieldErrorList(T&)> validate;
  std::function<FieldErrorList(T&, T&)> validate_update;
  std::function<void(T&)> prepare_create;       // may be null
  std::function<void(T&, T&)> prepare_update;   // may be null
};

template <class T, class Base>
class PlainStrategy final : public Base {
 public:
  explicit PlainStrategy(PlainRules<T> rules) : rules_(std::move(rules)) {}
  bool NamespaceScoped() const override { return rules_.namespaced; }
  bool AllowUnconditionalUpdate() const override { return rules_.unconditional_update; }

 protected:
  void PrepareCreate(const Context&, T& obj) const override {
    if (rules_.prepare_create) rules_.prepare_create(obj);
  }
  void PrepareUpdate(const Context&, T& obj, T& old) const override {
    if (rules_.prepare_update) rules_.prepare_update(obj, old);
  }
  FieldErrorList ValidateNew(const Context&, T& obj) const override { return rules_.validate(obj); }
  FieldErrorList ValidateChange(const Context&, T& obj, T& old) const override {
    return rules_.validate_update(obj, old);
  }

 private:
  PlainRules<T> rules_;
};

// One list after the other, each error told once: an update's rules often
// hold the create rules they are joined with, and a cause named twice tells
// the caller nothing more.
inline FieldErrorList Both(FieldErrorList a, FieldErrorList b) {
  machinery::util::validation::field::AppendNew(a, std::move(b));
  return a;
}

}  // namespace unicorv::server::registry::groupkind
