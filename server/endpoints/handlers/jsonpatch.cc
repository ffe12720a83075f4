/*
 * Runs a JSON patch on a working copy and hands the copy back only when the whole list of
 * operations has succeeded. ApplyJSONPatch parses both texts and calls ApplyJSONPatchValue, which
 * feeds the operations in order to one Patching object. There ApplyOne checks the operation's
 * members, turns pointers into token lists and checks nesting where a change could deepen the
 * document. Add, Remove and Replace then change the tree and adjust two running counts, JSON bytes
 * and moved list elements, which Apply compares with the limits after each operation.
 */
#include "server/endpoints/handlers/jsonpatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/strings/quote.h"

namespace unicorv::server::endpoints::handlers {

namespace {

using machinery::reflect::Value;
using machinery::reflect::ValueList;
using machinery::reflect::ValueMap;
using base::strings::Quote;

// Malformed operations, missing places, failed tests and too deep results get this code; the size
// and moved-element limits in Patching::Apply answer with kErrPatchTooLarge instead.
base::Status Bad(std::string m) { return base::InvalidArgument(std::move(m)); }

// "/a/b~1c" -> {"a", "b/c"}; "" -> {} (the whole document).
base::Result<std::vector<std::string>> ParsePointer(std::string_view p) {
  std::vector<std::string> out;
  if (p.empty()) return out;
  if (p[0] != '/') return Bad("JSON pointer must be empty or start with a \"/\": " + Quote(p));
  p.remove_prefix(1);
  // Each pass takes the token up to the next slash, so a slash at the end still yields a last,
  // empty token: "/" gives {""} and "/a/" gives {"a", ""}.
  while (true) {
    size_t slash = p.find('/');
    std::string_view raw = p.substr(0, slash);
    std::string tok;
    // Escapes are decoded in one pass and a decoded character is not read again, so "~01" becomes
    // "~1", not "/". A "~" before anything but 0 or 1, or at the end of a token, fails the
    // pointer.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        tok += raw[i];
      } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        tok += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        return Bad("invalid escape in JSON pointer: " + Quote(std::string(raw)));
      }
    }
    out.push_back(std::move(tok));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// An array index: digits without a leading zero, below `limit` (inclusive
// when `allow_end`), or "-" for the end when `allow_end`.
base::Result<size_t> Index(const std::string& tok, size_t size, bool allow_end) {
  // Lookups and removals pass false, so for them "-" goes on to the digit check and is refused
  // there.
  if (allow_end && tok == "-") return size;
  // Eighteen digits stay below 10^18, so the sum below cannot overflow a 64-bit size_t. "0"
  // passes; "01" and "" do not.
  if (tok.empty() || tok.size() > 18 || (tok.size() > 1 && tok[0] == '0')) return Bad("invalid array index " + Quote(tok));
  size_t n = 0;
  for (char c : tok) {
    if (c < '0' || c > '9') return Bad("invalid array index " + Quote(tok));
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  // In a list of 3, index 3 is good for an insertion, which then appends, and out of bounds for a
  // lookup.
  if (n > size || (n == size && !allow_end)) return Bad(fmt::format("array index {} out of bounds", n));
  return n;
}

// The container holding the last token, or null for the root.
base::Result<Value*> Parent(Value& doc, const std::vector<std::string>& path) {
  Value* at = &doc;
  // Stops one token early: for "/a/0/b" it walks "a" and "0" and returns what holds "b". The test
  // is i + 1 < size because size - 1 would wrap for an empty path, which yields the document
  // itself. The result may be a scalar, so callers check its type before they use the last token.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const std::string& tok = path[i];
    if (at->is_map()) {
      auto it = at->as_map().find(tok);
      if (it == at->as_map().end()) return Bad("missing member " + Quote(tok));
      at = &it->second;
    } else if (at->is_list()) {
      UNICORV_ASSIGN_OR_RETURN(size_t n, Index(tok, at->as_list().size(), false));
      at = &at->as_list()[n];
    } else {
      return Bad("cannot descend into a scalar at " + Quote(tok));
    }
  }
  return at;
}

// The value at `path`, in place.
base::Result<const Value*> Find(Value& doc, const std::vector<std::string>& path) {
  // The pointer returned reaches into doc, so it is good only until the document next changes.
  if (path.empty()) return &doc;
  UNICORV_ASSIGN_OR_RETURN(Value * parent, Parent(doc, path));
  const std::string& last = path.back();
  if (parent->is_map()) {
    auto it = parent->as_map().find(last);
    if (it == parent->as_map().end()) return Bad("missing member " + Quote(last));
    return &it->second;
  }
  if (parent->is_list()) {
    UNICORV_ASSIGN_OR_RETURN(size_t n, Index(last, parent->as_list().size(), false));
    return &parent->as_list()[n];
  }
  return Bad("cannot read from a scalar at " + Quote(last));
}

// The compact JSON size of a value (texts counted without their escapes)
// and its nesting depth (a scalar's is 0).
struct Measure {
  size_t bytes = 0;
  size_t depth = 0;
};

// to_chars writes no terminator; the length is its end pointer less the start of buf. A 64-bit
// integer takes at most 20 characters, so buf always has room.
size_t NumberBytes(const Value& v) {
  char buf[32];
  switch (v.type()) {
    case Value::Type::kInt: return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v.as_int()).ptr - buf);
    case Value::Type::kUint: return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v.as_uint()).ptr - buf);
    default: return machinery::reflect::FormatJsonDouble(v.as_double()).size();
  }
}

// Recursion is bounded: every document and value a patch holds is at most
// max_depth deep, as it checks.
Measure Measured(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return {4, 0};
    case Value::Type::kBool: return {v.as_bool() ? 4u : 5u, 0};
    case Value::Type::kString: return {v.as_string().size() + 2, 0};
    case Value::Type::kList: {
      const ValueList& l = v.as_list();
      // Brackets plus the commas between elements; the empty check keeps size() - 1 from wrapping.
      // [1,2,3] comes to 2 + 2 + 3 = 7 bytes, and an empty list still has depth 1.
      Measure m{2 + (l.empty() ? 0 : l.size() - 1), 1};
      for (const Value& e : l) {
        Measure c = Measured(e);
        m.bytes += c.bytes;
        m.depth = std::max(m.depth, c.depth + 1);
      }
      return m;
    }
    case Value::Type::kMap: {
      const ValueMap& mm = v.as_map();
      Measure m{2 + (mm.empty() ? 0 : mm.size() - 1), 1};
      for (const auto& [k, e] : mm) {
        Measure c = Measured(e);
        // The 3 is two quotes and a colon, so {"a":1} comes to 2 + 1 + 3 + 1 = 7 bytes.
        m.bytes += k.size() + 3 + c.bytes;
        m.depth = std::max(m.depth, c.depth + 1);
      }
      return m;
    }
    default: return {NumberBytes(v), 0};
  }
}

// What a member or element adds to its container besides its value: the
// quoted name and colon of a member, and a comma when it has neighbours.
size_t SlotBytes(const Value& parent, const std::string& last, bool neighbours) {
  return (parent.is_map() ? last.size() + 3 : 0) + (neighbours ? 1 : 0);
}

// One patch run over a working document whose size it keeps.
class Patching {
 public:
  Patching(Value& doc, const JSONPatchLimits& limits) : doc_(doc), limits_(limits) {
    Measure m = Measured(doc);
    bytes_ = m.bytes;
    // A document that starts above the limit sets its own size as the ceiling: with a limit of 10
    // and a start of 108 bytes, 108 still passes and 109 does not.
    max_bytes_ = std::max(limits.max_bytes, bytes_);
  }

  // The counts are checked after the operation has changed the working copy, so the caller must
  // drop that copy on error. Moved elements are checked first and give the error when both limits
  // are passed. The index counts from 0, the message from 1.
  base::Status Apply(const Value& op, size_t index) {
    UNICORV_RETURN_IF_ERROR(ApplyOne(op));
    if (moved_ > limits_.max_moved) {
      return base::Status(kErrPatchTooLarge, fmt::format("the patch moves more than {} list elements at operation {}",
                                                         limits_.max_moved, index + 1));
    }
    // The message gives the configured limit, which is lower than max_bytes_ when the document
    // started out larger.
    if (bytes_ > max_bytes_) {
      return base::Status(kErrPatchTooLarge,
                          fmt::format("the patched document exceeds the limit of {} bytes at operation {}",
                                      limits_.max_bytes, index + 1));
    }
    return base::OkStatus();
  }

 private:
  // The depth a value of `depth` would have at `path`.
  base::Status CheckDepth(const std::vector<std::string>& path, size_t depth) const {
    // Each token of the path is one container around the value: [1] has depth 1, so at /a/b it
    // makes 2 + 1 = 3 levels. Callers check this before they insert.
    if (path.size() + depth > limits_.max_depth) {
      return Bad(fmt::format("the patched document would be nested deeper than {} levels", limits_.max_depth));
    }
    return base::OkStatus();
  }

  // Adds `v`, whose JSON size is `value_bytes` (0 for a value moved within the document).
  base::Status Add(const std::vector<std::string>& path, Value v, size_t value_bytes) {
    if (path.empty()) {
      doc_ = std::move(v);
      bytes_ = value_bytes;
      return base::OkStatus();
    }
    UNICORV_ASSIGN_OR_RETURN(Value * parent, Parent(doc_, path));
    const std::string& last = path.back();
    if (parent->is_map()) {
      // try_emplace tells a new member from one being overwritten. A new one adds its name and, as
      // size() is read after the insertion, a comma if it is not alone. An old one keeps its name
      // and gives back only its value's bytes, which must be measured before the assignment below.
      auto [it, added] = parent->as_map().try_emplace(last);
      if (added) {
        bytes_ += SlotBytes(*parent, last, parent->as_map().size() > 1);
      } else {
        // The count is unsigned; min stops it at 0 instead of letting it wrap.
        bytes_ -= std::min(bytes_, Measured(it->second).bytes);
      }
      it->second = std::move(v);
      bytes_ += value_bytes;
      return base::OkStatus();
    }
    if (parent->is_list()) {
      ValueList& l = parent->as_list();
      UNICORV_ASSIGN_OR_RETURN(size_t n, Index(last, l.size(), true));
      // Read before the insert: the elements from n on shift by one, so an append counts 0 and an
      // insert at the front of 4000 elements counts 4000.
      moved_ += l.size() - n;
      l.insert(l.begin() + static_cast<std::ptrdiff_t>(n), std::move(v));
      bytes_ += value_bytes + SlotBytes(*parent, last, l.size() > 1);
      return base::OkStatus();
    }
    return Bad("cannot add to a scalar at " + Quote(last));
  }

  // Removes and returns the value at `path`; its bytes leave the count only
  // when `count_value` (a move keeps them).
  base::Result<Value> Remove(const std::vector<std::string>& path, bool count_value) {
    // This also guards path.back() below, which needs at least one token.
    if (path.empty()) return Bad("cannot remove the whole document");
    UNICORV_ASSIGN_OR_RETURN(Value * parent, Parent(doc_, path));
    const std::string& last = path.back();
    Value v;
    if (parent->is_map()) {
      auto it = parent->as_map().find(last);
      if (it == parent->as_map().end()) return Bad("missing member " + Quote(last));
      v = std::move(it->second);
      parent->as_map().erase(it);
    } else if (parent->is_list()) {
      ValueList& l = parent->as_list();
      UNICORV_ASSIGN_OR_RETURN(size_t n, Index(last, l.size(), false));
      v = std::move(l[n]);
      // Only the elements behind the removed one shift: taking the first of 4000 counts 3999,
      // taking the last counts 0.
      moved_ += l.size() - n - 1;
      l.erase(l.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      return Bad("cannot remove from a scalar at " + Quote(last));
    }
    // Read after the erase, so anything left means a comma went too. Taking "a" out of
    // {"a":1,"b":2} frees 1 + 3 + 1 bytes of slot and 1 of value, from 13 down to 7.
    bool neighbours = parent->is_map() ? !parent->as_map().empty() : !parent->as_list().empty();
    size_t gone = SlotBytes(*parent, last, neighbours) + (count_value ? Measured(v).bytes : 0);
    bytes_ -= std::min(bytes_, gone);
    return v;
  }

  // A remove and an add at the same place, made in place: a list's other
  // elements stay where they are.
  base::Status Replace(const std::vector<std::string>& path, Value v, size_t value_bytes) {
    // Needs a path of at least one token; ApplyOne handles the whole document itself. Name, colon
    // and commas stay, so only the value's bytes are exchanged and moved_ is left alone.
    UNICORV_ASSIGN_OR_RETURN(Value * parent, Parent(doc_, path));
    const std::string& last = path.back();
    Value* at = nullptr;
    if (parent->is_map()) {
      auto it = parent->as_map().find(last);
      if (it == parent->as_map().end()) return Bad("missing member " + Quote(last));
      at = &it->second;
    } else if (parent->is_list()) {
      UNICORV_ASSIGN_OR_RETURN(size_t n, Index(last, parent->as_list().size(), false));
      at = &parent->as_list()[n];
    } else {
      return Bad("cannot remove from a scalar at " + Quote(last));
    }
    // The old value has to be measured before the next line overwrites it.
    bytes_ -= std::min(bytes_, Measured(*at).bytes);
    *at = std::move(v);
    bytes_ += value_bytes;
    return base::OkStatus();
  }

  base::Status ApplyOne(const Value& op);

  Value& doc_;
  const JSONPatchLimits& limits_;
  // Counted as Measured counts, and adjusted by what a change adds or frees rather than by
  // measuring the document again.
  size_t bytes_ = 0;
  size_t max_bytes_ = 0;
  size_t moved_ = 0;  // list elements moved by adds and removes
};

// JSON equality: numbers by value, whatever their representation.
bool Equal(const Value& a, const Value& b) {
  auto num = [](const Value& v, double* out) {
    switch (v.type()) {
      case Value::Type::kInt: *out = static_cast<double>(v.as_int()); return true;
      case Value::Type::kUint: *out = static_cast<double>(v.as_uint()); return true;
      case Value::Type::kDouble: *out = v.as_double(); return true;
      default: return false;
    }
  };
  double x, y;
  if (num(a, &x) && num(b, &y)) {
    // Numbers of one type are compared without a conversion, since a double cannot tell 2^53 from
    // 2^53 + 1. Mixed types meet as doubles, so 1 equals 1.0.
    if (a.type() == b.type()) return a == b;
    return x == y;
  }
  if (a.type() != b.type()) return false;
  if (a.is_list()) {
    const auto &l = a.as_list(), &r = b.as_list();
    if (l.size() != r.size()) return false;
    for (size_t i = 0; i < l.size(); ++i) {
      // Recursing instead of using == gives nested numbers the same treatment: [1] equals [1.0].
      if (!Equal(l[i], r[i])) return false;
    }
    return true;
  }
  if (a.is_map()) {
    const auto &l = a.as_map(), &r = b.as_map();
    if (l.size() != r.size()) return false;
    for (const auto& [k, v] : l) {
      // Sizes are equal and keys unique, so finding each key of l in r also shows that r has no
      // others.
      auto it = r.find(k);
      if (it == r.end() || !Equal(v, it->second)) return false;
    }
    return true;
  }
  return a == b;
}

base::Result<std::vector<std::string>> PointerMember(const Value& op, std::string_view name) {
  const Value* p = op.Find(name);
  if (!p || !p->is_string()) return Bad(fmt::format("operation is missing the {} member", Quote(name)));
  return ParsePointer(p->as_string());
}

// Compares whole tokens: /a is a prefix of /a/b but not of /ab, nor of itself. The size test comes
// first so that std::equal cannot read past the end of b. An empty path is a prefix of any other,
// which stops a move of the whole document into itself.
bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

base::Status Patching::ApplyOne(const Value& op) {
  if (!op.is_map()) return Bad("a patch operation must be an object");
  const Value* name = op.Find("op");
  if (!name || !name->is_string()) return Bad("operation is missing the \"op\" member");
  const std::string& o = name->as_string();
  // Parsed before the kind of operation is looked at, so an unknown operation without a path is
  // reported for its path.
  UNICORV_ASSIGN_OR_RETURN(auto path, PointerMember(op, "path"));
  // Called only for add, replace and test, so the other kinds need no value. It returns a copy
  // because the patch is const, and add and replace move that copy into the document.
  auto value = [&]() -> base::Result<Value> {
    const Value* v = op.Find("value");
    if (!v) return Bad("operation " + Quote(o) + " is missing the \"value\" member");
    return *v;
  };
  if (o == "add") {
    UNICORV_ASSIGN_OR_RETURN(Value v, value());
    Measure m = Measured(v);
    UNICORV_RETURN_IF_ERROR(CheckDepth(path, m.depth));
    return Add(path, std::move(v), m.bytes);
  }
  if (o == "remove") return Remove(path, true).status();
  if (o == "replace") {
    UNICORV_ASSIGN_OR_RETURN(Value v, value());
    Measure m = Measured(v);
    UNICORV_RETURN_IF_ERROR(CheckDepth(path, m.depth));
    // The root has no parent for Replace to look in, so it is swapped here and the count set
    // afresh.
    if (path.empty()) {
      doc_ = std::move(v);
      bytes_ = m.bytes;
      return base::OkStatus();
    }
    return Replace(path, std::move(v), m.bytes);
  }
  if (o == "move") {
    UNICORV_ASSIGN_OR_RETURN(auto from, PointerMember(op, "from"));
    if (from == path) return base::OkStatus();
    if (IsPrefix(from, path)) return Bad("cannot move a value into one of its own children");
    if (path.size() > from.size()) {
      // Only a move to a deeper place can deepen the document.
      UNICORV_ASSIGN_OR_RETURN(const Value* v, Find(doc_, from));
      UNICORV_RETURN_IF_ERROR(CheckDepth(path, Measured(*v).depth));
    }
    // Remove leaves the value's own bytes in the count, so giving them to Add again would count
    // them twice. Moving /a/1 to /b/c in {"a":[1,2,3],"b":{}} takes off 1 for the comma and adds 4
    // for the name: 20 - 1 + 4 = 23 bytes.
    UNICORV_ASSIGN_OR_RETURN(Value v, Remove(from, false));
    // The target is resolved after the removal, so its indices leave out the moved element: moving
    // /0 to /2 in [1,2,3] gives [2,3,1].
    return Add(path, std::move(v), 0);
  }
  if (o == "copy") {
    UNICORV_ASSIGN_OR_RETURN(auto from, PointerMember(op, "from"));
    UNICORV_ASSIGN_OR_RETURN(const Value* found, Find(doc_, from));
    // Copied before Add, because found points into the document and Add may insert into the very
    // list that holds it.
    Value v = *found;
    Measure m = Measured(v);
    UNICORV_RETURN_IF_ERROR(CheckDepth(path, m.depth));
    return Add(path, std::move(v), m.bytes);
  }
  if (o == "test") {
    UNICORV_ASSIGN_OR_RETURN(Value want, value());
    UNICORV_ASSIGN_OR_RETURN(const Value* got, Find(doc_, path));
    // PointerMember has already found "path" to be a string, so this lookup can be dereferenced.
    if (!Equal(*got, want)) return Bad("testing value " + Quote(op.Find("path")->as_string()) + " failed");
    return base::OkStatus();
  }
  return Bad("unexpected kind of operation: " + Quote(o));
}

}  // namespace

base::Status ApplyJSONPatchValue(Value& doc, const Value& ops, const JSONPatchLimits& limits) {
  if (!ops.is_list()) return Bad("a JSON patch must be an array of operations");
  // Patching changes its tree in place, and a move can fail after its removal is done, so it gets
  // a copy that an early return simply drops.
  Value work = doc;
  Patching p(work, limits);
  const ValueList& list = ops.as_list();
  for (size_t i = 0; i < list.size(); ++i) UNICORV_RETURN_IF_ERROR(p.Apply(list[i], i));
  doc = std::move(work);
  return base::OkStatus();
}

// The result is serialized anew from the tree, so even an empty patch does not keep the whitespace
// of the text given.
base::Result<std::string> ApplyJSONPatch(std::string_view doc, std::string_view ops, const JSONPatchLimits& limits) {
  Value d, p;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::ParseJsonValue(doc, &d));
  UNICORV_RETURN_IF_ERROR(machinery::reflect::ParseJsonValue(ops, &p));
  UNICORV_RETURN_IF_ERROR(ApplyJSONPatchValue(d, p, limits));
  return machinery::reflect::ValueToJson(d);
}

}  // namespace unicorv::server::endpoints::handlers
