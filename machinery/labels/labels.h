// Label sets and label selectors.
//
// A selector is a condition on a label set, written in a small language
// ("tier=front,env in (prod,qa),!canary"). Parse gives a selector whose text
// is canonical: requirements sorted by key, values sorted and unique.
//
// Two kinds of selector exist: the requirement list (the empty list matches
// everything) and Nothing(), which matches no set. Nothing() has its own text,
// "<nothing>", which is not valid selector syntax: it can never be mistaken
// for, or sent as, the empty text that selects everything.
//
// Thread safety: selectors and requirements are immutable values; any number
// of threads may match them at once.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::machinery::labels {

// Read-only view of a label set.
class Labels {
 public:
  virtual ~Labels() = default;
  virtual bool Has(const std::string& key) const = 0;
  // The value, or "" when the label is absent.
  virtual std::string_view Get(const std::string& key) const = 0;
  // The whole set as notes print it ("map[k1:v1 k2:v2]").
  virtual std::string String() const = 0;
};

using Set = std::map<std::string, std::string>;

// A Labels view over a Set; the set must outlive the view.
class SetLabels final : public Labels {
 public:
  explicit SetLabels(const Set& s) : set_(s) {}
  bool Has(const std::string& key) const override;
  std::string_view Get(const std::string& key) const override;
  std::string String() const override;

 private:
  const Set& set_;
};

// "k1=v1,k2=v2", entries sorted as whole texts; "" for an empty set.
std::string SetString(const Set& s);
// SetString, or "<none>" for an empty set.
std::string FormatLabels(const Set& s);
// The set as a map prints in a message: "map[k1:v1 k2:v2]", keys in order.
std::string MapText(const Set& s);
// True when some key is in both sets with different values.
bool Conflicts(const Set& a, const Set& b);
// a's entries, then b's (b wins on shared keys).
Set Merge(const Set& a, const Set& b);
// True when allow is empty or holds every entry of s with the same value.
bool AreLabelsInWhiteList(const Set& s, const Set& allow);
// Reads "k1=v1,k2=v2" into a set; keys and values are trimmed and checked.
// On failure the entries read so far are returned beside the error.
base::Status ConvertSelectorToLabelsMap(std::string_view selector, Set* out);

// The relation of a requirement, by its text.
using Operator = std::string;
inline const Operator kDoesNotExist = "!";
inline const Operator kEquals = "=";
inline const Operator kDoubleEquals = "==";
inline const Operator kIn = "in";
inline const Operator kNotEquals = "!=";
inline const Operator kNotIn = "notin";
inline const Operator kExists = "exists";
inline const Operator kGreaterThan = "gt";
inline const Operator kLessThan = "lt";

class Requirement {
 public:
  const std::string& Key() const { return key_; }
  const Operator& GetOperator() const { return operator_; }
  // Sorted ascending; duplicates given to NewRequirement are kept.
  const std::vector<std::string>& Values() const { return values_; }
  std::set<std::string> ValueSet() const { return {values_.begin(), values_.end()}; }

  bool Matches(const Labels& ls) const;
  // "k=v", "k in (a,b)", "!k", "k>5" ...
  std::string String() const;

  friend bool operator==(const Requirement&, const Requirement&) = default;

 private:
  friend base::Result<Requirement> NewRequirement(std::string_view key, std::string_view op,
                                                  std::vector<std::string> values);
  friend Requirement UncheckedRequirement(std::string key, Operator op, std::vector<std::string> values);
  std::string key_;
  Operator operator_;
  std::vector<std::string> values_;
};

// Checks key, operator, value count and values, then sorts the values.
base::Result<Requirement> NewRequirement(std::string_view key, std::string_view op,
                                         std::vector<std::string> values);

using Requirements = std::vector<Requirement>;

class Selector {
 public:
  // Matches everything.
  Selector() = default;
  static Selector Everything() { return Selector(); }
  static Selector Nothing();

  // A new selector with these requirements added, sorted by key; Nothing()
  // stays Nothing(). Nothing is checked.
  Selector Add(const Requirements& more) const;
  // True for a selector without requirements (never for Nothing()).
  bool Empty() const { return !nothing_ && reqs_.empty(); }
  bool Matches(const Labels& ls) const;
  bool Matches(const Set& s) const { return Matches(SetLabels(s)); }
  // The requirements; nullopt for Nothing(), which has no such form.
  std::optional<Requirements> GetRequirements() const;
  bool IsNothing() const { return nothing_; }
  std::string String() const;

  friend bool operator==(const Selector&, const Selector&) = default;

 private:
  friend base::Result<Selector> Parse(std::string_view text);
  bool nothing_ = false;
  Requirements reqs_;  // sorted by key
};

base::Result<Selector> Parse(std::string_view text);
base::Result<Requirements> ParseToRequirements(std::string_view text);
// Every entry as key=value. A set with an invalid key or value is an error,
// never a selector that matches everything.
base::Result<Selector> SelectorFromSet(const Set& s);
// The same without checks, for sets validated when they were stored.
Selector SelectorFromValidatedSet(const Set& s);

// The set's selector: SelectorFromSet, or SelectorFromValidatedSet for a set
// known to be valid.
base::Result<Selector> AsSelector(const Set& s);
Selector AsSelectorPreValidated(const Set& s);

}  // namespace unicorv::machinery::labels
