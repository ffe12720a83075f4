/*
 * Writes one member of a record from text. SetByPath walks the dotted path through the type
 * descriptors, carrying a type and an untyped pointer that must always move together, since each
 * cast trusts the type to describe what the pointer reaches. The type it ends on picks the
 * conversion: a leaf's own parser first, then the kind. The Parse helpers store their result only
 * once the whole text is accepted, so a refused value leaves the member as it was.
 */
#include "machinery/reflect/setter.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/strings/quote.h"
#include "machinery/reflect/leaf.h"

namespace unicorv::machinery::reflect {
namespace {

base::Status ParseBool(std::string_view v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") { *out = true; return base::OkStatus(); }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") { *out = false; return base::OkStatus(); }
  return base::InvalidArgument("Error converting input " + std::string(v) + " to a bool: parsing " +
                               base::strings::Quote(v) + ": invalid syntax");
}

template <typename I>
base::Status ParseInt(std::string_view v, void* out) {
  // One sign, "+" or "-", then digits: from_chars takes only the "-", so a
  // "+" is dropped first, and a second sign after it is refused.
  std::string_view digits = v;
  const bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  // Stays unset when from_chars fails, so both error codes are tested below before n is compared
  // with any limit.
  int64_t n;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  std::string why;
  // Syntax is judged before range: from_chars moves ptr past all the digits even when they
  // overflow, so an overlong number with letters behind it is a syntax error. For int32_t,
  // "2147483648" parses cleanly into the int64_t and is refused only by the limit test that
  // follows.
  if (digits.empty() || digits[0] == '+' || (plus && digits[0] == '-') || r.ec == std::errc::invalid_argument ||
      r.ptr != digits.data() + digits.size()) {
    why = "invalid syntax";
  } else if (r.ec == std::errc::result_out_of_range || n < std::numeric_limits<I>::min() ||
             n > std::numeric_limits<I>::max()) {
    // Refused rather than cut to the member's width.
    why = "value out of range";
  }
  if (!why.empty()) {
    return base::InvalidArgument("Error converting input " + std::string(v) + " to an integer: parsing " +
                                 base::strings::Quote(v) + ": " + why);
  }
  *static_cast<I*>(out) = static_cast<I>(n);
  return base::OkStatus();
}

base::Status ParseFloat(std::string_view v, Kind k, void* out) {
  // One leading "+" is a sign as "-" is; from_chars takes only the latter.
  std::string_view number = v;
  // A lone "+" or a doubled sign is left in place, so from_chars meets the "+" and refuses it.
  // "+2.5e1" loses its sign and gives 25.
  if (number.size() > 1 && number[0] == '+' && number[1] != '-' && number[1] != '+') number.remove_prefix(1);
  double d;
  auto r = std::from_chars(number.data(), number.data() + number.size(), d);
  if (number.empty() || r.ec != std::errc() || r.ptr != number.data() + number.size()) {
    return base::InvalidArgument("Error converting input " + std::string(v) + " to a float: parsing " +
                                 base::strings::Quote(v) + ": invalid syntax");
  }
  // 1e39 is finite as a double but above the largest float, so it is refused here; the text "inf"
  // is already infinite, passes the isfinite test and is stored.
  if (k == Kind::kFloat32) {
    // Refused rather than stored as an infinity, as an integer past its
    // member's width is refused rather than cut.
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
      return base::InvalidArgument("Error converting input " + std::string(v) + " to a float: parsing " +
                                   base::strings::Quote(v) + ": value out of range");
    }
    *static_cast<float*>(out) = static_cast<float>(d);
  } else {
    *static_cast<double*>(out) = d;
  }
  return base::OkStatus();
}

}  // namespace

base::Status SetByPath(const TypeInfo* t, void* record, std::string_view path, std::string_view value) {
  const TypeInfo* cur_t = t;
  void* cur = record;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    void* where = nullptr;
    // A part that follows a non-record member finds nothing, so a path such as "Kind.x" fails as
    // not found. An empty part, as after a trailing dot, is looked up like any other name.
    const Field* f = cur_t->kind == Kind::kRecord ? FindPromoted(cur_t, cur, part, &where) : nullptr;
    if (f == nullptr) return base::NotFound("Unable to find field by name: " + std::string(part));
    cur_t = f->type();
    cur = where;
    // Must run before the loop can end, so that a path ending on an optional converts into the
    // held value, not into the optional itself. An absent one is reported as not found and is not
    // created.
    if (cur_t->kind == Kind::kOptional) {
      if (!cur_t->opt.has(cur)) return base::NotFound("Unable to find field by name: " + std::string(part));
      cur = cur_t->opt.get(cur);
      cur_t = cur_t->elem;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Comes before the switch, which has no case for kLeaf: a leaf of that kind without parse_text
  // falls through to the "Unable to set type" error.
  if (cur_t->leaf != nullptr && cur_t->leaf->parse_text != nullptr) {
    // Parse into a scratch value so a failure leaves the member unchanged.
    void* tmp = cur_t->make();
    base::Status st = cur_t->leaf->parse_text(value, tmp);
    if (st.ok()) cur_t->copy(tmp, cur);
    cur_t->destroy(tmp);
    if (st.ok()) return st;
    // Named like the other conversions: "... to Duration: time: invalid ...".
    return base::InvalidArgument("Error converting input " + std::string(value) + " to " + cur_t->name + ": " +
                                 std::string(st.message()));
  }
  switch (cur_t->kind) {
    case Kind::kInt32: return ParseInt<int32_t>(value, cur);
    case Kind::kInt64: return ParseInt<int64_t>(value, cur);
    case Kind::kString: *static_cast<std::string*>(cur) = std::string(value); return base::OkStatus();
    case Kind::kFloat32:
    case Kind::kFloat64: return ParseFloat(value, cur_t->kind, cur);
    case Kind::kBool: return ParseBool(value, static_cast<bool*>(cur));
    case Kind::kList:
      if (cur_t->elem->kind == Kind::kString) {
        auto& out = *static_cast<std::vector<std::string>*>(cur);
        // The new texts replace the old list. Empty pieces are kept: "a,,b" gives three elements,
        // and an empty value gives one empty element, not an empty list.
        out.clear();
        size_t s = 0;
        for (;;) {
          size_t c = value.find(',', s);
          out.emplace_back(value.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s));
          if (c == std::string_view::npos) break;
          s = c + 1;
        }
        return base::OkStatus();
      }
      break;
    default: break;
  }
  // A byte list is a list like any other to the user: named "slice".
  std::string_view kind = cur_t->kind == Kind::kBytes ? "slice" : KindName(cur_t->kind);
  return base::InvalidArgument("Unable to set type " + std::string(kind) + ".");
}

}  // namespace unicorv::machinery::reflect
