/*
 * Builds, prints and reshapes errors that may hold other errors. The functions here that produce
 * aggregates go through NewAggregate, which drops null entries and returns null when nothing is
 * left, so they may hand it lists containing nulls. Nested aggregates are handled by recursion:
 * Collect and FlattenInto call themselves, while FilterOut and FilterErrors call each other.
 */
#include "machinery/util/errors/errors.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <thread>

#include "base/mutex.h"

namespace unicorv::machinery::util::errors {
namespace {

bool Matches(const Error& err, const std::vector<Matcher>& matchers) {
  for (const Matcher& m : matchers) {
    if (m(err)) return true;
  }
  return false;
}

// Visits the leaves under err, keeping the last code seen. Comparing each leaf with the one before
// it is enough to detect a mix, because a sequence with two different codes must have two
// differing neighbours somewhere.
void Collect(const Error& err, std::optional<base::Code>& code, bool& mixed) {
  if (const Aggregate* agg = err.AsAggregate()) {
    for (const Error& e : agg->Errors()) Collect(e, code, mixed);
    return;
  }
  // A leaf must not be null here, since a null error has neither a status nor a value to ask.
  // Aggregate's precondition guarantees this for its entries.
  base::Code c = err.status() ? err.status()->code() : err.value()->code();
  if (code && *code != c) mixed = true;
  code = c;
}

void FlattenInto(const Error& err, std::vector<Error>& out) {
  if (const Aggregate* agg = err.AsAggregate()) {
    for (const Error& e : agg->Errors()) FlattenInto(e, out);
  } else if (!err.IsNull()) {
    out.push_back(err);
  }
}

}  // namespace

Error::Error(base::Status s) : status_(std::move(s)) {}

std::string Error::Text() const {
  if (value_) return value_->Text();
  return status_.message();
}

// Needs no null check: dynamic_cast of a null pointer gives null, so null errors and plain
// Statuses both yield null.
const Aggregate* Error::AsAggregate() const { return As<Aggregate>(); }

base::Status Error::ToStatus() const {
  if (value_) return base::Status(value_->code(), value_->Text());
  return status_;
}

std::string Aggregate::Text() const {
  if (errors_.empty()) return "";
  if (errors_.size() == 1) return errors_[0].Text();
  std::string out = "[" + errors_[0].Text();
  for (size_t i = 1; i < errors_.size(); ++i) out += ", " + errors_[i].Text();
  return out + "]";
}

base::Code Aggregate::code() const {
  std::optional<base::Code> code;
  bool mixed = false;
  for (const Error& e : errors_) Collect(e, code, mixed);
  // The code stays unset when there are no leaves, which counts as kUnknown just as a mix does.
  return !code || mixed ? base::Code::kUnknown : *code;
}

Error NewAggregate(const std::vector<Error>& list) {
  std::vector<Error> kept;
  for (const Error& e : list) {
    if (!e.IsNull()) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<const Aggregate>(std::move(kept)));
}

namespace {

// What FilterOut leaves of each entry, in order; an entry left with nothing
// is dropped.
std::vector<Error> FilterErrors(const std::vector<Error>& list, const std::vector<Matcher>& matchers) {
  std::vector<Error> left;
  for (const Error& e : list) {
    Error f = FilterOut(e, matchers);
    if (!f.IsNull()) left.push_back(std::move(f));
  }
  return left;
}

}  // namespace

Error FilterOut(const Error& err, const std::vector<Matcher>& matchers) {
  if (err.IsNull()) return Error();
  // Matchers are applied to leaves only, not to an aggregate as a whole. A nested aggregate whose
  // entries all match comes back null from NewAggregate, and FilterErrors then drops it from its
  // parent.
  if (const Aggregate* agg = err.AsAggregate()) return NewAggregate(FilterErrors(agg->Errors(), matchers));
  return Matches(err, matchers) ? Error() : err;
}

Error Flatten(const Error& agg) {
  if (agg.IsNull()) return Error();
  std::vector<Error> leaves;
  FlattenInto(agg, leaves);
  return NewAggregate(leaves);
}

// The entries follow the iteration order of the unordered map, so callers must not rely on their
// order. A count of 1 or less leaves the message bare; the entry itself is still reported.
Error CreateAggregateFromMessageCountMap(const MessageCountMap& m) {
  std::vector<Error> list;
  list.reserve(m.size());
  for (const auto& [message, count] : m) {
    std::string suffix = count > 1 ? fmt::format(" (repeated {} times)", count) : "";
    list.emplace_back(base::UnknownError(message + suffix));
  }
  return NewAggregate(list);
}

Error AggregateGoroutines(const std::vector<std::function<Error()>>& funcs) {
  base::Mutex mu;
  std::vector<Error> arrived;
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(funcs.size());
    for (const auto& f : funcs) {
      tasks.emplace_back([&mu, &arrived, &f] {
        Error e = f();
        // Taken only after f has returned, so the functions run in parallel and just the append is
        // serialised.
        base::MutexLock lock(mu);
        arrived.push_back(std::move(e));
      });
    }
  }  // joins every task
  return NewAggregate(arrived);
}

const Error& ErrPreconditionBroken() {
  // Created on first use and never deleted, so the reference stays valid even while other statics
  // are being destroyed.
  static const Error* err = new Error(base::FailedPrecondition("precondition is violated"));
  return *err;
}

}  // namespace unicorv::machinery::util::errors
