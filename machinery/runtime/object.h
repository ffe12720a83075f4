// Objects: any described record held by the scheme, the serializers and the
// generic machinery, with its type information.
//
// An `Object` owns one record of a described type (a Pod, a Status, an
// Unknown ...) and copies it deeply when copied; `ObjectPtr` shares one. A
// default-constructed Object is the absent object. Type information is read
// and written through `ObjectKind`, a view of the record's "apiVersion" and
// "kind" members (records without them have the empty object kind).
//
//   runtime::ObjectPtr obj = runtime::MakeObject(pod);
//   obj->GetObjectKind().SetGroupVersionKind({"", "v1", "Pod"});
//   Pod* p = obj->As<Pod>();
//
// Thread safety: values; share across threads only for reading.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/status.h"
#include "machinery/reflect/leaf.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::machinery::runtime {

using reflect::TypeInfo;
using schema::GroupVersionKind;

// The type information of an object: a view of its apiVersion and kind. The
// empty object kind (no members) always reports the empty kind and ignores
// settings.
class ObjectKind {
 public:
  ObjectKind() = default;
  ObjectKind(std::string* api_version, std::string* kind) : api_version_(api_version), kind_(kind) {}
  // FromAPIVersionAndKind of the two members.
  schema::GroupVersionKind GroupVersionKind() const;
  // Stores ToAPIVersionAndKind of gvk.
  void SetGroupVersionKind(const schema::GroupVersionKind& gvk);
  bool is_empty_kind() const { return kind_ == nullptr; }

 private:
  std::string* api_version_ = nullptr;
  std::string* kind_ = nullptr;
};

// The view of a record's type information: its (promoted) JSON members
// "apiVersion" and "kind", when both are texts.
ObjectKind ObjectKindOf(const TypeInfo* t, void* record);

class Object {
 public:
  Object() = default;
  // A new zero-valued record of type t (REQUIRES t a record or leaf).
  static Object New(const TypeInfo* t);
  template <typename T>
  static Object From(T value) {
    Object o;
    o.type_ = reflect::TypeOf<T>();
    o.rec_ = new T(std::move(value));
    return o;
  }

  Object(const Object& o);
  Object(Object&& o) noexcept : type_(o.type_), rec_(o.rec_) { o.type_ = nullptr; o.rec_ = nullptr; }
  Object& operator=(const Object& o);
  Object& operator=(Object&& o) noexcept;
  ~Object();

  bool empty() const { return rec_ == nullptr; }
  explicit operator bool() const { return rec_ != nullptr; }
  const TypeInfo* type() const { return type_; }
  void* record() { return rec_; }
  const void* record() const { return rec_; }

  // The record when it is a T, else nullptr.
  template <typename T>
  T* As() { return type_ == reflect::TypeOf<T>() ? static_cast<T*>(rec_) : nullptr; }
  template <typename T>
  const T* As() const { return type_ == reflect::TypeOf<T>() ? static_cast<const T*>(rec_) : nullptr; }

  ObjectKind GetObjectKind() { return rec_ ? ObjectKindOf(type_, rec_) : ObjectKind(); }
  schema::GroupVersionKind Kind() const { return const_cast<Object*>(this)->GetObjectKind().GroupVersionKind(); }

  // The record's type name, "<nil>" for the absent object.
  std::string TypeName() const { return type_ ? type_->name : "<nil>"; }

  friend bool operator==(const Object& a, const Object& b) {
    if (a.rec_ == nullptr || b.rec_ == nullptr) return a.rec_ == b.rec_;
    return a.type_ == b.type_ && a.type_->equal(a.rec_, b.rec_);
  }

 private:
  const TypeInfo* type_ = nullptr;
  void* rec_ = nullptr;
};

using ObjectPtr = std::shared_ptr<Object>;

template <typename T>
ObjectPtr MakeObject(T value) {
  return std::make_shared<Object>(Object::From(std::move(value)));
}

// Object as a member of a record (an embedded object slot): JSON writes the
// object's own JSON form (null when absent); reading JSON into a slot fails,
// since the slot does not say what to make; protobuf writes the record's
// body.
UNICORV_DECLARE_LEAF(Object);

}  // namespace unicorv::machinery::runtime
