// Errors made of several errors.
//
// Error is a possibly-null error value: null, a base::Status, or any richer
// error type (an ErrorValue, such as the field errors of validation or an
// Aggregate). An Aggregate holds a non-empty list of non-null errors, prints
// them as one text and can be filtered and flattened; nesting is kept unless
// Flatten is asked for.
//
// Thread safety: errors are immutable once made and may be shared freely.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/status.h"

namespace unicorv::machinery::util::errors {

// An error type richer than a Status. Implement Text(); code() is what the
// error becomes when it has to travel as a Status.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  virtual base::Code code() const { return base::Code::kUnknown; }
};

class Aggregate;

class Error {
 public:
  Error() = default;  // null
  Error(base::Status s);  // an OK status is null
  Error(std::shared_ptr<const ErrorValue> v) : value_(std::move(v)) {}

  bool IsNull() const { return status_.ok() && value_ == nullptr; }
  explicit operator bool() const { return !IsNull(); }

  // The error's text: a Status's message, an ErrorValue's Text(); "" if null.
  std::string Text() const;
  // The leaf Status, or null when this is null or an ErrorValue.
  const base::Status* status() const { return status_.ok() ? nullptr : &status_; }
  const ErrorValue* value() const { return value_.get(); }
  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(value_.get());
  }
  const Aggregate* AsAggregate() const;

  // As a Status: a leaf Status unchanged; an ErrorValue with its code() and
  // Text(); OK when null.
  base::Status ToStatus() const;

  // The very same error: the same Status value, or the same ErrorValue object.
  bool SameAs(const Error& other) const {
    return status_ == other.status_ && value_ == other.value_;
  }

 private:
  base::Status status_;
  std::shared_ptr<const ErrorValue> value_;
};

class Aggregate final : public ErrorValue {
 public:
  // REQUIRES: errors non-empty, none null. Use NewAggregate.
  explicit Aggregate(std::vector<Error> errors) : errors_(std::move(errors)) {}

  // One error: its text; several: "[a, b, c]".
  std::string Text() const override;
  // The code all leaves share, or kUnknown when they differ.
  base::Code code() const override;
  const std::vector<Error>& Errors() const { return errors_; }

 private:
  std::vector<Error> errors_;
};

// Null when `list` holds no non-null error; otherwise an Aggregate of its
// non-null entries, in order.
Error NewAggregate(const std::vector<Error>& list);

using Matcher = std::function<bool(const Error&)>;

// `err` without the errors some matcher matches. Aggregates are filtered
// entry by entry, recursively, keeping their nesting; an aggregate left empty
// is dropped. A leaf no matcher matches is returned itself.
Error FilterOut(const Error& err, const std::vector<Matcher>& matchers);

// An aggregate of the leaf errors of `agg`, depth first; a non-aggregate is
// returned as an aggregate of itself.
Error Flatten(const Error& agg);

using MessageCountMap = std::unordered_map<std::string, int>;
// One error per message, " (repeated N times)" appended when N > 1.
Error CreateAggregateFromMessageCountMap(const MessageCountMap& m);

// Runs every function on a thread of its own and aggregates the errors in the
// order they arrive. Returns after every function has finished.
Error AggregateGoroutines(const std::vector<std::function<Error()>>& funcs);

// "precondition is violated".
const Error& ErrPreconditionBroken();

}  // namespace unicorv::machinery::util::errors
