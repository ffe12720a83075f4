/*
 * Runs encoders and decoders over byte strings and supplies the small parts that codecs are put
 * together from. Encode, Decode and DecodeInto wrap the virtual calls, and CheckCodec drives a
 * codec through them to find kinds it cannot handle. The versioners choose the kind a conversion
 * should produce, and the list-of-text functions turn query values into scalars. The field helpers
 * meet in FieldPtr, which finds a member's type and address, and in Assign, which moves a value
 * between two typed addresses. Failures come back as a Status, except in EncodeOrDie.
 */
#include "machinery/runtime/codec.h"

#include <charconv>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::machinery::runtime {

base::Result<std::string> Encode(const Encoder& e, const Object& obj) {
  std::string out;
  // On an error, whatever the encoder had already written is dropped with `out`, so the caller
  // sees either the full text or the status.
  UNICORV_RETURN_IF_ERROR(e.Encode(obj, &out));
  return out;
}

base::Result<ObjectPtr> Decode(const Decoder& d, std::string_view data) {
  // With neither defaults nor a target given, the kind has to come from the data or from the
  // decoder itself.
  UNICORV_ASSIGN_OR_RETURN(DecodeResult r, d.Decode(data, nullptr, nullptr));
  return r.object;
}

base::Status DecodeInto(const Decoder& d, std::string_view data, const ObjectPtr& into) {
  UNICORV_ASSIGN_OR_RETURN(DecodeResult r, d.Decode(data, nullptr, into));
  // This compares addresses, not contents. A decoder may succeed and still return a new object
  // when the data is of another kind; reporting success then would leave the caller reading an
  // `into` that does not hold the result.
  if (r.object != into) {
    std::string kind = r.kind ? r.kind->String() : std::string("<nil>");
    return base::InvalidArgument("unable to decode " + kind + " into " + (into ? into->TypeName() : "<nil>"));
  }
  return base::OkStatus();
}

std::string EncodeOrDie(const Encoder& e, const Object& obj) {
  auto r = Encode(e, obj);
  if (!r.ok()) base::LogFatal("{}", r.status().message());
  return *r;
}

base::Result<ObjectPtr> UseOrCreateObject(const ObjectTyper& t, const ObjectCreater& c, const GroupVersionKind& gvk,
                                          const ObjectPtr& into) {
  // An empty `into` has no type to ask about, so it is treated like a null one and a new object is
  // made.
  if (into != nullptr && !into->empty()) {
    // A type may be registered under several kinds, so the whole list is searched. A failed lookup
    // is returned as an error and does not fall back to New.
    UNICORV_ASSIGN_OR_RETURN(ObjectKindsResult kinds, t.ObjectKinds(*into));
    for (const auto& k : kinds.kinds) {
      if (k == gvk) return into;
    }
  }
  return c.New(gvk);
}

base::Status Encoder::EncodeAs(const Object& obj, const GroupVersionKind& gvk, std::string* out) const {
  // A record without both members (a watch event) takes no label: its copy
  // would be the object itself.
  if (!obj.empty() && ObjectKindOf(obj.type(), const_cast<void*>(obj.record())).is_empty_kind()) {
    return Encode(obj, out);
  }
  // Copying an Object makes a new record, so the label is set on the copy and `obj` keeps its own
  // apiVersion and kind.
  Object labelled = obj;
  labelled.GetObjectKind().SetGroupVersionKind(gvk);
  return Encode(labelled, out);
}

base::Status NoopEncoder::Encode(const Object&, std::string*) const {
  return base::FailedPrecondition("encoding is not allowed for this codec: " + name_);
}

base::Status Base64Serializer::Encode(const Object& obj, std::string* out) const {
  // The inner bytes need a buffer of their own: `out` may already hold earlier text that must not
  // be encoded, and the padding belongs after the last inner byte.
  std::string inner;
  base::Status st = e_->Encode(obj, &inner);
  // What the inner encoder wrote is flushed whatever happened.
  out->append(reflect::Base64Encode(inner));
  // The status is returned after the append, so `out` may have grown even when the call fails.
  return st;
}

base::Result<DecodeResult> Base64Serializer::Decode(std::string_view data, const GroupVersionKind* defaults,
                                                    const ObjectPtr& into) const {
  // `raw` lives for this call alone, so what the inner decoder returns must not point into its
  // input.
  std::string raw;
  UNICORV_RETURN_IF_ERROR(reflect::Base64Decode(data, &raw));
  return d_->Decode(raw, defaults, into);
}

std::pair<SerializerInfo, bool> SerializerInfoForMediaType(const std::vector<SerializerInfo>& infos,
                                                           std::string_view media_type) {
  // Two passes let an exact match win over an entry with an empty media type that stands earlier
  // in the list. The comparison is on the whole text: "application/json; charset=utf-8" does not
  // match "application/json", so parameters must be removed beforehand.
  for (const auto& i : infos) {
    if (i.MediaType == media_type) return {i, true};
  }
  for (const auto& i : infos) {
    if (i.MediaType.empty()) return {i, true};
  }
  // The false flag marks this info as a placeholder; its serializer pointers are null.
  return {SerializerInfo(), false};
}

namespace {

class InternalVersioner : public GroupVersioner {
 public:
  std::pair<GroupVersionKind, bool> KindForGroupVersionKinds(const std::vector<GroupVersionKind>& kinds) const override {
    for (const auto& k : kinds) {
      if (k.Version == kAPIVersionInternal) return {k, true};
    }
    // With no internal kind on offer, one is built from the first: {apps, v1, Deployment} becomes
    // {apps, __internal, Deployment}. Whether that kind is registered is not checked here. An
    // empty list is the one input without an answer.
    if (!kinds.empty()) return {{kinds[0].Group, kAPIVersionInternal, kinds[0].Kind}, true};
    return {{}, false};
  }
  std::string String() const override { return "internal"; }
};

// Finds no target for whatever kinds it is offered.
class DisabledVersioner : public GroupVersioner {
 public:
  std::pair<GroupVersionKind, bool> KindForGroupVersionKinds(const std::vector<GroupVersionKind>&) const override {
    return {{}, false};
  }
  std::string String() const override { return "disabled"; }
};

class MultiGroupVersioner : public GroupVersioner {
 public:
  MultiGroupVersioner(GroupVersion target, std::vector<schema::GroupKind> accepted)
      : target_(std::move(target)), accepted_(std::move(accepted)) {}
  std::pair<GroupVersionKind, bool> KindForGroupVersionKinds(const std::vector<GroupVersionKind>& kinds) const override {
    // The outer loop runs over the offered kinds, so their order of preference decides, not the
    // order of accepted_.
    for (const auto& k : kinds) {
      for (const auto& gk : accepted_) {
        // An accepted entry without a Kind admits its whole group. The kind's name is kept while
        // group and version come from the target: with target apps/v1 and accepted group
        // extensions, extensions/v1beta1 Deployment becomes apps/v1 Deployment.
        if (gk.Group == k.Group && (gk.Kind.empty() || gk.Kind == k.Kind)) return {target_.WithKind(k.Kind), true};
      }
    }
    return {{}, false};
  }
  std::string String() const override { return target_.String(); }

 private:
  GroupVersion target_;
  std::vector<schema::GroupKind> accepted_;
};

}  // namespace

const GroupVersioner& InternalGroupVersioner() {
  // Built at the first call, which C++ makes thread-safe for local statics; the reference stays
  // valid until the program exits.
  static const InternalVersioner v;
  return v;
}

const GroupVersioner& DisabledGroupVersioner() {
  static const DisabledVersioner v;
  return v;
}

std::shared_ptr<const GroupVersioner> NewMultiGroupVersioner(const GroupVersion& gv,
                                                            std::vector<schema::GroupKind> group_kinds) {
  // A plain GroupVersion serves when there is no list, or when its single entry names the target's
  // own group. That entry's Kind is not looked at, so it does not narrow the result.
  if (group_kinds.empty() || (group_kinds.size() == 1 && group_kinds[0].Group == gv.Group)) {
    return std::make_shared<GroupVersion>(gv);
  }
  return std::make_shared<MultiGroupVersioner>(gv, std::move(group_kinds));
}

base::Status CheckCodec(const Codec& c, const ObjectPtr& internal, const std::vector<GroupVersionKind>& externals) {
  std::string encoded;
  // Only the status matters here; the encoded text is not read again. This comes before the loop
  // because the decoding below writes into `internal`.
  base::Status st = c.Encode(*internal, &encoded);
  if (!st.ok()) return base::InvalidArgument("Internal type not encodable: " + st.message());
  for (const auto& k : externals) {
    // Kind and version are the whole document, for example {"kind":"Pod","apiVersion":"v1"}, so
    // this tests that the kind is known and converts, not that its fields survive.
    std::string data = "{\"kind\":\"" + k.Kind + "\",\"apiVersion\":\"" + k.GroupVersionOf().String() + "\"}";
    auto obj = Decode(c, data);
    if (!obj.ok()) return base::InvalidArgument("external type " + k.String() + " not interpretable: " + obj.status().message());
    // The decoder has to arrive at the type of `internal`; a codec that stops at the external type
    // fails here.
    if ((*obj)->type() != internal->type()) {
      return base::InvalidArgument("decode of external type " + k.String() + " produced: " + (*obj)->TypeName());
    }
    // The second decode targets the caller's own object, so `internal` may no longer hold its
    // former contents afterwards. Pass one that can be spared.
    st = DecodeInto(c, data, internal);
    if (!st.ok()) {
      return base::InvalidArgument("external type " + k.String() + " not convertible to internal type: " + st.message());
    }
  }
  return base::OkStatus();
}

std::pair<std::string, std::string> JSONKeyMapper(std::string_view key, std::string_view src_tag,
                                                  std::string_view dest_tag) {
  // The name is the tag up to its first comma, or the whole tag if it has none. Key "Limit" with
  // destination tag "limit,omitempty" gives {"limit", "Limit"}. A destination tag takes
  // precedence; a source tag alone changes the second half of the pair instead.
  if (!dest_tag.empty()) return {std::string(dest_tag.substr(0, dest_tag.find(','))), std::string(key)};
  if (!src_tag.empty()) return {std::string(key), std::string(src_tag.substr(0, src_tag.find(',')))};
  return {std::string(key), std::string(key)};
}

namespace {

base::Status ParseInt64(const std::string& s, int64_t* out) {
  // A leading '+' is a sign as '-' is, though from_chars takes only '-'; a
  // value too large is out of range with either sign.
  std::string_view d = s;
  const bool plus = !d.empty() && d[0] == '+';
  if (plus) d.remove_prefix(1);
  int64_t v;
  auto r = std::from_chars(d.data(), d.data() + d.size(), v);
  // Without this line "+-5" would pass, because from_chars accepts the '-' left after the '+' is
  // removed.
  if (plus && !d.empty() && d[0] == '-') r.ec = std::errc::invalid_argument;
  // Range is tested before trailing text, so "99999999999999999999x" is reported as out of range
  // and not as bad syntax.
  if (r.ec == std::errc::result_out_of_range) {
    return base::InvalidArgument("parsing " + base::strings::Quote(s) + ": value out of range");
  }
  // from_chars stops at the first character it cannot use and skips no blanks. Comparing the end
  // pointer refuses "12abc"; " 12" and an empty text already fail with an error code. `out` is
  // left unchanged on failure.
  if (r.ec != std::errc() || r.ptr != d.data() + d.size()) {
    return base::InvalidArgument("parsing " + base::strings::Quote(s) + ": invalid syntax");
  }
  *out = v;
  return base::OkStatus();
}

}  // namespace

// Each function is registered for one pair of types. An empty list gives the zero value, and texts
// after the first are ignored: {"5", "x"} converts to 5 without an error.
void RegisterListOfTextConversions(conversion::Converter& c) {
  using Texts = std::vector<std::string>;
  c.RegisterConversionFunc<Texts, std::string>([](const Texts& in, std::string& out, conversion::Scope&) {
    out = in.empty() ? std::string() : in[0];
    return base::OkStatus();
  });
  c.RegisterConversionFunc<Texts, int32_t>([](const Texts& in, int32_t& out, conversion::Scope&) {
    if (in.empty()) {
      out = 0;
      return base::OkStatus();
    }
    // Parsing goes through 64 bits so that "3000000000" is recognised as a number and then refused
    // for exceeding 2147483647.
    int64_t v;
    UNICORV_RETURN_IF_ERROR(ParseInt64(in[0], &v));
    // A value that does not fit is refused rather than cut.
    if (v < INT32_MIN || v > INT32_MAX) {
      return base::InvalidArgument("parsing " + base::strings::Quote(in[0]) + ": value out of range");
    }
    out = static_cast<int32_t>(v);
    return base::OkStatus();
  });
  c.RegisterConversionFunc<Texts, bool>([](const Texts& in, bool& out, conversion::Scope&) {
    if (in.empty()) {
      out = false;
      return base::OkStatus();
    }
    std::string s = in[0];
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative for bytes above 127, hence the cast to unsigned char.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Whatever is not "false" or "0" counts as true, in any letter case. That includes the empty
    // text, so a key given without a value switches the flag on.
    out = !(s == "false" || s == "0");
    return base::OkStatus();
  });
  c.RegisterConversionFunc<Texts, int64_t>([](const Texts& in, int64_t& out, conversion::Scope&) {
    if (in.empty()) {
      out = 0;
      return base::OkStatus();
    }
    return ParseInt64(in[0], &out);
  });
}

namespace {

// Forwards to the scheme, with ConvertToVersion going to the variant that does not copy first. The
// result may share data with `in`, so callers should hand over an input they no longer need
// unchanged.
class UnsafeConvertor : public ObjectConvertor {
 public:
  explicit UnsafeConvertor(const Scheme* s) : s_(s) {}
  base::Status Convert(const Object& in, Object* out, const void* context) const override {
    return s_->Convert(in, out, context);
  }
  base::Result<std::pair<std::string, std::string>> ConvertFieldLabel(std::string_view version, std::string_view kind,
                                                                     std::string_view label,
                                                                     std::string_view value) const override {
    return s_->ConvertFieldLabel(version, kind, label, value);
  }
  base::Result<ObjectPtr> ConvertToVersion(const ObjectPtr& in, const GroupVersioner& target) const override {
    return s_->UnsafeConvertToVersion(in, target);
  }
  std::optional<GroupVersionKind> RelabelledKind(const Object& in, const GroupVersioner& target) const override {
    return s_->RelabelledKind(in, target);
  }

 private:
  // Not owned: the scheme must outlive this convertor and its shared copies.
  const Scheme* s_;
};

base::Status Assign(const TypeInfo* st, const void* src, const TypeInfo* dt, void* dst) {
  // Types are compared by the address of their TypeInfo, and equal ones are copied whole, whatever
  // their kind.
  if (st == dt) {
    dt->copy(src, dst);
    return base::OkStatus();
  }
  auto numeric = [](reflect::Kind k) {
    return reflect::IsInteger(k) || k == reflect::Kind::kFloat32 || k == reflect::Kind::kFloat64;
  };
  if (numeric(st->kind) && numeric(dt->kind)) {
    // The two types differ here, so the flag is needed to let, say, an int32 go into an int64. The
    // converter is new and has no functions registered by this code.
    conversion::Converter c;
    return c.Convert(st, src, dt, dst, conversion::kAllowTypeNameMismatch, nullptr);
  }
  return base::InvalidArgument("couldn't assign/convert " + st->name + " to " + dt->name);
}

}  // namespace

std::shared_ptr<const ObjectConvertor> UnsafeObjectConvertor(const Scheme* scheme) {
  return std::make_shared<UnsafeConvertor>(scheme);
}

base::Result<std::pair<const TypeInfo*, void*>> FieldPtr(Object* obj, std::string_view field) {
  if (obj == nullptr || obj->empty()) return base::InvalidArgument("expected pointer, but got nil");
  void* where = nullptr;
  // Only records have members, so other kinds go straight to the error below. The address found
  // lies inside the object's record and is good only as long as that record exists.
  const reflect::Field* f =
      obj->type()->kind == reflect::Kind::kRecord ? reflect::FindPromoted(obj->type(), obj->record(), field, &where) : nullptr;
  if (f == nullptr) {
    return base::InvalidArgument("couldn't find " + std::string(field) + " field in " + obj->TypeName());
  }
  return std::make_pair(f->type(), where);
}

base::Status SetField(const TypeInfo* vt, const void* value, Object* obj, std::string_view field) {
  UNICORV_ASSIGN_OR_RETURN(auto fp, FieldPtr(obj, field));
  return Assign(vt, value, fp.first, fp.second);
}

base::Status GetField(const Object& obj, std::string_view field, const TypeInfo* vt, void* out) {
  if (out == nullptr) return base::InvalidArgument("expected pointer, but got nil");
  // FieldPtr takes a writable object because SetField shares it. Here the address is used as the
  // source of Assign, so `obj` is not changed.
  UNICORV_ASSIGN_OR_RETURN(auto fp, FieldPtr(const_cast<Object*>(&obj), field));
  return Assign(fp.first, fp.second, vt, out);
}

base::Status SetZeroValue(Object* obj) {
  if (obj == nullptr || obj->empty()) return base::InvalidArgument("expected pointer, but got nil");
  // The record is reset in place: the object keeps its type and its record, unlike an assignment
  // from Object(), which would leave it empty.
  obj->type()->reset(obj->record());
  return base::OkStatus();
}

}  // namespace unicorv::machinery::runtime
