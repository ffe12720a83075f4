// Attribute functions and matchers of the core kinds: labels, the metadata
// field set merged with the kind's own selectable fields, and the
// uninitialized flag.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "machinery/fields/fields.h"
#include "machinery/labels/labels.h"
#include "server/registry/generic/fields.h"
#include "server/storage/selection_predicate.h"

namespace unicorv::server::registry::corestore {

namespace storage = ::unicorv::server::storage;
namespace fields = ::unicorv::machinery::fields;
namespace labels = ::unicorv::machinery::labels;

// "metadata.name" and, for a namespaced kind, "metadata.namespace".
fields::Set ObjectMetaFieldsSet(const std::string& name, const std::string& ns, bool namespaced);

// How a kind's attributes are read. `own` null: metadata fields only;
// `no_fields`: no field set at all (limit ranges, pod templates).
template <class T>
struct AttrSpec {
  std::string not_kind;  // the error text for another kind
  bool namespaced = true;
  std::function<fields::Set(const T&)> own;
  bool no_fields = false;
};

template <class T>
fields::Set SelectableFields(const T& obj, const AttrSpec<T>& spec) {
  fields::Set set = ObjectMetaFieldsSet(obj.ObjectMeta.Name, obj.ObjectMeta.Namespace, spec.namespaced);
  if (spec.own) ::unicorv::server::registry::generic::MergeFieldsSets(set, spec.own(obj));
  return set;
}

template <class T>
storage::AttrFunc MakeAttrFunc(AttrSpec<T> spec) {
  return [spec = std::move(spec)](machinery::runtime::Object& obj) -> base::Result<storage::Attrs> {
    const T* t = obj.As<T>();
    if (t == nullptr) return base::InvalidArgument(spec.not_kind);
    storage::Attrs a;
    a.Labels = t->ObjectMeta.Labels;
    if (!spec.no_fields) a.Fields = SelectableFields(*t, spec);
    a.Uninitialized = t->ObjectMeta.Initializers.has_value();
    return a;
  };
}

// The matcher shape every core kind uses.
storage::SelectionPredicate Match(const labels::Selector& label, const fields::Selector& field, storage::AttrFunc attrs,
                                  std::vector<std::string> index_fields = {});

}  // namespace unicorv::server::registry::corestore
