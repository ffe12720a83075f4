#include "server/endpoints/params.h"

namespace unicorv::server::endpoints {

namespace reflect = machinery::reflect;
using reflect::Kind;

namespace {

bool IsIntegerKind(Kind k) {
  switch (k) {
    case Kind::kInt8: case Kind::kInt16: case Kind::kInt32: case Kind::kInt64:
    case Kind::kUint8: case Kind::kUint16: case Kind::kUint32: case Kind::kUint64:
      return true;
    default:
      return false;
  }
}

std::string DataType(const reflect::TypeInfo* t) {
  const reflect::TypeInfo* base = t->kind == Kind::kOptional ? t->elem : t;
  if (base->kind == Kind::kBool) return "boolean";
  if (IsIntegerKind(base->kind)) return "integer";
  if (base->kind == Kind::kFloat32 || base->kind == Kind::kFloat64) return "number";
  if (base->kind == Kind::kString) return "string";
  if (t->kind == Kind::kList) {
    const reflect::TypeInfo* e = t->elem->kind == Kind::kOptional ? t->elem->elem : t->elem;
    if (e->kind == Kind::kString) return "string";
    if (e->kind == Kind::kInt32) return "integer";
  }
  return t->name;
}

}  // namespace

std::vector<QueryParameter> ObjectParams(const reflect::TypeInfo* t, const std::map<std::string, std::string>& docs) {
  std::vector<QueryParameter> out;
  if (!t || t->kind != Kind::kRecord || !t->record) return out;
  for (const reflect::Field& f : t->record->fields) {
    const reflect::TypeInfo* ft = f.type();
    if (ft->kind == Kind::kRecord || ft->kind == Kind::kLeaf) continue;
    if (ft->kind == Kind::kOptional && (ft->elem->kind == Kind::kRecord || ft->elem->kind == Kind::kLeaf)) continue;
    if (f.is_inline() || f.skip_json() || f.json_name.empty()) continue;
    auto d = docs.find(f.json_name);
    out.push_back({f.json_name, d == docs.end() ? "" : d->second, DataType(ft)});
  }
  return out;
}

}  // namespace unicorv::server::endpoints
