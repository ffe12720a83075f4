// Field selectors: conditions on a few named fields of an object
// ("metadata.name=web,status.phase!=Failed"). Only equality and inequality
// exist; values may carry backslash escapes for '\', ',' and '='.
//
// Thread safety: selectors are immutable values; any number of threads may
// match them at once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace unicorv::machinery::fields {

// Read-only view of an object's selectable fields.
class Fields {
 public:
  virtual ~Fields() = default;
  virtual bool Has(const std::string& field) const = 0;
  // The value, or "" when the field is absent.
  virtual std::string_view Get(const std::string& field) const = 0;
};

using Set = std::map<std::string, std::string>;

class SetFields final : public Fields {
 public:
  explicit SetFields(const Set& s) : set_(s) {}
  bool Has(const std::string& field) const override;
  std::string_view Get(const std::string& field) const override;

 private:
  const Set& set_;
};

// "f1=v1,f2=v2", entries sorted as whole texts, values not escaped.
std::string SetString(const Set& s);

// One term in plain form; op is "=" or "!=", value unescaped.
struct Requirement {
  std::string op;
  std::string field;
  std::string value;
  friend bool operator==(const Requirement&, const Requirement&) = default;
};
using Requirements = std::vector<Requirement>;

// Renames a term: (field, value) -> (new field, new value) or an error.
using TransformFunc =
    std::function<base::Result<std::pair<std::string, std::string>>(const std::string&, const std::string&)>;

class Selector {
 public:
  // Matches everything (an empty conjunction).
  Selector() = default;
  static Selector Everything() { return Selector(); }
  static Selector HasTerm(std::string field, std::string value);
  static Selector NotHasTerm(std::string field, std::string value);
  static Selector And(std::vector<Selector> terms);

  bool Empty() const;
  bool Matches(const Fields& f) const;
  bool Matches(const Set& s) const { return Matches(SetFields(s)); }
  Requirements GetRequirements() const;
  // The value a term "field=value" pins field to, if any (the first such).
  std::optional<std::string> RequiresExactMatch(std::string_view field) const;
  std::string String() const;
  // Applies fn to every term; the first error is returned as is. Terms that
  // become empty are dropped.
  base::Result<Selector> Transform(const TransformFunc& fn) const;

  friend bool operator==(const Selector&, const Selector&) = default;

 private:
  enum class Kind { kAnd, kHas, kNotHas };
  Kind kind_ = Kind::kAnd;
  std::string field_, value_;   // kHas, kNotHas
  std::vector<Selector> terms_;  // kAnd
};

base::Result<Selector> ParseSelector(std::string_view text);
// For selector texts fixed in the program: a parse failure ends the process.
Selector ParseSelectorOrDie(std::string_view text);
// One term per entry (a single entry is that term alone); nothing is checked.
Selector SelectorFromSet(const Set& s);
// SelectorFromSet of the set.
Selector AsSelector(const Set& s);

// Escapes '\', ',' and '=' with a backslash.
std::string EscapeValue(std::string_view s);
// Undoes EscapeValue. Errors: "invalid field selector: invalid escape
// sequence: <seq>" and "invalid field selector: unescaped character in
// value: <code point>".
base::Result<std::string> UnescapeValue(std::string_view s);

}  // namespace unicorv::machinery::fields
