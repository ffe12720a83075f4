// Field paths and validation errors: every validator names the offending
// field from the root of the object (spec.containers[0].image,
// metadata.labels[app]), the kind of fault, the offending value and a detail,
// and returns every fault it found as an ErrorList.
//
// Thread safety: paths and errors are immutable after construction and may
// be shared; an ErrorList belongs to the validator that fills it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"
#include "base/strings/quote.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::machinery::util::validation::field {

// One element of a field path; a path is the chain up to the root. Copies
// share the chain; extending a path makes new elements and leaves it as is.
class Path {
 public:
  Path() = default;  // the empty root ""

  // name, then one child per further name: NewPath("spec", "containers").
  template <typename... More>
  static Path New(std::string_view name, More&&... more) {
    Path p = Make(name, {}, nullptr);
    ((p = p.Child(std::string_view(more))), ...);
    return p;
  }
  template <typename... More>
  Path Child(std::string_view name, More&&... more) const {
    Path p = Make(name, {}, node_);
    ((p = p.Child(std::string_view(more))), ...);
    return p;
  }
  Path Index(int64_t i) const;
  Path Key(std::string_view key) const;
  Path Root() const;

  // "spec.containers[0].image"; keys are written unchanged.
  std::string String() const;

 private:
  struct Node {
    std::string name;
    std::string index;
    std::shared_ptr<const Node> parent;
  };
  static Path Make(std::string_view name, std::string_view index, std::shared_ptr<const Node> parent);
  std::shared_ptr<const Node> node_;
};

template <typename... More>
Path NewPath(std::string_view name, More&&... more) {
  return Path::New(name, std::forward<More>(more)...);
}

// The offending value of an error, kept in the form its printing needs.
class BadValue {
 public:
  // A value with a text form of its own, or a typed literal, printed as is.
  struct Rendered {
    std::string text;
  };

  BadValue() = default;  // no value: printed "null" in quotes
  BadValue(std::string s) : v_(std::move(s)) {}
  BadValue(std::string_view s) : v_(std::string(s)) {}
  BadValue(const char* s) : v_(std::string(s)) {}
  BadValue(bool b) : v_(b) {}
  BadValue(int v) : v_(int64_t{v}) {}
  BadValue(long v) : v_(int64_t{v}) {}
  BadValue(long long v) : v_(int64_t{v}) {}
  BadValue(unsigned v) : v_(uint64_t{v}) {}
  BadValue(unsigned long v) : v_(uint64_t{v}) {}
  BadValue(unsigned long long v) : v_(uint64_t{v}) {}
  BadValue(double d) : v_(d) {}
  // Kept narrow: printed in the shortest form that reads back as a float.
  BadValue(float f) : v_(f) {}
  BadValue(Rendered r) : v_(std::move(r)) {}
  static BadValue Null() { return BadValue(); }
  static BadValue Literal(std::string text) { return BadValue(Rendered{std::move(text)}); }

  bool is_null() const { return v_.index() == 0; }
  // The value as error texts show it: texts quoted, numbers and truth values
  // plain, rendered values as they are.
  std::string Print() const;

  friend bool operator==(const BadValue&, const BadValue&) = default;

 private:
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, float, bool, Rendered> v_;
  friend bool operator==(const Rendered& a, const Rendered& b) { return a.text == b.text; }
};

enum class ErrorType {
  kNotFound,
  kRequired,
  kDuplicate,
  kInvalid,
  kNotSupported,
  kForbidden,
  kTooLong,
  kInternal,
};
// The stored and transmitted word: "FieldValueInvalid", "InternalError" ...
std::string_view ErrorTypeValue(ErrorType t);
// The display text: "Invalid value", "Required value" ...
std::string_view ErrorTypeString(ErrorType t);

struct Error {
  ErrorType type = ErrorType::kInvalid;
  std::string field;  // the path's text when the error was made
  BadValue badValue;
  std::string detail;

  // "field: body".
  std::string String() const;
  // The text without the path: display text, the value for the types that
  // show it, and the detail.
  std::string ErrorBody() const;

  friend bool operator==(const Error&, const Error&) = default;
};

using ErrorList = std::vector<Error>;

Error NotFound(const Path& path, BadValue value);
Error Required(const Path& path, std::string_view detail);
Error Duplicate(const Path& path, BadValue value);
Error Invalid(const Path& path, BadValue value, std::string_view detail);
Error NotSupported(const Path& path, BadValue value, const std::vector<std::string>& valid_values);
Error Forbidden(const Path& path, std::string_view detail);
Error TooLong(const Path& path, BadValue value, int64_t max_length);
Error InternalError(const Path& path, const base::Status& err);

// Appends every error of `more` to `list`.
inline void Append(ErrorList& list, ErrorList more) {
  list.insert(list.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Appends the errors of `more` that `list` does not hold yet: rules that
// hold other rules name their faults again, and a cause named twice tells
// the caller nothing more.
inline void AppendNew(ErrorList& list, ErrorList more) {
  for (auto& e : more) {
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(std::move(e));
  }
}

// A field error as an error value (its Text() is String(), its code
// kInvalidArgument), so that lists join the aggregate errors.
class FieldError final : public errors::ErrorValue {
 public:
  explicit FieldError(Error e) : error_(std::move(e)) {}
  std::string Text() const override { return error_.String(); }
  base::Code code() const override { return base::Code::kInvalidArgument; }
  const Error& error() const { return error_; }

 private:
  Error error_;
};

// The aggregate of the list, later errors with the same text as an earlier
// one dropped; null for an empty list.
errors::Error ToAggregate(const ErrorList& list);
// The list (duplicates dropped) without the errors any matcher accepts.
ErrorList Filter(const ErrorList& list, const std::vector<errors::Matcher>& matchers);

// Quotes a text the way error messages show it.
using base::strings::Quote;

}  // namespace unicorv::machinery::util::validation::field
