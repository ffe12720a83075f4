#include "machinery/runtime/serializer/protobuf/protobuf.h"

#include <cstring>

#include "base/strings/quote.h"
#include "fmt/format.h"
#include "machinery/reflect/leaf.h"
#include "machinery/runtime/serializer/streaming/ready_decoder.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime::serializer::protobuf {
namespace {

constexpr std::string_view kMagicView(kMagic, 4);

// Kind empty: the source's kind; version empty and the source has one: the
// source's group and version together.
void Complete(GroupVersionKind* actual, const GroupVersionKind& src) {
  if (actual->Kind.empty()) actual->Kind = src.Kind;
  if (actual->Version.empty() && !src.Version.empty()) {
    actual->Group = src.Group;
    actual->Version = src.Version;
  }
}

// A holder's list after decoding into its last object.
base::Result<DecodeResult> IntoHolder(const ObjectPtr& holder, const GroupVersionKind* defaults,
                                      const std::function<base::Result<DecodeResult>(const ObjectPtr&)>& decode) {
  auto* vo = holder->As<VersionedObjects>();
  ObjectPtr last;
  if (!vo->Objects.empty()) last = std::make_shared<Object>(vo->Objects.back());
  UNICORV_ASSIGN_OR_RETURN(DecodeResult r, decode(last));
  if (!last || r.object.get() == last.get()) {
    vo->Objects = {*r.object};
  } else {
    vo->Objects = {*r.object, *last};
  }
  return DecodeResult{holder, r.kind};
}

// A record, or a leaf that reads and writes its own message body; anything
// else (a leaf with JSON form only) would call through absent hooks.
bool IsProtoMessage(const reflect::TypeInfo* t) {
  if (t->record != nullptr) return true;
  return t->leaf != nullptr && t->leaf->proto_size != nullptr && t->leaf->proto_write != nullptr &&
         t->leaf->proto_read != nullptr;
}

base::Status NotMarshalable(const Object& obj) {
  return base::InvalidArgument(fmt::format(
      "object {} does not implement the protobuf marshalling interface and cannot be encoded to a protobuf message",
      obj.TypeName()));
}

// What a missing kind or version is reported against: the envelope's type
// as its source form, else a fixed text; made only for the report.
struct MissingText {
  const TypeMeta* type_meta = nullptr;
  const char* fixed = "";
  std::string Text() const {
    if (type_meta == nullptr) return fixed;
    return fmt::format("runtime.TypeMeta{{APIVersion:{}, Kind:{}}}", base::strings::Quote(type_meta->APIVersion),
                       base::strings::Quote(type_meta->Kind));
  }
};

// `is_default`: the object was just made and holds its type's default value.
base::Status Fill(const Object& obj, std::string_view bytes, const reflect::ProtoLimits& limits,
                  bool is_default = false) {
  if (!IsProtoMessage(obj.type())) return NotMarshalable(obj);
  void* v = const_cast<void*>(obj.record());
  if (is_default) return reflect::DecodeProtoIntoDefault(bytes, obj.type(), v, limits);
  return reflect::DecodeProto(bytes, obj.type(), v, limits);
}

base::Result<DecodeResult> UnmarshalToObject(const ObjectTyper& typer, const ObjectCreater& creater,
                                             const GroupVersionKind& actual, const ObjectPtr& into,
                                             std::string_view bytes, const reflect::ProtoLimits& limits) {
  UNICORV_ASSIGN_OR_RETURN(ObjectPtr obj, UseOrCreateObject(typer, creater, actual, into));
  // The scheme makes its objects with their type's own make(), the value a
  // reset would copy in; other creaters may set fields of their own.
  const bool is_default = obj != into && dynamic_cast<const Scheme*>(&creater) != nullptr;
  UNICORV_RETURN_IF_ERROR(Fill(*obj, bytes, limits, is_default));
  return DecodeResult{obj, actual};
}

// The room an envelope needs around a nested object of `nested` bytes: its
// size without raw bytes, the object, and one tag byte plus at most 8 bytes
// of length for the raw field.
size_t EstimateUnknownSize(const Unknown& env, size_t nested) { return env.Size() + nested + 9; }

// Steps shared by both serializers once the actual kind and the body are known.
base::Result<DecodeResult> DecodeBody(const ObjectTyper& typer, const ObjectCreater& creater, GroupVersionKind actual,
                                      const ObjectPtr& into, std::string_view body, const MissingText& missing,
                                      const reflect::ProtoLimits& limits) {
  if (into) {
    auto kinds = typer.ObjectKinds(*into);
    if (!kinds.ok()) {
      if (!IsNotRegisteredError(kinds.status())) return kinds.status();
      UNICORV_RETURN_IF_ERROR(Fill(*into, body, limits));
      return DecodeResult{into, actual};
    }
    if (!kinds->kinds.empty()) {
      const GroupVersionKind& first = kinds->kinds.front();
      Complete(&actual, first);
      if (actual.Version.empty() && actual.Group.empty()) actual.Group = first.Group;
    }
  }
  if (actual.Kind.empty()) return NewMissingKindErr(missing.Text());
  if (actual.Version.empty()) return NewMissingVersionErr(missing.Text());
  return UnmarshalToObject(typer, creater, actual, into, body, limits);
}

class LengthDelimitedFramerImpl : public Framer, public ScanningFramer {
 public:
  std::unique_ptr<util::framer::ReadCloser> NewFrameReader(std::unique_ptr<util::framer::ReadCloser> r) const override {
    return util::framer::NewLengthDelimitedFrameReader(std::move(r));
  }
  std::unique_ptr<util::framer::FrameScanner> NewFrameScanner(size_t max_frame) const override {
    return util::framer::NewLengthDelimitedFrameScanner(max_frame);
  }
  std::unique_ptr<util::framer::Writer> NewFrameWriter(util::framer::Writer* w) const override {
    return util::framer::NewLengthDelimitedFrameWriter(w);
  }
};

}  // namespace

recognizer::Recognition Serializer::RecognizesData(std::string_view peek) const {
  if (peek.size() < 4) return {false, false, {}};
  return {peek.substr(0, 4) == kMagicView, false, {}};
}

base::Result<DecodeResult> Serializer::Decode(std::string_view data, const GroupVersionKind* defaults,
                                              const ObjectPtr& into) const {
  if (into && into->As<VersionedObjects>()) {
    return IntoHolder(into, defaults, [&](const ObjectPtr& last) { return DecodeOne(data, defaults, last); });
  }
  return DecodeOne(data, defaults, into);
}

base::Result<DecodeResult> Serializer::DecodeOne(std::string_view data, const GroupVersionKind* defaults,
                                                 const ObjectPtr& into) const {
  if (data.empty()) return base::InvalidArgument("empty data");
  if (data.size() < 4 || data.substr(0, 4) != kMagicView) {
    return base::InvalidArgument(
        "provided data does not appear to be a protobuf message, expected prefix [99 118 122 0]");
  }
  if (data.size() == 4) return base::InvalidArgument("empty body");
  if (data.size() > limits_.max_bytes) {
    return base::ResourceExhausted(fmt::format("protobuf message of {} bytes exceeds the limit", data.size()));
  }
  Unknown env;
  Unknown* u = into ? into->As<Unknown>() : nullptr;
  // Only an Unknown keeps the body's bytes; any other object is decoded
  // from `data` itself.
  std::string_view raw;
  UNICORV_RETURN_IF_ERROR(u ? env.Unmarshal(data.substr(4)) : env.UnmarshalViewingRaw(data.substr(4), &raw));
  GroupVersionKind actual = schema::FromAPIVersionAndKind(env.TypeMeta.APIVersion, env.TypeMeta.Kind);
  if (defaults) Complete(&actual, *defaults);
  if (into) {
    if (u) {
      *u = env;
      if (u->Raw.data.size() >= 4 && std::string_view(u->Raw.data).substr(0, 4) == kMagicView) {
        u->ContentType = kContentTypeProtobuf;
      }
      return DecodeResult{into, actual};
    }
  }
  return DecodeBody(*typer_, *creater_, actual, into, raw, MissingText{&env.TypeMeta}, limits_);
}

base::Status Serializer::Encode(const Object& obj, std::string* out) const {
  // An absent object marshals no message either: "object <nil> does not ...".
  if (obj.empty()) return NotMarshalable(obj);
  if (const Unknown* u = obj.As<Unknown>()) {
    const size_t at = out->size();
    out->resize(at + 4 + u->Size());
    std::memcpy(out->data() + at, kMagic, 4);
    uint8_t* end = u->MarshalTo(reinterpret_cast<uint8_t*>(out->data() + at + 4));
    out->resize(static_cast<size_t>(reinterpret_cast<char*>(end) - out->data()));
    return base::OkStatus();
  }
  if (!IsProtoMessage(obj.type())) return NotMarshalable(obj);
  return EncodeMessage(obj, obj.Kind(), out);
}

namespace {

// Whether the record's apiVersion and kind (ObjectKindOf's members, both
// present) lie outside its protobuf body, so that a label changes only the
// envelope.
bool KindOnlyInEnvelope(const reflect::TypeInfo* t) {
  if (t->kind != reflect::Kind::kRecord || t->leaf != nullptr || t->record == nullptr) return false;
  int found = 0;
  for (const reflect::JsonMember& m : t->record->json_members) {
    if (m.field->type()->kind != reflect::Kind::kString || (m.name != "apiVersion" && m.name != "kind")) continue;
    if (m.depth == 0 || m.path[0]->proto_number >= 0) return false;
    ++found;
  }
  return found == 2;
}

}  // namespace

base::Status Serializer::EncodeAs(const Object& obj, const GroupVersionKind& gvk, std::string* out) const {
  if (obj.empty() || obj.As<Unknown>() || !IsProtoMessage(obj.type()) || !KindOnlyInEnvelope(obj.type())) {
    return runtime::Serializer::EncodeAs(obj, gvk, out);
  }
  // As the labelled copy's kind would read back.
  auto [api_version, kind] = gvk.ToAPIVersionAndKind();
  return EncodeMessage(obj, schema::FromAPIVersionAndKind(api_version, kind), out);
}

base::Status Serializer::EncodeMessage(const Object& obj, const GroupVersionKind& gvk, std::string* out) const {
  Unknown env;
  env.TypeMeta.APIVersion = gvk.GroupVersionOf().String();
  env.TypeMeta.Kind = gvk.Kind;
  size_t nested = reflect::ProtoSize(obj.type(), obj.record());
  // Written in place after what `out` holds.
  const size_t at = out->size();
  out->resize(at + 4 + EstimateUnknownSize(env, nested));
  std::memcpy(out->data() + at, kMagic, 4);
  struct Ctx {
    const Object* obj;
    size_t size;
  } ctx{&obj, nested};
  auto writer = [](const void* c, uint8_t* p) -> base::Result<size_t> {
    const Ctx* x = static_cast<const Ctx*>(c);
    uint8_t* end = reflect::EncodeProtoTo(x->obj->type(), x->obj->record(), p, x->size);
    return static_cast<size_t>(end - p);
  };
  auto n = env.NestedMarshalTo(reinterpret_cast<uint8_t*>(out->data() + at + 4), writer, &ctx, nested,
                               obj.TypeName());
  if (!n.ok()) {
    out->resize(at);
    return n.status();
  }
  out->resize(at + 4 + *n);
  return base::OkStatus();
}

base::Result<DecodeResult> RawSerializer::Decode(std::string_view data, const GroupVersionKind* defaults,
                                                 const ObjectPtr& into) const {
  if (!into) {
    return base::InvalidArgument(
        "this serializer requires an object to decode into: &protobuf.RawSerializer{contentType:\"" +
        std::string(kContentTypeProtobuf) + "\"}");
  }
  if (into->As<VersionedObjects>()) {
    return IntoHolder(into, defaults, [&](const ObjectPtr& last) { return DecodeOne(data, defaults, last); });
  }
  return DecodeOne(data, defaults, into);
}

base::Result<DecodeResult> RawSerializer::DecodeOne(std::string_view data, const GroupVersionKind* defaults,
                                                    const ObjectPtr& into) const {
  if (data.empty()) return base::InvalidArgument("empty data");
  GroupVersionKind actual;
  if (defaults) Complete(&actual, *defaults);
  if (into) {
    if (auto* u = into->As<Unknown>()) {
      u->Raw = reflect::Bytes(std::string(data));
      u->ContentEncoding.clear();
      u->ContentType = kContentTypeProtobuf;
      u->TypeMeta.APIVersion = actual.GroupVersionOf().String();
      u->TypeMeta.Kind = actual.Kind;
      return DecodeResult{into, actual};
    }
  }
  return DecodeBody(*typer_, *creater_, actual, into, data,
                    MissingText{nullptr, "<protobuf encoded body - must provide default type>"}, limits_);
}

base::Status RawSerializer::Encode(const Object& obj, std::string* out) const {
  if (obj.empty()) return NotMarshalable(obj);
  if (const Unknown* u = obj.As<Unknown>()) {
    std::string buf(u->Size(), '\0');
    uint8_t* end = u->MarshalTo(reinterpret_cast<uint8_t*>(buf.data()));
    buf.resize(static_cast<size_t>(reinterpret_cast<char*>(end) - buf.data()));
    out->append(buf);
    return base::OkStatus();
  }
  if (!IsProtoMessage(obj.type())) return NotMarshalable(obj);
  reflect::EncodeProto(obj.type(), obj.record(), out);
  return base::OkStatus();
}

std::shared_ptr<const Framer> LengthDelimitedFramer() {
  static const std::shared_ptr<const Framer> f = std::make_shared<LengthDelimitedFramerImpl>();
  return f;
}

}  // namespace unicorv::machinery::runtime::serializer::protobuf
