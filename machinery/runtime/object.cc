/*
 * Holds a record whose type is known only at run time, as a pair of type description and record
 * pointer. Object owns the record and makes, copies and destroys it through the functions of its
 * type. ObjectKind is a view on the record's apiVersion and kind texts, found by ObjectKindOf. The
 * leaf operations at the end let an Object sit as a member inside other records, for JSON and for
 * proto.
 */
#include "machinery/runtime/object.h"

#include "machinery/reflect/json.h"
#include "machinery/reflect/proto.h"

namespace unicorv::machinery::runtime {

schema::GroupVersionKind ObjectKind::GroupVersionKind() const {
  // ObjectKindOf sets both pointers or neither, so testing one is enough.
  if (kind_ == nullptr) return {};
  return schema::FromAPIVersionAndKind(*api_version_, *kind_);
}

void ObjectKind::SetGroupVersionKind(const schema::GroupVersionKind& gvk) {
  if (kind_ == nullptr) return;
  auto [v, k] = gvk.ToAPIVersionAndKind();
  *api_version_ = std::move(v);
  *kind_ = std::move(k);
}

ObjectKind ObjectKindOf(const TypeInfo* t, void* record) {
  if (t == nullptr || t->kind != reflect::Kind::kRecord) return ObjectKind();
  std::string* api = nullptr;
  std::string* kind = nullptr;
  for (const reflect::JsonMember& m : t->record->json_members) {
    // A member counts only if it is a text, since its address is cast to std::string below.
    if (m.field->type()->kind != reflect::Kind::kString) continue;
    if (m.name == "apiVersion") api = static_cast<std::string*>(m.Get(record));
    else if (m.name == "kind") kind = static_cast<std::string*>(m.Get(record));
  }
  // Both members are required. The view points into the record and must not outlive it.
  if (api == nullptr || kind == nullptr) return ObjectKind();
  return ObjectKind(api, kind);
}

Object Object::New(const TypeInfo* t) {
  Object o;
  o.type_ = t;
  o.rec_ = t->make();
  return o;
}

Object::Object(const Object& o) : type_(o.type_) {
  if (o.rec_) {
    rec_ = type_->make();
    type_->copy(o.rec_, rec_);
  }
}

Object& Object::operator=(const Object& o) {
  if (this != &o) {
    // The copy is finished before the old record is given up, so if copying throws, this object is
    // unchanged.
    Object tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    if (rec_) type_->destroy(rec_);
    type_ = o.type_;
    rec_ = o.rec_;
    // Clearing the source leaves it empty, so its destructor does not destroy the record a second
    // time.
    o.type_ = nullptr;
    o.rec_ = nullptr;
  }
  return *this;
}

Object::~Object() {
  if (rec_) type_->destroy(rec_);
}

namespace {

const reflect::LeafOps kObjectOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) {
      const auto& o = *static_cast<const Object*>(v);
      if (o.empty()) {
        w.Null();
        return;
      }
      // NaN inside an embedded object cannot be written; it becomes null.
      std::string out;
      // Encoding into a separate text keeps a half-written object out of the outer document when
      // it fails.
      if (reflect::EncodeJson(o.type(), o.record(), &out, {.escape_html = w.escape_html()}).ok()) w.Raw(out);
      else w.Null();
    },
    .read_json = [](reflect::JsonReader& r, void* v) -> base::Status {
      // The slot does not say which type to create, so null is the one value that can be read
      // here.
      if (r.Peek() == reflect::JsonToken::kNull) {
        *static_cast<Object*>(v) = Object();
        return r.ReadNull();
      }
      return base::InvalidArgument("json: cannot unmarshal into an embedded object of unknown kind");
    },
    .proto_size = [](const void* v) {
      const auto& o = *static_cast<const Object*>(v);
      return o.empty() ? size_t{0} : reflect::ProtoSize(o.type(), o.record());
    },
    .proto_write = [](const void* v, uint8_t* p) {
      const auto& o = *static_cast<const Object*>(v);
      if (o.empty()) return p;
      // The size comes from the same function proto_size uses, so the bytes written agree with the
      // length announced for this member.
      size_t n = reflect::ProtoSize(o.type(), o.record());
      return reflect::EncodeProtoTo(o.type(), o.record(), p, n);
    },
    .proto_read = [](std::string_view body, void* v) -> base::Status {
      // An empty slot is written as an empty message: it reads back empty,
      // as JSON null does.
      if (body.empty()) {
        *static_cast<Object*>(v) = Object();
        return base::OkStatus();
      }
      return base::InvalidArgument("proto: cannot unmarshal into an embedded object of unknown kind");
    },
    .is_empty = [](const void* v) { return static_cast<const Object*>(v)->empty(); },
};

}  // namespace

UNICORV_LEAF(Object, kObjectOps)

}  // namespace unicorv::machinery::runtime
