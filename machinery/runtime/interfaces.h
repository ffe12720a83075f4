// The contracts the scheme serves and the serializers and codecs build on.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "machinery/runtime/object.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::machinery::runtime {

using schema::GroupVersion;
using schema::GroupVersioner;

// The internal version of every group.
inline constexpr char kAPIVersionInternal[] = "__internal";

// The kinds of a type, read only and shared: a scheme hands out the list it
// keeps (a type such as a watch event is registered in every group) without
// copying it for each question.
class KindList {
 public:
  KindList() = default;
  KindList(std::initializer_list<GroupVersionKind> kinds)
      : kinds_(std::make_shared<const std::vector<GroupVersionKind>>(kinds)) {}
  explicit KindList(std::shared_ptr<const std::vector<GroupVersionKind>> kinds) : kinds_(std::move(kinds)) {}

  const std::vector<GroupVersionKind>& get() const { return kinds_ ? *kinds_ : None(); }
  operator const std::vector<GroupVersionKind>&() const { return get(); }
  bool empty() const { return get().empty(); }
  size_t size() const { return get().size(); }
  const GroupVersionKind& front() const { return get().front(); }
  const GroupVersionKind& operator[](size_t i) const { return get()[i]; }
  std::vector<GroupVersionKind>::const_iterator begin() const { return get().begin(); }
  std::vector<GroupVersionKind>::const_iterator end() const { return get().end(); }
  friend bool operator==(const KindList& a, const std::vector<GroupVersionKind>& b) { return a.get() == b; }

 private:
  static const std::vector<GroupVersionKind>& None() {
    static const std::vector<GroupVersionKind>& none = *new std::vector<GroupVersionKind>();
    return none;
  }
  std::shared_ptr<const std::vector<GroupVersionKind>> kinds_;
};

struct ObjectKindsResult {
  KindList kinds;  // registration order; the first is preferred
  bool unversioned = false;
};

class ObjectTyper {
 public:
  virtual ~ObjectTyper() = default;
  virtual base::Result<ObjectKindsResult> ObjectKinds(const Object& obj) const = 0;
  virtual bool Recognizes(const GroupVersionKind& gvk) const = 0;
};

class ObjectCreater {
 public:
  virtual ~ObjectCreater() = default;
  virtual base::Result<ObjectPtr> New(const GroupVersionKind& gvk) const = 0;
};

class ObjectConvertor {
 public:
  virtual ~ObjectConvertor() = default;
  // Converts the record of `in` into the record of `out` (context: opaque).
  virtual base::Status Convert(const Object& in, Object* out, const void* context) const = 0;
  virtual base::Result<std::pair<std::string, std::string>> ConvertFieldLabel(std::string_view version,
                                                                             std::string_view kind,
                                                                             std::string_view label,
                                                                             std::string_view value) const = 0;
  // The result never shares data with `in`.
  virtual base::Result<ObjectPtr> ConvertToVersion(const ObjectPtr& in, const GroupVersioner& target) const = 0;
  // The kind ConvertToVersion(in, target) would label a plain copy of `in`
  // with (what its result's GetObjectKind reports), when that is all it
  // would do; nullopt when it would convert, fail, or cannot tell.
  virtual std::optional<GroupVersionKind> RelabelledKind(const Object& in, const GroupVersioner& target) const {
    return std::nullopt;
  }
};

class ObjectDefaulter {
 public:
  virtual ~ObjectDefaulter() = default;
  virtual void Default(Object* obj) const = 0;
};

class ObjectCopier {
 public:
  virtual ~ObjectCopier() = default;
  virtual base::Result<ObjectPtr> Copy(const Object& obj) const = 0;
};

// Serializers. `out` is appended to.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual base::Status Encode(const Object& obj, std::string* out) const = 0;
  // Encode of a copy of `obj` whose apiVersion and kind are gvk's
  // (ObjectKind::SetGroupVersionKind), `obj` itself untouched. Encoders that
  // write the two members apart from the rest override it to spare the copy.
  virtual base::Status EncodeAs(const Object& obj, const GroupVersionKind& gvk, std::string* out) const;
};

struct DecodeResult {
  ObjectPtr object;
  std::optional<GroupVersionKind> kind;  // the decoded kind, when known
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // `defaults` (may be null) completes a missing part of the data's kind;
  // `into` (may be null) is filled and returned when it is of the decoded
  // kind. On failure the result carries the error; `kind` may still be set
  // through DecodeWithKind.
  virtual base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind* defaults,
                                            const ObjectPtr& into) const = 0;
};

class Serializer : public Encoder, public Decoder {};
using Codec = Serializer;

}  // namespace unicorv::machinery::runtime
