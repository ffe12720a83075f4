#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/log.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/proto.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime {
namespace {

using ::testing::HasSubstr;

struct Header {
  std::string Kind;
  std::string APIVersion;
  bool operator==(const Header&) const = default;
};
// The internal and the versioned form of one kind, and an unversioned kind.
struct InternalWidget {
  Header TypeMeta;
  std::string Name;
  int64_t Size = 0;
  RawExtension Extra;
  bool operator==(const InternalWidget&) const = default;
};
struct Widget {
  Header TypeMeta;
  std::string Name;
  int64_t Size = 0;
  RawExtension Extra;
  bool operator==(const Widget&) const = default;
};
struct Options {
  Header TypeMeta;
  bool Watch = false;
  std::optional<int64_t> TimeoutSeconds;
  bool operator==(const Options&) const = default;
};
UNICORV_DECLARE_RECORD(Header);
UNICORV_DECLARE_RECORD(InternalWidget);
UNICORV_DECLARE_RECORD(Widget);
UNICORV_DECLARE_RECORD(Options);
UNICORV_RECORD(Header, UNICORV_FIELD(Kind, "kind,omitempty"), UNICORV_FIELD(APIVersion, "apiVersion,omitempty"))
UNICORV_RECORD(InternalWidget, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Size, "size"),
               UNICORV_FIELD(Extra, "extra"))
UNICORV_RECORD(Widget, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Size, "size"),
               UNICORV_FIELD(Extra, "extra"))
UNICORV_RECORD(Options, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Watch, "watch,omitempty"),
               UNICORV_FIELD(TimeoutSeconds, "timeoutSeconds,omitempty"))

// Another record of the same name, as two packages may each declare one.
namespace twin {
struct Options {
  Header TypeMeta;
  bool operator==(const Options&) const = default;
};
UNICORV_DECLARE_RECORD(Options);
UNICORV_RECORD(Options, UNICORV_INLINE(TypeMeta))
}  // namespace twin

const GroupVersion kInternal("apps", kAPIVersionInternal);
const GroupVersion kV1("apps", "v1");

std::unique_ptr<Scheme> NewTestScheme() {
  auto s = std::make_unique<Scheme>();
  s->AddKnownTypeWithName<InternalWidget>(kInternal.WithKind("Widget"));
  s->AddKnownTypes<Widget>(kV1);
  s->AddUnversionedTypes<Options>(GroupVersion("", "v1"));
  return s;
}

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(Scheme, RegistryAndCreation) {
  auto s = NewTestScheme();
  s->AddKnownTypeWithName<Widget>({"extensions", "v1beta1", "Widget"});
  auto kinds = s->ObjectKinds(Object::From(Widget{}));
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(kinds->kinds, (std::vector<GroupVersionKind>{{"apps", "v1", "Widget"}, {"extensions", "v1beta1", "Widget"}}));
  EXPECT_FALSE(kinds->unversioned);
  EXPECT_TRUE(s->IsUnversioned(Object::From(Options{})).first);
  EXPECT_EQ(s->ObjectKinds(Object::From(Header{})).status().message(), "no kind is registered for the type Header");

  EXPECT_EQ(s->New({"apps", kAPIVersionInternal, "Gadget"}).status().message(),
            R"(no kind "Gadget" is registered for the internal version of group "apps")");
  EXPECT_EQ(s->New({"apps", "v9", ""}).status().message(), R"(no version "apps/v9" has been registered)");
  EXPECT_EQ(s->New({"apps", "v9", "Gadget"}).status().message(), R"(no kind "Gadget" is registered for version "apps/v9")");
  EXPECT_TRUE(IsNotRegisteredError(s->New({"apps", "v9", "Gadget"}).status()));
  // Unversioned kinds are found by name in any version, yet not recognised there.
  auto o = s->New({"other", "v7", "Options"});
  ASSERT_TRUE(o.ok());
  EXPECT_NE((*o)->As<Options>(), nullptr);
  EXPECT_FALSE(s->Recognizes({"other", "v7", "Options"}));
  EXPECT_EQ(s->KnownTypes(kV1).size(), 1u);
}

// Faults only registration code can make end the process at start-up, each
// with its own message; registering the same type again under the same kind
// is no fault and changes nothing.
TEST(SchemeDeathTest, RegistrationFaultsEndTheProcess) {
  base::InitLogging();  // the fatal message goes to stderr, where the death test reads it
  auto s = NewTestScheme();
  s->AddKnownTypes<Widget>(kV1);
  s->AddUnversionedTypes<Options>(GroupVersion("", "v1"));
  EXPECT_EQ(s->ObjectKinds(Object::From(Widget{}))->kinds.size(), 1u);
  struct Case {
    const char* name;
    std::function<void(Scheme*)> registration;
    const char* message;
  } cases[] = {
      {"no version", [](Scheme* s) { s->AddKnownTypes<Widget>(GroupVersion("apps", "")); },
       R"(version is required on all types: apps/, Kind=Widget Widget)"},
      {"not a record", [](Scheme* s) { s->AddKnownTypeWithName<std::string>(kV1.WithKind("Text")); },
       R"(All types must be pointers to structs\.)"},
      {"not a record, without a version",
       [](Scheme* s) { s->AddKnownTypes<std::string>(GroupVersion("apps", "")); },
       R"(All types must be pointers to structs\.)"},
      {"another type for a kind", [](Scheme* s) { s->AddKnownTypeWithName<InternalWidget>(kV1.WithKind("Widget")); },
       R"(Double registration of different types for apps/v1, Kind=Widget: old=Widget, new=InternalWidget)"},
      {"another unversioned type for a kind name",
       [](Scheme* s) { s->AddUnversionedTypes<twin::Options>(GroupVersion("other", "v1")); },
       R"(Options has already been registered as unversioned kind "other/v1, Kind=Options" - kind name must be unique)"},
  };
  for (const auto& c : cases) EXPECT_DEATH(c.registration(s.get()), c.message) << c.name;
}

TEST(Scheme, ConvertsBetweenVersions) {
  auto s = NewTestScheme();
  Widget w;
  w.Name = "a";
  w.Size = 7;
  w.TypeMeta = {"Widget", "apps/v1"};
  w.Extra.Raw = reflect::Bytes(R"({"x":1})");
  auto in = MakeObject(w);
  auto internal = s->ConvertToVersion(in, InternalGroupVersioner());
  ASSERT_TRUE(internal.ok()) << internal.status().ToString();
  const auto* iw = (*internal)->As<InternalWidget>();
  ASSERT_NE(iw, nullptr);
  EXPECT_EQ(iw->Size, 7);
  EXPECT_EQ(iw->TypeMeta, Header{});  // internal objects carry no type information
  EXPECT_EQ(iw->Extra.Raw.data, R"({"x":1})");
  EXPECT_EQ(in->As<Widget>()->TypeMeta.Kind, "Widget");  // input unchanged

  auto back = s->ConvertToVersion(*internal, kV1);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*(*back)->As<Widget>(), w);

  // Already in the target: a copy (or, unsafely, the same object) with its kind set.
  auto same = s->ConvertToVersion(in, kV1);
  ASSERT_TRUE(same.ok());
  EXPECT_NE(same->get(), in.get());
  auto unsafe = s->UnsafeConvertToVersion(in, kV1);
  EXPECT_EQ(unsafe->get(), in.get());

  EXPECT_EQ(s->ConvertToVersion(in, GroupVersion("batch", "v1")).status().message(),
            R"(Widget is not suitable for converting to "batch/v1")");
  EXPECT_EQ(s->ConvertToVersion(MakeObject(Header{}), kV1).status().message(), "no kind is registered for the type Header");
  // Unversioned objects are never converted, even by a target refusing everything.
  auto opt = s->ConvertToVersion(MakeObject(Options{}), DisabledGroupVersioner());
  ASSERT_TRUE(opt.ok());
  EXPECT_EQ((*opt)->As<Options>()->TypeMeta, (Header{"Options", "v1"}));
}

TEST(Scheme, DefaultingFieldLabelsAndBuilder) {
  auto s = NewTestScheme();
  s->AddTypeDefaultingFunc<Widget>([](Widget* w) { if (w->Size == 0) w->Size = 1; });
  Object o = Object::From(Widget{});
  s->Default(&o);
  EXPECT_EQ(o.As<Widget>()->Size, 1);
  s->AddFieldLabelConversionFunc("apps/v1", "Widget", [](std::string_view l, std::string_view v) -> base::Result<std::pair<std::string, std::string>> {
    return std::make_pair(std::string(l), std::string(v));
  });
  EXPECT_TRUE(s->ConvertFieldLabel("apps/v1", "Widget", "name", "x").ok());
  EXPECT_EQ(s->ConvertFieldLabel("apps/v2", "Widget", "name", "x").status().message(),
            "No field label conversion function found for version: apps/v2");
  EXPECT_EQ(s->ConvertFieldLabel("apps/v1", "Gadget", "name", "x").status().message(),
            "No field label conversion function found for version apps/v1 and kind Gadget");
  int calls = 0;
  SchemeBuilder b({[&](Scheme*) { ++calls; return base::OkStatus(); },
                   [&](Scheme*) { ++calls; return base::Internal("boom"); },
                   [&](Scheme*) { ++calls; return base::OkStatus(); }});
  EXPECT_EQ(b.AddToScheme(s.get()).message(), "boom");
  EXPECT_EQ(calls, 2);
}

TEST(Scheme, QueryValuesIntoOptions) {
  auto s = NewTestScheme();
  std::map<std::string, std::vector<std::string>> q = {{"watch", {"FALSE"}}, {"timeoutSeconds", {"30"}}};
  Options o;
  o.Watch = true;
  ASSERT_TRUE(s->ConvertValues(reflect::TypeOf<decltype(q)>(), &q, reflect::TypeOf<Options>(), &o, nullptr).ok());
  EXPECT_FALSE(o.Watch);
  EXPECT_EQ(o.TimeoutSeconds, 30);
  q["timeoutSeconds"] = {"x"};
  EXPECT_THAT(s->ConvertValues(reflect::TypeOf<decltype(q)>(), &q, reflect::TypeOf<Options>(), &o, nullptr).message(),
              HasSubstr("invalid syntax"));
}

TEST(Unknown, WireForms) {
  Unknown u;
  std::string b(u.Size(), '\0');
  u.MarshalTo(reinterpret_cast<uint8_t*>(b.data()));
  EXPECT_EQ(Hex(b), "0a040a0012001a002200");
  u.Raw = reflect::Bytes("");
  b.assign(u.Size(), '\0');
  u.MarshalTo(reinterpret_cast<uint8_t*>(b.data()));
  EXPECT_EQ(Hex(b), "0a040a00120012001a002200");

  // One pass with a nested writer.
  Unknown env;
  env.TypeMeta = {"v1", "Pod"};
  std::string buf(env.Size() + 3 + 9, '\0');
  auto three = [](const void*, uint8_t* p) -> base::Result<size_t> { p[0] = 'a'; p[1] = 'b'; p[2] = 'c'; return size_t{3}; };
  auto n = env.NestedMarshalTo(reinterpret_cast<uint8_t*>(buf.data()), three, nullptr, 3, "Pod");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 20u);
  EXPECT_EQ(Hex(buf.substr(0, 20)), "0a09" "0a027631" "1203506f64" "1203616263" "1a002200");
  auto two = [](const void*, uint8_t*) -> base::Result<size_t> { return size_t{2}; };
  EXPECT_EQ(env.NestedMarshalTo(reinterpret_cast<uint8_t*>(buf.data()), two, nullptr, 3, "Pod").status().message(),
            "the Size() value of Pod was 3, but NestedMarshalTo wrote 2 bytes to data");

  Unknown back;
  ASSERT_TRUE(back.Unmarshal(buf.substr(0, 20)).ok());
  EXPECT_EQ(back.TypeMeta, env.TypeMeta);
  EXPECT_EQ(back.Raw.data, "abc");
  // A field given twice keeps its last value; type information given twice
  // is merged member by member.
  Unknown merged;
  ASSERT_TRUE(merged
                  .Unmarshal("\x0a\x04\x0a\x02v1" "\x0a\x05\x12\x03Pod" "\x12\x01x" "\x12\x01y" "\x1a\x01" "a"
                             "\x1a\x01" "b")
                  .ok());
  EXPECT_EQ(merged.TypeMeta, (TypeMeta{"v1", "Pod"}));
  EXPECT_EQ(merged.Raw.data, "y");
  EXPECT_EQ(merged.ContentEncoding, "b");
  EXPECT_EQ(back.Unmarshal("\x0a\x05\x0a").message(), "unexpected EOF");
  EXPECT_EQ(back.Unmarshal(std::string("\x08\x01", 2)).message(), "proto: wrong wireType = 0 for field TypeMeta");
  EXPECT_EQ(back.Unmarshal(std::string("\x00", 1)).message(), "proto: Unknown: illegal tag 0 (wire type 0)");

  // Fields of numbers the envelope does not define are skipped whatever
  // their wire kind, a group (with a nested group) included, at every level.
  const std::string unknown_fields = std::string("\x28\x07", 2) +            // 5: varint
                                     "\x31" + std::string(8, '\x01') +       // 6: fixed 64
                                     "\x3d" + std::string(4, '\x02') +       // 7: fixed 32
                                     "\x43" "\x4b" "\x50\x01" "\x4c" "\x44"; // 8: group holding group 9
  const std::string type_meta = "\x0a\x02v1" + unknown_fields + "\x12\x03Pod";
  Unknown skipped;
  ASSERT_TRUE(skipped
                  .Unmarshal(unknown_fields + "\x0a" + static_cast<char>(type_meta.size()) + type_meta +
                             "\x12\x01x" "\x22\x10" "application/json")
                  .ok());
  EXPECT_EQ(skipped.TypeMeta, (TypeMeta{"v1", "Pod"}));
  EXPECT_EQ(skipped.Raw.data, "x");
  EXPECT_EQ(skipped.ContentType, "application/json");
  RawExtension ext;
  ASSERT_TRUE(reflect::FromProto(unknown_fields + "\x0a\x02{}", &ext).ok());
  EXPECT_EQ(ext.Raw.data, "{}");
  EXPECT_EQ(reflect::FromProto(std::string("\x08\x01", 2), &ext).message(), "proto: wrong wireType = 0 for field Raw");

  // JSON: raw bytes out, the whole value in.
  Unknown j;
  j.Raw = reflect::Bytes(R"({"kind":"X"})");
  EXPECT_EQ(*reflect::ToJson(j), R"({"kind":"X"})");
  j.ContentType = "application/vnd.corvane.protobuf";
  EXPECT_EQ(reflect::ToJson(j).status().message(), "runtime.Unknown: MarshalJSON on non-json data");
  Unknown r;
  r.TypeMeta.Kind = "stale";
  ASSERT_TRUE(reflect::FromJson(R"( [1, {"a":2}] )", &r).ok());
  EXPECT_EQ(r.Raw.data, R"([1, {"a":2}])");
  EXPECT_EQ(r.ContentType, "application/json");
  EXPECT_EQ(r.TypeMeta, TypeMeta{});
}

TEST(RawExtension, JsonAndObjectSlots) {
  RawExtension x;
  EXPECT_EQ(*reflect::ToJson(x), "null");
  ASSERT_TRUE(reflect::FromJson("null", &x).ok());
  EXPECT_EQ(x.Raw.data, "null");
  x.Raw = reflect::Bytes();
  x.Object = Object::From(Header{"K", "v1"});
  EXPECT_EQ(*reflect::ToJson(x), R"({"kind":"K","apiVersion":"v1"})");

  Scheme s;
  Object slot;
  RawExtension in;
  in.Raw = reflect::Bytes("null");
  ASSERT_TRUE(s.Converter().Convert(in, &slot).ok());
  EXPECT_TRUE(slot.empty());
  in.Raw = reflect::Bytes(R"({"a":1})");
  ASSERT_TRUE(s.Converter().Convert(in, &slot).ok());
  ASSERT_NE(slot.As<Unknown>(), nullptr);
  EXPECT_EQ(slot.As<Unknown>()->ContentType, "application/json");
  RawExtension out;
  ASSERT_TRUE(s.Converter().Convert(slot, &out).ok());
  EXPECT_EQ(out.Raw.data, R"({"a":1})");
  // An object slot into an extension that already holds bytes and/or an
  // object: what each kind of slot replaces and what it leaves.
  struct SlotCase {
    const char* name;
    Object slot;
    Object held;
    std::optional<std::string> want_raw;  // nullopt: absent
    std::optional<std::string> want_kind;  // of the held object; nullopt: none
  };
  Unknown with_raw;
  with_raw.Raw = reflect::Bytes("{}");
  const SlotCase slots[] = {
      {"empty slot", Object(), Object::From(Header{"Held", "v1"}), std::nullopt, "Held"},
      {"unknown with bytes", Object::From(with_raw), Object::From(Header{"Held", "v1"}), "{}", "Held"},
      {"unknown without bytes, nothing held", Object::From(Unknown{}), Object(), std::nullopt, std::nullopt},
      {"unknown without bytes, object held", Object::From(Unknown{}), Object::From(Header{"Held", "v1"}), "old",
       "Held"},
      {"object", Object::From(Header{"New", "v1"}), Object(), "old", "New"},
  };
  for (const SlotCase& c : slots) {
    RawExtension ext;
    ext.Raw = reflect::Bytes("old");
    ext.Object = c.held;
    ASSERT_TRUE(s.Converter().Convert(c.slot, &ext).ok()) << c.name;
    EXPECT_EQ(ext.Raw.is_null ? std::nullopt : std::optional<std::string>(ext.Raw.data), c.want_raw) << c.name;
    const Header* h = ext.Object.As<Header>();
    EXPECT_EQ(ext.Object.empty(), !c.want_kind.has_value()) << c.name;
    if (c.want_kind) {
      ASSERT_NE(h, nullptr) << c.name;
      EXPECT_EQ(h->Kind, *c.want_kind) << c.name;
    }
  }
  // Copies of a raw extension never share the held object.
  RawExtension copy = x;
  copy.Object.As<Header>()->Kind = "changed";
  EXPECT_EQ(x.Object.As<Header>()->Kind, "K");
}

// A record read again after its reset (a watch stream's one event record)
// takes the new raw bytes into the buffer it holds, in either form.
TEST(RawExtension, ReadIntoAResetRecordKeepsItsBuffer) {
  const std::string first(200, 'a'), second(200, 'b');
  auto doc = [](const std::string& text) {
    Widget w;
    w.Extra.Raw = reflect::Bytes("\"" + text + "\"");
    return w;
  };
  struct Case {
    std::string name;
    std::function<base::Status(const Widget&, Widget*)> read;
  };
  const std::vector<Case> cases = {
      {"json", [](const Widget& from, Widget* into) { return reflect::FromJson(*reflect::ToJson(from), into); }},
      {"protobuf",
       [](const Widget& from, Widget* into) { return reflect::FromProto(reflect::ToProto(from), into); }},
  };
  for (const Case& c : cases) {
    Widget into;
    ASSERT_TRUE(c.read(doc(first), &into).ok()) << c.name;
    const char* at = into.Extra.Raw.data.data();
    reflect::TypeOf<Widget>()->reset(&into);
    ASSERT_TRUE(c.read(doc(second), &into).ok()) << c.name;
    EXPECT_EQ(into.Extra.Raw.data, "\"" + second + "\"") << c.name;
    EXPECT_FALSE(into.Extra.Raw.is_null) << c.name;
    EXPECT_EQ(into.Extra.Raw.data.data(), at) << c.name << ": a new buffer";
  }
}

// Raw values are kept as text the way the reader decodes texts: invalid
// UTF-8 becomes U+FFFD, valid text (escapes included) is kept byte for byte.
TEST(RawExtension, InvalidUTF8IsReplacedAsInDecodedTexts) {
  struct Case {
    std::string json, raw;
  };
  const std::vector<Case> cases = {
      {"{\"k\":\"a\xff\"}", "{\"k\":\"a\xEF\xBF\xBD\"}"},
      {"[\"\xc3\x28\",\"\xe2\x82\"]", "[\"\xEF\xBF\xBD(\",\"\xEF\xBF\xBD\xEF\xBF\xBD\"]"},
      {"{\"k\":\"\xc3\xa9 \\u00e9 \\ud800\"}", "{\"k\":\"\xc3\xa9 \\u00e9 \\ud800\"}"},
  };
  for (const Case& c : cases) {
    RawExtension x;
    ASSERT_TRUE(reflect::FromJson(c.json, &x).ok()) << c.json;
    EXPECT_EQ(x.Raw.data, c.raw);
    Unknown u;
    ASSERT_TRUE(reflect::FromJson(c.json, &u).ok()) << c.json;
    EXPECT_EQ(u.Raw.data, c.raw);
    EXPECT_EQ(*reflect::ToJson(u), c.raw);
  }
}

// Raw bytes are written as they are only when they hold one JSON value;
// anything else would make the enclosing document unreadable.
TEST(RawExtension, RawBytesMustBeOneJSONValueToBeWritten) {
  struct Case {
    std::string raw;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true}, {" [1, 2]\n", true}, {"null", true}, {R"("text")", true},
      {"", false},          {"not json", false},  {R"({"a":)", false}, {"{}{}", false},
      {std::string("\x0a\x03cvz\x00", 5), false},
  };
  for (const Case& c : cases) {
    Widget w;
    w.Extra.Raw = reflect::Bytes(c.raw);
    auto doc = reflect::ToJson(w);
    EXPECT_EQ(doc.ok(), c.ok) << Hex(c.raw);
    if (doc.ok()) EXPECT_THAT(*doc, HasSubstr("\"extra\":" + c.raw));
    Unknown u;
    u.Raw = reflect::Bytes(c.raw);
    auto raw = reflect::ToJson(u);
    EXPECT_EQ(raw.ok(), c.ok) << Hex(c.raw);
    if (raw.ok()) EXPECT_EQ(*raw, c.raw);
  }
}

// The forms a decoded object went through: the first as read, the last as
// converted, and the last one's kind; none of them for an empty list or an
// absent last form.
TEST(VersionedObjects, FirstLastAndKind) {
  struct Case {
    const char* name;
    std::vector<Object> objects;
    const char* first;  // the first entry's kind; nullptr: no entry
    const char* last;
    bool empty_kind;
    const char* kind;  // what GetObjectKind reads
  };
  const Case cases[] = {
      {"no entries", {}, nullptr, nullptr, true, ""},
      {"one entry", {Object::From(Widget{{"Widget", "v1"}})}, "Widget", "Widget", false, "Widget"},
      {"read then converted",
       {Object::From(Widget{{"Widget", "v1"}}), Object::From(InternalWidget{{"InternalWidget", ""}})},
       "Widget", "InternalWidget", false, "InternalWidget"},
      {"absent last entry", {Object::From(Widget{{"Widget", "v1"}}), Object()}, "Widget", "", true, ""},
  };
  for (const Case& c : cases) {
    VersionedObjects v{c.objects};
    auto kind_of = [](const Object* o) -> std::optional<std::string> {
      if (o == nullptr) return std::nullopt;
      return o->Kind().Kind;
    };
    EXPECT_EQ(kind_of(v.First()), c.first ? std::optional<std::string>(c.first) : std::nullopt) << c.name;
    EXPECT_EQ(kind_of(v.Last()), c.last ? std::optional<std::string>(c.last) : std::nullopt) << c.name;
    ObjectKind k = v.GetObjectKind();
    EXPECT_EQ(k.is_empty_kind(), c.empty_kind) << c.name;
    EXPECT_EQ(k.GroupVersionKind().Kind, c.kind) << c.name;
    // The empty kind ignores settings; another is the last entry's own.
    k.SetGroupVersionKind({"g", "v2", "Set"});
    EXPECT_EQ(v.GetObjectKind().GroupVersionKind().Kind, c.empty_kind ? "" : "Set") << c.name;
  }
}

TEST(Codec, VersionersAndHelpers) {
  std::vector<GroupVersionKind> kinds = {{"extensions", "v1beta1", "Deployment"}, {"apps", kAPIVersionInternal, "Deployment"}};
  EXPECT_EQ(InternalGroupVersioner().KindForGroupVersionKinds(kinds).first, kinds[1]);
  EXPECT_EQ(InternalGroupVersioner().KindForGroupVersionKinds({kinds[0]}).first,
            (GroupVersionKind{"extensions", kAPIVersionInternal, "Deployment"}));
  EXPECT_FALSE(DisabledGroupVersioner().KindForGroupVersionKinds(kinds).second);
  auto multi = NewMultiGroupVersioner(kV1, {{"apps", "Deployment"}, {"extensions", "Deployment"}});
  EXPECT_EQ(multi->KindForGroupVersionKinds({kinds[0]}).first, (GroupVersionKind{"apps", "v1", "Deployment"}));
  EXPECT_FALSE(multi->KindForGroupVersionKinds({{"extensions", "v1beta1", "ReplicaSet"}}).second);
  auto plain = NewMultiGroupVersioner(kV1, {{"apps", "Deployment"}});
  EXPECT_TRUE(plain->KindForGroupVersionKinds({{"apps", "v1beta1", "ReplicaSet"}}).second);

  EXPECT_EQ(JSONKeyMapper("Watch", "", "watch,omitempty"), std::make_pair(std::string("watch"), std::string("Watch")));
  EXPECT_EQ(JSONKeyMapper("X", ",inline", ""), std::make_pair(std::string("X"), std::string("")));

  std::vector<SerializerInfo> infos = {{"application/json"}, {""}};
  infos[1].EncodesAsText = true;
  auto [info, found] = SerializerInfoForMediaType(infos, "application/json;charset=utf-8");
  EXPECT_TRUE(found);
  EXPECT_TRUE(info.EncodesAsText);

  Object o = Object::From(Header{"Pod", "v1"});
  std::string kind;
  ASSERT_TRUE(GetField(o, "Kind", &kind).ok());
  EXPECT_EQ(kind, "Pod");
  int64_t n;
  EXPECT_EQ(GetField(o, "Kind", &n).message(), "couldn't assign/convert string to int64");
  ASSERT_TRUE(SetField(std::string("Node"), &o, "Kind").ok());
  EXPECT_EQ(o.As<Header>()->Kind, "Node");
  EXPECT_THAT(SetField(std::string("x"), &o, "Nope").message(), HasSubstr("couldn't find Nope field"));
  ASSERT_TRUE(SetZeroValue(&o).ok());
  EXPECT_EQ(*o.As<Header>(), Header{});
}

// Writes a fixed text and hands back a new object for every decode,
// remembering what it was given to read.
class Echo : public Serializer {
 public:
  explicit Echo(std::string out) : out_(std::move(out)) {}
  base::Status Encode(const Object&, std::string* out) const override {
    out->append(out_);
    return base::OkStatus();
  }
  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind*, const ObjectPtr&) const override {
    seen.emplace_back(data);
    return DecodeResult{MakeObject(Widget{}), GroupVersionKind{"g", "v1", "Widget"}};
  }
  mutable std::vector<std::string> seen;

 private:
  std::string out_;
};

TEST(Codec, Base64WrapperAndDecodeInto) {
  struct Case {
    std::string inner;
    std::string written;
  } writes[] = {{"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}};
  for (const auto& w : writes) {
    auto inner = std::make_shared<Echo>(w.inner);
    Base64Serializer b64(inner, inner);
    std::string out;
    ASSERT_TRUE(b64.Encode(Object::From(Widget{}), &out).ok());
    EXPECT_EQ(out, w.written) << w.inner;
  }

  auto inner = std::make_shared<Echo>("");
  Base64Serializer b64(inner, inner);
  // Line breaks are skipped; an unpadded tail and a stray character fail
  // before the inner decoder sees anything.
  ASSERT_TRUE(b64.Decode("YW\nJj", nullptr, nullptr).ok());
  for (const char* bad : {"YWJ", "YQ", "Y!==", "YQ==YQ=="}) {
    EXPECT_FALSE(b64.Decode(bad, nullptr, nullptr).ok()) << bad;
  }
  EXPECT_EQ(inner->seen, std::vector<std::string>{"abc"});

  // The decoder made a new object instead of filling the target.
  ObjectPtr target = MakeObject(Widget{});
  EXPECT_EQ(DecodeInto(*inner, "{}", target).message(), "unable to decode g/v1, Kind=Widget into Widget");
  auto decoded = Decode(*inner, "{}");
  ASSERT_TRUE(decoded.ok());
  EXPECT_NE(*decoded, target);
}

// The start-up check of a storage codec: each of its steps reports its own
// failure. The echo codec encodes anything and decodes every document into a
// new Widget.
TEST(Codec, CheckCodecNamesTheFailingStep) {
  auto echo = std::make_shared<Echo>("{}");
  const GroupVersionKind widget{"g", "v1", "Widget"};
  struct Case {
    const char* name;
    std::shared_ptr<const Codec> codec;
    ObjectPtr internal;
    std::vector<GroupVersionKind> externals;
    std::string want;  // empty: no error
  } cases[] = {
      {"encodes", echo, MakeObject(Widget{}), {}, ""},
      {"cannot encode", std::make_shared<NoopEncoder>(echo), MakeObject(Widget{}), {},
       "Internal type not encodable: encoding is not allowed for this codec: Decoder"},
      {"external decodes to another type", echo, MakeObject(InternalWidget{}), {widget},
       "decode of external type g/v1, Kind=Widget produced: Widget"},
      {"external not decoded into the object", echo, MakeObject(Widget{}), {widget},
       "external type g/v1, Kind=Widget not convertible to internal type: unable to decode g/v1, Kind=Widget into "
       "Widget"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckCodec(*c.codec, c.internal, c.externals).message(), c.want) << c.name;
  }
  EXPECT_EQ(echo->seen.size(), 3u) << "each external kind is decoded from its minimal document";
  EXPECT_EQ(echo->seen[0], R"({"kind":"Widget","apiVersion":"g/v1"})");
}

// Records each record it is asked to write, and writes its JSON.
class Seeing : public Encoder {
 public:
  base::Status Encode(const Object& obj, std::string* out) const override {
    seen.push_back(obj.record());
    return reflect::EncodeJson(obj.type(), obj.record(), out);
  }
  mutable std::vector<const void*> seen;
};

// Records with only one of the two members, or neither.
struct Note {
  std::string Text;
  bool operator==(const Note&) const = default;
};
struct KindOnly {
  std::string Kind;
  std::string Text;
  bool operator==(const KindOnly&) const = default;
};
UNICORV_DECLARE_RECORD(Note);
UNICORV_DECLARE_RECORD(KindOnly);
UNICORV_RECORD(Note, UNICORV_FIELD(Text, "text"))
UNICORV_RECORD(KindOnly, UNICORV_FIELD(Kind, "kind"), UNICORV_FIELD(Text, "text"))

// EncodeAs writes a copy labelled with the kind where the record holds both
// members; a record that cannot hold the label goes to the encoder as it is
// (its copy would be the same record), with the same bytes.
TEST(Codec, EncodeAsLabelsACopyOrHandsOnARecordThatTakesNoLabel) {
  const GroupVersionKind gvk{"apps", "v1", "Widget"};
  Widget w;
  w.TypeMeta = {"Old", "x/v0"};
  w.Name = "w";
  struct Case {
    std::string name;
    Object obj;
    bool copied;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"both members", Object::From(w), true, R"({"kind":"Widget","apiVersion":"apps/v1","name":"w","size":0,"extra":null})"},
      {"neither", Object::From(Note{"n"}), false, R"({"text":"n"})"},
      {"kind alone", Object::From(KindOnly{"Old", "k"}), false, R"({"kind":"Old","text":"k"})"},
  };
  for (const Case& c : cases) {
    Seeing e;
    std::string out;
    ASSERT_TRUE(e.EncodeAs(c.obj, gvk, &out).ok()) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
    ASSERT_EQ(e.seen.size(), 1u) << c.name;
    EXPECT_EQ(e.seen[0] != c.obj.record(), c.copied) << c.name;
  }
  // The labelled record's own members are left as they were.
  EXPECT_EQ(*cases[0].obj.As<Widget>(), w);
}

TEST(Codec, ListOfTextConversions) {
  conversion::Converter c;
  RegisterListOfTextConversions(c);
  using T = std::vector<std::string>;
  struct Case {
    T in;
    bool want;
  } bools[] = {{{"FALSE"}, false}, {{""}, true}, {{"no"}, true}, {{}, false}, {{"0"}, false}};
  for (const auto& b : bools) {
    bool out = !b.want;
    ASSERT_TRUE(c.Convert(b.in, &out).ok());
    EXPECT_EQ(out, b.want);
  }
  int32_t i = 5;
  ASSERT_TRUE(c.Convert(T{"12", "x"}, &i).ok());
  EXPECT_EQ(i, 12);
  EXPECT_EQ(c.Convert(T{"x"}, &i).message(), "parsing \"x\": invalid syntax");
  EXPECT_EQ(c.Convert(T{"4294967296"}, &i).message(), "parsing \"4294967296\": value out of range");
  ASSERT_TRUE(c.Convert(T{}, &i).ok());
  EXPECT_EQ(i, 0);

  // Signed decimal 64-bit texts: either sign, and a value too large is out of
  // range whichever sign it carries; a refused text leaves the value as it was.
  struct Int64Case {
    const char* text;
    int64_t want;
    const char* error;  // empty: parsed
  } int64s[] = {
      {"-9223372036854775808", INT64_MIN, ""},
      {"+9223372036854775807", INT64_MAX, ""},
      {"+7", 7, ""},
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
      {"+9223372036854775808", 0, "parsing \"+9223372036854775808\": value out of range"},
      {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
      {"+-1", 0, "parsing \"+-1\": invalid syntax"},
      {"++1", 0, "parsing \"++1\": invalid syntax"},
      {"+", 0, "parsing \"+\": invalid syntax"},
      {"", 0, "parsing \"\": invalid syntax"},
      {"1 ", 0, "parsing \"1 \": invalid syntax"},
      // The text is quoted with escapes, so a query value cannot forge the
      // message around it.
      {"1\"x", 0, "parsing \"1\\\"x\": invalid syntax"},
      {"1\n", 0, "parsing \"1\\n\": invalid syntax"},
  };
  for (const auto& tc : int64s) {
    int64_t n = 42;
    base::Status st = c.Convert(T{tc.text}, &n);
    EXPECT_EQ(st.message(), tc.error) << tc.text;
    EXPECT_EQ(n, *tc.error ? 42 : tc.want) << tc.text;
  }
}

}  // namespace
}  // namespace unicorv::machinery::runtime

namespace unicorv::machinery::runtime {
namespace {

struct InternalListOptions {
  Header TypeMeta;
  bool Watch = false;
  int64_t Limit = 0;
  bool operator==(const InternalListOptions&) const = default;
};
struct ListOptions {
  Header TypeMeta;
  bool Watch = false;
  int64_t Limit = 0;
  bool operator==(const ListOptions&) const = default;
};
UNICORV_DECLARE_RECORD(InternalListOptions);
UNICORV_DECLARE_RECORD(ListOptions);
UNICORV_RECORD(InternalListOptions, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Watch, "watch,omitempty"),
               UNICORV_FIELD(Limit, "limit,omitempty"))
UNICORV_RECORD(ListOptions, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Watch, "watch,omitempty"),
               UNICORV_FIELD(Limit, "limit,omitempty"))

TEST(ParameterCodec, DecodesAndEncodesAcrossVersions) {
  Scheme s;
  s.AddKnownTypeWithName<InternalListOptions>({"", kAPIVersionInternal, "ListOptions"});
  s.AddKnownTypes<ListOptions>(GroupVersion("", "v1"));
  auto codec = NewParameterCodec(&s);
  QueryValues q = {{"watch", {"true"}}, {"limit", {"10"}}};
  Object internal = Object::From(InternalListOptions{});
  ASSERT_TRUE(codec->DecodeParameters(q, GroupVersion("", "v1"), &internal).ok());
  EXPECT_TRUE(internal.As<InternalListOptions>()->Watch);
  EXPECT_EQ(internal.As<InternalListOptions>()->Limit, 10);
  Object untouched = Object::From(ListOptions{});
  ASSERT_TRUE(codec->DecodeParameters({}, GroupVersion("", "v1"), &untouched).ok());
  EXPECT_EQ(*untouched.As<ListOptions>(), ListOptions{});

  auto v = codec->EncodeParameters(std::make_shared<Object>(internal), GroupVersion("", "v1"));
  ASSERT_TRUE(v.ok()) << v.status().ToString();
  EXPECT_EQ(*v, (QueryValues{{"watch", {"true"}}, {"limit", {"10"}}}));
}

// Query values of the object's own version fill it straight away, and an
// object is encoded in its own version as it is: neither goes through a
// conversion between records. Errors of the scheme come back unchanged.
TEST(ParameterCodec, OwnVersionNeedsNoRecordConversion) {
  Scheme s;
  s.AddKnownTypeWithName<InternalListOptions>({"", kAPIVersionInternal, "ListOptions"});
  s.AddKnownTypes<ListOptions>(GroupVersion("", "v1"));
  int record_conversions = 0;
  s.AddConversionFunc<ListOptions, InternalListOptions>(
      [&](const ListOptions& in, InternalListOptions& out, conversion::Scope&) {
        ++record_conversions;
        out.Watch = in.Watch;
        out.Limit = in.Limit;
        return base::OkStatus();
      });
  s.AddConversionFunc<ListOptions, ListOptions>([&](const ListOptions& in, ListOptions& out, conversion::Scope&) {
    ++record_conversions;
    out = in;
    return base::OkStatus();
  });
  auto codec = NewParameterCodec(&s);
  const QueryValues q = {{"watch", {"true"}}, {"limit", {"10"}}};

  Object v1 = Object::From(ListOptions{});
  ASSERT_TRUE(codec->DecodeParameters(q, GroupVersion("", "v1"), &v1).ok());
  EXPECT_EQ(*v1.As<ListOptions>(), (ListOptions{{}, true, 10}));
  EXPECT_EQ(record_conversions, 0);
  auto own = codec->EncodeParameters(std::make_shared<Object>(v1), GroupVersion("", "v1"));
  ASSERT_TRUE(own.ok()) << own.status().ToString();
  EXPECT_EQ(*own, q);

  // Another version: a v1 record is filled first, then converted.
  Object internal = Object::From(InternalListOptions{});
  ASSERT_TRUE(codec->DecodeParameters(q, GroupVersion("", "v1"), &internal).ok());
  EXPECT_EQ(record_conversions, 1);
  EXPECT_EQ(internal.As<InternalListOptions>()->Limit, 10);

  // No record of the asked version, and a record the scheme does not know.
  EXPECT_EQ(codec->DecodeParameters(q, GroupVersion("", "v2"), &internal).message(),
            R"(no kind "ListOptions" is registered for version "v2")");
  Object unknown = Object::From(Header{});
  EXPECT_EQ(codec->DecodeParameters(q, GroupVersion("", "v1"), &unknown).message(),
            "no kind is registered for the type Header");
  EXPECT_EQ(codec->EncodeParameters(MakeObject(Header{}), GroupVersion("", "v1")).status().message(),
            "no kind is registered for the type Header");
}

}  // namespace
}  // namespace unicorv::machinery::runtime
