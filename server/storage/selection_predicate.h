// SelectionPredicate: which objects a list or watch hands out, by label
// selector, field selector and initialization state, plus the field names
// by which a watcher may be indexed.
//
// A predicate is a value: copy it freely; its selectors are read-only.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "machinery/fields/fields.h"
#include "machinery/labels/labels.h"
#include "machinery/runtime/object.h"

namespace unicorv::server::storage {

namespace labels = ::unicorv::machinery::labels;
namespace fields = ::unicorv::machinery::fields;
namespace runtime = ::unicorv::machinery::runtime;

// What a predicate looks at of one object.
struct Attrs {
  labels::Set Labels;
  fields::Set Fields;
  bool Uninitialized = false;  // its metadata still carries initializers
};
using AttrFunc = std::function<base::Result<Attrs>(runtime::Object& obj)>;

// An index name with the value an object, or a selector, has for it.
struct MatchValue {
  std::string IndexName;
  std::string Value;
  friend bool operator==(const MatchValue&, const MatchValue&) = default;
};

using FilterFunc = std::function<bool(runtime::Object& obj)>;

// The index values under which a change of the object is published to
// indexed watchers.
using TriggerPublisherFunc = std::function<std::vector<MatchValue>(runtime::Object& obj)>;
// Always the empty list.
std::vector<MatchValue> NoTriggerPublisher(runtime::Object& obj);

struct SelectionPredicate {
  labels::Selector Label;  // Everything() filters nothing
  fields::Selector Field;
  bool IncludeUninitialized = false;
  AttrFunc GetAttrs;
  std::vector<std::string> IndexFields;

  // No label and field terms and uninitialized objects included.
  bool Empty() const;
  // Empty: true without calling GetAttrs; else GetAttrs (its error with
  // false), uninitialized objects refused unless included, then the
  // selectors.
  base::Result<bool> Matches(runtime::Object& obj) const;
  bool MatchesObjectAttributes(const labels::Set& l, const fields::Set& f, bool uninitialized) const;
  // The value the field selector pins "metadata.name" to, if it does.
  std::pair<std::string, bool> MatchesSingle() const;
  // (name, value) for each IndexFields name the field selector pins exactly.
  std::vector<MatchValue> MatcherIndex() const;
};

// Match-everything selectors, uninitialized objects included, no GetAttrs.
const SelectionPredicate& EverythingPredicate();

// Matches() as a filter; a Matches error is logged and filters the object out.
FilterFunc SimpleFilter(SelectionPredicate p);

}  // namespace unicorv::server::storage
