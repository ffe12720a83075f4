/*
 * Builds field paths and turns validation faults into error values and text. A path is a chain of
 * shared nodes linked from leaf to root, and it is rendered to text at the moment an error is
 * made, so an error does not hold on to the path. Error text is put together from the field, the
 * kind of fault, the offending value where that kind shows it, and the detail. That text also
 * decides which errors count as duplicates when a list becomes an aggregate, and filtering goes
 * through the same aggregate.
 */
#include "machinery/util/validation/field/field.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cstdlib>
#include <set>

#include "base/log.h"

namespace unicorv::machinery::util::validation::field {

Path Path::Make(std::string_view name, std::string_view index, std::shared_ptr<const Node> parent) {
  Path p;
  // A node carries either a name or an index, with the other left empty, and String relies on that
  // to choose between the two forms. Nodes are const, so several paths can share one parent.
  p.node_ = std::make_shared<const Node>(Node{std::string(name), std::string(index), std::move(parent)});
  return p;
}

Path Path::Index(int64_t i) const { return Make({}, std::to_string(i), node_); }

Path Path::Key(std::string_view key) const { return Make({}, key, node_); }

Path Path::Root() const {
  if (!node_) return *this;
  Path p = *this;
  while (p.node_->parent) p.node_ = p.node_->parent;
  return p;
}

std::string Path::String() const {
  std::vector<const Node*> chain;
  // The links run from leaf to root, so the nodes are collected first and then written in reverse.
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) chain.push_back(n);
  if (chain.empty()) return "[]";  // an empty root renders as a subscript with no index
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Node* n = *it;
    // An empty name marks a subscript, for list positions and map keys alike: Index(0) gives [0]
    // and Key("app") gives [app].
    if (n->name.empty()) {
      out += '[';
      out += n->index;
      out += ']';
    } else {
      // The dot goes only between a name and what precedes it, so spec, containers, 0, image
      // becomes spec.containers[0].image with no leading dot.
      if (n->parent) out += '.';
      out += n->name;
    }
  }
  return out;
}

namespace {

// Written for both float and double, so that each gets the shortest digits for its own precision:
// 0.1f prints as 0.1, not as the longer digits of its double value.
template <typename F>
std::string FormatFloat(F d) {
  // Only NaN differs from itself. The three special values are handled first because to_chars
  // spells them differently and gives them no exponent to split off.
  if (d != d) return "NaN";
  if (d == std::numeric_limits<F>::infinity()) return "+Inf";
  if (d == -std::numeric_limits<F>::infinity()) return "-Inf";
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific).ptr;
  std::string sci(buf, end);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // The exponent picks the notation: 123456 has exponent 5 and prints plainly, 1000000 has 6 and
  // prints as 1e+06, 0.0001 stays plain and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    // mantissa, 'e', sign, at least two exponent digits
    std::string mant = sci.substr(0, e);
    std::string digits = std::to_string(exp < 0 ? -exp : exp);
    if (digits.size() < 2) digits.insert(0, "0");
    return mant + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  end = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

}  // namespace

std::string BadValue::Print() const {
  // Every alternative has its own overload, so a float is not widened to double on its way to
  // FormatFloat.
  struct Visitor {
    std::string operator()(std::monostate) const { return "\"null\""; }
    std::string operator()(const std::string& s) const { return Quote(s); }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(float f) const { return FormatFloat(f); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Rendered& r) const { return r.text; }
  };
  return std::visit(Visitor{}, v_);
}

std::string_view ErrorTypeValue(ErrorType t) {
  switch (t) {
    case ErrorType::kNotFound: return "FieldValueNotFound";
    case ErrorType::kRequired: return "FieldValueRequired";
    case ErrorType::kDuplicate: return "FieldValueDuplicate";
    case ErrorType::kInvalid: return "FieldValueInvalid";
    case ErrorType::kNotSupported: return "FieldValueNotSupported";
    case ErrorType::kForbidden: return "FieldValueForbidden";
    case ErrorType::kTooLong: return "FieldValueTooLong";
    case ErrorType::kInternal: return "InternalError";
  }
  // Reached only by a number that matches no enumerator. There is no return after it, so the
  // function depends on this call not coming back.
  base::LogFatal("unrecognized validation error: {}", Quote(std::to_string(static_cast<int>(t))));
}

std::string_view ErrorTypeString(ErrorType t) {
  switch (t) {
    case ErrorType::kNotFound: return "Not found";
    case ErrorType::kRequired: return "Required value";
    case ErrorType::kDuplicate: return "Duplicate value";
    case ErrorType::kInvalid: return "Invalid value";
    case ErrorType::kNotSupported: return "Unsupported value";
    case ErrorType::kForbidden: return "Forbidden";
    case ErrorType::kTooLong: return "Too long";
    case ErrorType::kInternal: return "Internal error";
  }
  base::LogFatal("unrecognized validation error: {}", Quote(std::to_string(static_cast<int>(t))));
}

std::string Error::ErrorBody() const {
  std::string out(ErrorTypeString(type));
  // These four kinds leave the value out, even when one is stored, as TooLong does. The others
  // show it: Invalid with -1 and detail "must be positive" reads "Invalid value: -1: must be
  // positive".
  switch (type) {
    case ErrorType::kRequired:
    case ErrorType::kForbidden:
    case ErrorType::kTooLong:
    case ErrorType::kInternal:
      break;
    default:
      out += ": ";
      out += badValue.Print();
  }
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

std::string Error::String() const { return field + ": " + ErrorBody(); }

Error NotFound(const Path& path, BadValue value) {
  return Error{ErrorType::kNotFound, path.String(), std::move(value), ""};
}
Error Required(const Path& path, std::string_view detail) {
  return Error{ErrorType::kRequired, path.String(), BadValue(""), std::string(detail)};
}
Error Duplicate(const Path& path, BadValue value) {
  return Error{ErrorType::kDuplicate, path.String(), std::move(value), ""};
}
Error Invalid(const Path& path, BadValue value, std::string_view detail) {
  return Error{ErrorType::kInvalid, path.String(), std::move(value), std::string(detail)};
}
Error NotSupported(const Path& path, BadValue value, const std::vector<std::string>& valid_values) {
  std::string detail;
  // With TCP and UDP the detail is "supported values: TCP, UDP". With no values it stays empty,
  // and ErrorBody then adds no second colon.
  if (!valid_values.empty()) detail = "supported values: " + fmt::format("{}", fmt::join(valid_values, ", "));
  return Error{ErrorType::kNotSupported, path.String(), std::move(value), std::move(detail)};
}
Error Forbidden(const Path& path, std::string_view detail) {
  return Error{ErrorType::kForbidden, path.String(), BadValue(""), std::string(detail)};
}
Error TooLong(const Path& path, BadValue value, int64_t max_length) {
  return Error{ErrorType::kTooLong, path.String(), std::move(value),
               fmt::format("must have at most {} characters", max_length)};
}
Error InternalError(const Path& path, const base::Status& err) {
  return Error{ErrorType::kInternal, path.String(), BadValue(), err.message()};
}

errors::Error ToAggregate(const ErrorList& list) {
  std::set<std::string> seen;
  std::vector<errors::Error> kept;
  for (const Error& e : list) {
    // Errors are compared by their full text, not by their members. Two TooLong errors with the
    // same path and limit but different values read the same, so only the first is kept.
    if (!seen.insert(e.String()).second) continue;
    kept.emplace_back(std::make_shared<const FieldError>(e));
  }
  return errors::NewAggregate(kept);
}

ErrorList Filter(const ErrorList& list, const std::vector<errors::Matcher>& matchers) {
  // Going through the aggregate means duplicates are gone before the matchers run, even when
  // nothing matches.
  errors::Error rest = errors::FilterOut(ToAggregate(list), matchers);
  ErrorList out;
  if (rest.IsNull()) return out;
  auto collect = [&](const errors::Error& e) {
    if (const auto* fe = e.As<FieldError>()) out.push_back(fe->error());
  };
  // What remains may be an aggregate or a single error, and both shapes are unpacked into the
  // list.
  if (const errors::Aggregate* agg = rest.AsAggregate()) {
    for (const errors::Error& e : agg->Errors()) collect(e);
  } else {
    collect(rest);
  }
  return out;
}

}  // namespace unicorv::machinery::util::validation::field
