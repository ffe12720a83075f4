#include "server/endpoints/handlers/jsonpatch.h"

#include <fmt/format.h>

#include <cmath>

#include "base/strings/quote.h"

namespace unicorv::server::endpoints::handlers {

namespace {

using machinery::reflect::Value;
using machinery::reflect::ValueList;
using machinery::reflect::ValueMap;
using base::strings::Quote;

base::Status Bad(std::string m) { return base::InvalidArgument(std::move(m)); }

// "/a/b~1c" -> {"a", "b/c"}; "" -> {} (the whole document).
base::Result<std::vector<std::string>> ParsePointer(std::string_view p) {
  std::vector<std::string> out;
  if (p.empty()) return out;
  if (p[0] != '/') return Bad("JSON pointer must be empty or start with a \"/\": " + Quote(p));
  p.remove_prefix(1);
  while (true) {
    size_t slash = p.find('/');
    std::string_view raw = p.substr(0, slash);
    std::string tok;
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
  if (allow_end && tok == "-") return size;
  if (tok.empty() || tok.size() > 18 || (tok.size() > 1 && tok[0] == '0')) return Bad("invalid array index " + Quote(tok));
  size_t n = 0;
  for (char c : tok) {
    if (c < '0' || c > '9') return Bad("invalid array index " + Quote(tok));
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n > size || (n == size && !allow_end)) return Bad(fmt::format("array index {} out of bounds", n));
  return n;
}

// The container holding the last token, or null for the root.
base::Result<Value*> Parent(Value& doc, const std::vector<std::string>& path) {
  Value* at = &doc;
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

base::Result<Value> Get(Value& doc, const std::vector<std::string>& path) {
  if (path.empty()) return doc;
  UNICORV_ASSIGN_OR_RETURN(Value * parent, Parent(doc, path));
  const std::string& last = path.back();
  if (parent->is_map()) {
    auto it = parent->as_map().find(last);
    if (it == parent->as_map().end()) return Bad("missing member " + Quote(last));
    return it->second;
  }
  if (parent->is_list()) {
    UNICORV_ASSIGN_OR_RETURN(size_t n, Index(last, parent->as_list().size(), false));
    return parent->as_list()[n];
  }
  return Bad("cannot read from a scalar at " + Quote(last));
}

base::Status Add(Value& doc, const std::vector<std::string>& path, Value v) {
  if (path.empty()) {
    doc = std::move(v);
    return base::OkStatus();
  }
  UNICORV_ASSIGN_OR_RETURN(Value * parent, Parent(doc, path));
  const std::string& last = path.back();
  if (parent->is_map()) {
    parent->as_map()[last] = std::move(v);
    return base::OkStatus();
  }
  if (parent->is_list()) {
    ValueList& l = parent->as_list();
    UNICORV_ASSIGN_OR_RETURN(size_t n, Index(last, l.size(), true));
    l.insert(l.begin() + static_cast<std::ptrdiff_t>(n), std::move(v));
    return base::OkStatus();
  }
  return Bad("cannot add to a scalar at " + Quote(last));
}

base::Result<Value> Remove(Value& doc, const std::vector<std::string>& path) {
  if (path.empty()) return Bad("cannot remove the whole document");
  UNICORV_ASSIGN_OR_RETURN(Value * parent, Parent(doc, path));
  const std::string& last = path.back();
  if (parent->is_map()) {
    auto it = parent->as_map().find(last);
    if (it == parent->as_map().end()) return Bad("missing member " + Quote(last));
    Value v = std::move(it->second);
    parent->as_map().erase(it);
    return v;
  }
  if (parent->is_list()) {
    ValueList& l = parent->as_list();
    UNICORV_ASSIGN_OR_RETURN(size_t n, Index(last, l.size(), false));
    Value v = std::move(l[n]);
    l.erase(l.begin() + static_cast<std::ptrdiff_t>(n));
    return v;
  }
  return Bad("cannot remove from a scalar at " + Quote(last));
}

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
    if (a.type() == b.type()) return a == b;
    return x == y;
  }
  if (a.type() != b.type()) return false;
  if (a.is_list()) {
    const auto &l = a.as_list(), &r = b.as_list();
    if (l.size() != r.size()) return false;
    for (size_t i = 0; i < l.size(); ++i) {
      if (!Equal(l[i], r[i])) return false;
    }
    return true;
  }
  if (a.is_map()) {
    const auto &l = a.as_map(), &r = b.as_map();
    if (l.size() != r.size()) return false;
    for (const auto& [k, v] : l) {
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

bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

base::Status ApplyOne(Value& doc, const Value& op) {
  if (!op.is_map()) return Bad("a patch operation must be an object");
  const Value* name = op.Find("op");
  if (!name || !name->is_string()) return Bad("operation is missing the \"op\" member");
  const std::string& o = name->as_string();
  UNICORV_ASSIGN_OR_RETURN(auto path, PointerMember(op, "path"));
  auto value = [&]() -> base::Result<Value> {
    const Value* v = op.Find("value");
    if (!v) return Bad("operation " + Quote(o) + " is missing the \"value\" member");
    return *v;
  };
  if (o == "add") {
    UNICORV_ASSIGN_OR_RETURN(Value v, value());
    return Add(doc, path, std::move(v));
  }
  if (o == "remove") return Remove(doc, path).status();
  if (o == "replace") {
    UNICORV_ASSIGN_OR_RETURN(Value v, value());
    if (path.empty()) {
      doc = std::move(v);
      return base::OkStatus();
    }
    UNICORV_RETURN_IF_ERROR(Remove(doc, path));
    return Add(doc, path, std::move(v));
  }
  if (o == "move") {
    UNICORV_ASSIGN_OR_RETURN(auto from, PointerMember(op, "from"));
    if (from == path) return base::OkStatus();
    if (IsPrefix(from, path)) return Bad("cannot move a value into one of its own children");
    UNICORV_ASSIGN_OR_RETURN(Value v, Remove(doc, from));
    return Add(doc, path, std::move(v));
  }
  if (o == "copy") {
    UNICORV_ASSIGN_OR_RETURN(auto from, PointerMember(op, "from"));
    UNICORV_ASSIGN_OR_RETURN(Value v, Get(doc, from));
    return Add(doc, path, std::move(v));
  }
  if (o == "test") {
    UNICORV_ASSIGN_OR_RETURN(Value want, value());
    UNICORV_ASSIGN_OR_RETURN(Value got, Get(doc, path));
    if (!Equal(got, want)) return Bad("testing value " + Quote(op.Find("path")->as_string()) + " failed");
    return base::OkStatus();
  }
  return Bad("unexpected kind of operation: " + Quote(o));
}

}  // namespace

base::Status ApplyJSONPatchValue(Value& doc, const Value& ops) {
  if (!ops.is_list()) return Bad("a JSON patch must be an array of operations");
  Value work = doc;
  for (const Value& op : ops.as_list()) UNICORV_RETURN_IF_ERROR(ApplyOne(work, op));
  doc = std::move(work);
  return base::OkStatus();
}

base::Result<std::string> ApplyJSONPatch(std::string_view doc, std::string_view ops) {
  Value d, p;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::ParseJsonValue(doc, &d));
  UNICORV_RETURN_IF_ERROR(machinery::reflect::ParseJsonValue(ops, &p));
  UNICORV_RETURN_IF_ERROR(ApplyJSONPatchValue(d, p));
  return machinery::reflect::ValueToJson(d);
}

}  // namespace unicorv::server::endpoints::handlers
