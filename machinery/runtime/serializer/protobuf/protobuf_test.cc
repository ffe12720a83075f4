#include "machinery/runtime/serializer/protobuf/protobuf.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/json_io.h"
#include "machinery/reflect/leaf.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime::serializer::protobuf {

namespace metav1 = apis::meta::v1;

struct Gadget {
  metav1::TypeMeta TypeMeta;
  std::string Name;
  int64_t Count = 0;
  bool operator==(const Gadget&) const = default;
};
UNICORV_DECLARE_RECORD(Gadget);
UNICORV_RECORD(Gadget, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Name, "name").Proto(1),
               UNICORV_FIELD(Count, "count").Proto(2))

// A record whose apiVersion and kind are fields of its own body.
struct Tagged {
  std::string Kind;
  std::string APIVersion;
  std::string Name;
  bool operator==(const Tagged&) const = default;
};
UNICORV_DECLARE_RECORD(Tagged);
UNICORV_RECORD(Tagged, UNICORV_FIELD(Kind, "kind").Proto(1), UNICORV_FIELD(APIVersion, "apiVersion").Proto(2),
               UNICORV_FIELD(Name, "name").Proto(3))

// A type with a JSON form only.
struct JsonOnly {
  std::string text;
  bool operator==(const JsonOnly&) const = default;
};
const reflect::LeafOps kJsonOnlyOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) { w.String(static_cast<const JsonOnly*>(v)->text); },
};
UNICORV_LEAF(JsonOnly, kJsonOnlyOps)

namespace {

using namespace std::string_literals;

class ProtobufTest : public ::testing::Test {
 protected:
  ProtobufTest() {
    scheme_.AddKnownTypes<Gadget>(GroupVersion("", "v1"));
    scheme_.AddKnownTypeWithName<Gadget>(GroupVersionKind{"extensions", "v1beta1", "Gadget"});
    scheme_.AddKnownTypes<metav1::Status>(GroupVersion("", "v1"));
  }
  Scheme scheme_;
  Serializer pb_{&scheme_, &scheme_};
  RawSerializer raw_{&scheme_, &scheme_};
};

TEST_F(ProtobufTest, EnvelopeBytesAreExact) {
  Gadget g;
  g.TypeMeta = {"Gadget", "v1"};
  g.Name = "a";
  g.Count = 1;
  Object obj = Object::From(g);
  std::string out;
  ASSERT_TRUE(pb_.Encode(obj, &out).ok());
  std::string want = "cvz\0"s
                     "\x0a\x0c" "\x0a\x02" "v1" "\x12\x06" "Gadget"  // typeMeta
                     "\x12\x05" "\x0a\x01" "a" "\x10\x01"            // raw
                     "\x1a\x00"                                      // contentEncoding
                     "\x22\x00"s;                                    // contentType
  EXPECT_EQ(out, want);
  EXPECT_EQ(obj.As<Gadget>()->TypeMeta, (metav1::TypeMeta{"Gadget", "v1"}));

  auto r = pb_.Decode(out, nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->object->As<Gadget>()->Name, "a");
  EXPECT_EQ(*r->kind, (GroupVersionKind{"", "v1", "Gadget"}));

  // An Unknown is written whole, with its own type metadata.
  Unknown u;
  u.TypeMeta = {"x/v2", "K"};
  u.Raw = reflect::Bytes("zz");
  u.ContentType = "text/plain";
  std::string uout;
  ASSERT_TRUE(pb_.Encode(Object::From(u), &uout).ok());
  EXPECT_EQ(uout, "cvz\0\x0a\x09\x0a\x04x/v2\x12\x01K\x12\x02zz\x1a\x00\x22\x0atext/plain"s);
}

// A label given beside the object gives the bytes of a labelled copy: in
// the envelope alone where the body does not hold the kind, in the body too
// where it does; the object stays as it was.
TEST_F(ProtobufTest, EncodeAsWritesTheLabelOfACopy) {
  Gadget g;
  g.TypeMeta = {"Old", "x/v0"};
  g.Name = "a";
  g.Count = 3;
  Tagged t{"Old", "x/v0", "b"};
  Unknown u;
  u.TypeMeta = {"x/v9", "Other"};
  u.Raw = std::string("body");
  struct Case {
    std::string name;
    Object obj;
    GroupVersionKind gvk;
  };
  const std::vector<Case> cases = {
      {"kind in the envelope", Object::From(g), {"", "v1", "Gadget"}},
      {"group kind", Object::From(g), {"extensions", "v1beta1", "Gadget"}},
      {"no label", Object::From(g), {}},
      {"kind in the body", Object::From(t), {"", "v1", "Tagged"}},
      {"unknown", Object::From(u), {"", "v1", "Gadget"}},
      {"no protobuf form", Object::From(JsonOnly{"j"}), {"", "v1", "JsonOnly"}},
  };
  for (const Case& c : cases) {
    std::string fast = "kept:", copied = "kept:";
    base::Status a = pb_.EncodeAs(c.obj, c.gvk, &fast);
    base::Status b = pb_.Encoder::EncodeAs(c.obj, c.gvk, &copied);
    ASSERT_EQ(a.ok(), b.ok()) << c.name << ": " << a.ToString() << " / " << b.ToString();
    EXPECT_EQ(fast, copied) << c.name;
  }
  Object obj = Object::From(g);
  std::string out;
  ASSERT_TRUE(pb_.EncodeAs(obj, {"", "v1", "Gadget"}, &out).ok());
  Gadget want = g;
  want.TypeMeta = {"Gadget", "v1"};
  std::string labelled;
  ASSERT_TRUE(pb_.Encode(Object::From(want), &labelled).ok());
  EXPECT_EQ(out, labelled);
  EXPECT_EQ(*obj.As<Gadget>(), g);
}

TEST_F(ProtobufTest, BadInput) {
  EXPECT_EQ(pb_.Decode("", nullptr, nullptr).status().message(), "empty data");
  EXPECT_EQ(pb_.Decode("cvz", nullptr, nullptr).status().message(),
            "provided data does not appear to be a protobuf message, expected prefix [99 118 122 0]");
  EXPECT_EQ(pb_.Decode("cvz\0"s, nullptr, nullptr).status().message(), "empty body");
  EXPECT_FALSE(pb_.Decode("cvz\0\x0a\xff"s, nullptr, nullptr).ok());
  // Missing kind or version: the type metadata in source form, texts quoted.
  auto missing = pb_.Decode("cvz\0\x0a\x00"s, nullptr, nullptr);
  EXPECT_TRUE(IsMissingKind(missing.status())) << missing.status().ToString();
  EXPECT_NE(missing.status().message().find("runtime.TypeMeta{APIVersion:\"\", Kind:\"\"}"), std::string::npos)
      << missing.status().message();
  missing = pb_.Decode("cvz\0\x0a\x07\x0a\x00\x12\x03\"K\n"s, nullptr, nullptr);
  EXPECT_TRUE(IsMissingVersion(missing.status())) << missing.status().ToString();
  EXPECT_NE(missing.status().message().find("runtime.TypeMeta{APIVersion:\"\", Kind:\"\\\"K\\n\"}"), std::string::npos)
      << missing.status().message();
  // A raw body cut inside a varint fails.
  EXPECT_FALSE(pb_.Decode("cvz\0\x0a\x0c\x0a\x02v1\x12\x06Gadget"s + "\x12\x02\x08\x80"s, nullptr, nullptr).ok());
}

TEST_F(ProtobufTest, CompletionReplacesGroupWithVersion) {
  // apiVersion "apps/" with defaults extensions/v1beta1: both taken.
  std::string data = "cvz\0\x0a\x0f\x0a\x05" "apps/" "\x12\x06" "Gadget"s;
  GroupVersionKind defaults{"extensions", "v1beta1", "Gadget"};
  auto r = pb_.Decode(data, &defaults, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(*r->kind, defaults);
  // No kind: keeps its own group/version, takes the kind.
  GroupVersionKind kind_only{"", "", "Gadget"};
  r = pb_.Decode("cvz\0\x0a\x04\x0a\x02v1"s, &kind_only, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(*r->kind, (GroupVersionKind{"", "v1", "Gadget"}));
}

TEST_F(ProtobufTest, TargetsUnknownAndHolder) {
  Gadget g;
  g.TypeMeta = {"Gadget", "v1"};
  std::string data;
  ASSERT_TRUE(pb_.Encode(Object::From(g), &data).ok());
  auto u = MakeObject(Unknown{});
  ASSERT_TRUE(pb_.Decode(data, nullptr, u).ok());
  EXPECT_EQ(u->As<Unknown>()->ContentType, "");
  EXPECT_EQ(u->As<Unknown>()->TypeMeta.Kind, "Gadget");
  EXPECT_EQ(u->As<Unknown>()->Raw.data, "\x0a\x00\x10\x00"s);

  // Raw bytes that are themselves an envelope are marked as protobuf.
  Unknown nested;
  nested.TypeMeta = {"v1", "Gadget"};
  nested.Raw = reflect::Bytes(data);
  std::string outer;
  ASSERT_TRUE(pb_.Encode(Object::From(nested), &outer).ok());
  ASSERT_TRUE(pb_.Decode(outer, nullptr, u).ok());
  EXPECT_EQ(u->As<Unknown>()->ContentType, kContentTypeProtobuf);
  EXPECT_EQ(u->As<Unknown>()->Raw.data, data);

  // A holder whose last object is the decoded type holds the decoded one only.
  auto same = MakeObject(VersionedObjects{{Object::From(Gadget{})}});
  ASSERT_TRUE(pb_.Decode(data, nullptr, same).ok());
  ASSERT_EQ(same->As<VersionedObjects>()->Objects.size(), 1u);
  EXPECT_NE(same->As<VersionedObjects>()->Objects[0].As<Gadget>(), nullptr);

  VersionedObjects vo;
  vo.Objects.push_back(Object::From(metav1::Status{}));
  auto holder = MakeObject(vo);
  ASSERT_TRUE(pb_.Decode(data, nullptr, holder).ok());
  const auto& objs = holder->As<VersionedObjects>()->Objects;
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_NE(objs[0].As<Gadget>(), nullptr);
  EXPECT_NE(objs[1].As<metav1::Status>(), nullptr);
}

// A creater that hands out objects with a field of its own set.
class PresettingCreater final : public ObjectCreater {
 public:
  base::Result<ObjectPtr> New(const GroupVersionKind&) const override {
    Gadget g;
    g.Count = 7;
    return MakeObject(g);
  }
};

// What a decode gives holds what its bytes say and nothing else, whoever
// made the object: the scheme's new one, another creater's, or a target
// that held other values; the careful second read after a failed fast one
// starts from the default too.
TEST_F(ProtobufTest, ADecodedObjectHoldsOnlyItsBytes) {
  // The name alone, no count.
  const std::string data = "cvz\0\x0a\x0c\x0a\x02v1\x12\x06Gadget"s + "\x12\x06\x0a\x04only"s;
  PresettingCreater presetting;
  Serializer other{&presetting, &scheme_};
  Gadget stale;
  stale.Name = "stale";
  stale.Count = 9;
  struct Case {
    const char* name;
    const Serializer* s;
    ObjectPtr into;
  } cases[] = {
      {"scheme, no target", &pb_, nullptr},
      {"scheme, a target of another kind", &pb_, MakeObject(metav1::Status{})},
      {"scheme, a stale target", &pb_, MakeObject(stale)},
      {"another creater", &other, nullptr},
  };
  for (const auto& c : cases) {
    auto r = c.s->Decode(data, nullptr, c.into);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().ToString();
    const Gadget* out = r->object->As<Gadget>();
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_EQ(out->Name, "only") << c.name;
    EXPECT_EQ(out->Count, 0) << c.name;
  }
  // A count field cut short: the fast read fails part-way, the careful one
  // reports it.
  std::string cut = "cvz\0\x0a\x0c\x0a\x02v1\x12\x06Gadget"s + "\x12\x04\x0a\x01z\x10"s;
  EXPECT_FALSE(pb_.Decode(cut, nullptr, nullptr).ok());
}

TEST_F(ProtobufTest, RawSerializer) {
  EXPECT_EQ(raw_.Decode("\x0a\x00"s, nullptr, nullptr).status().message(),
            "this serializer requires an object to decode into: "
            "&protobuf.RawSerializer{contentType:\"application/vnd.corvane.protobuf\"}");
  EXPECT_EQ(raw_.Decode("", nullptr, MakeObject(Gadget{})).status().message(), "empty data");
  auto missing = raw_.Decode("\x0a\x00"s, nullptr, MakeObject(VersionedObjects{}));
  EXPECT_TRUE(IsMissingKind(missing.status())) << missing.status().ToString();
  EXPECT_NE(missing.status().message().find("<protobuf encoded body - must provide default type>"), std::string::npos);
  Unknown preset;
  preset.ContentEncoding = "gzip";
  auto u = MakeObject(preset);
  GroupVersionKind defaults{"", "v1", "Gadget"};
  ASSERT_TRUE(raw_.Decode("\x0a\x01z"s, &defaults, u).ok());
  EXPECT_EQ(u->As<Unknown>()->ContentType, kContentTypeProtobuf);
  EXPECT_EQ(u->As<Unknown>()->TypeMeta.APIVersion, "v1");
  EXPECT_EQ(u->As<Unknown>()->ContentEncoding, "");
  EXPECT_EQ(u->As<Unknown>()->Raw.data, "\x0a\x01z"s);
  auto g = MakeObject(Gadget{});
  auto r = raw_.Decode("\x0a\x01z\x10\x05"s, nullptr, g);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(g->As<Gadget>()->Count, 5);
  std::string out;
  ASSERT_TRUE(raw_.Encode(*g, &out).ok());
  EXPECT_EQ(out, "\x0a\x01z\x10\x05"s);
  EXPECT_TRUE(pb_.RecognizesData("cvz\0rest"s).ok);
  EXPECT_FALSE(pb_.RecognizesData("cv").ok);
  EXPECT_FALSE(pb_.RecognizesData("{}").unknown);
}

TEST_F(ProtobufTest, TypesWithoutProtobufFormAreRefused) {
  const std::string want =
      "object JsonOnly does not implement the protobuf marshalling interface and cannot be encoded to a protobuf "
      "message";
  Object obj = Object::From(JsonOnly{"x"});
  for (const runtime::Serializer* s : {static_cast<const runtime::Serializer*>(&pb_),
                                       static_cast<const runtime::Serializer*>(&raw_)}) {
    std::string out;
    EXPECT_EQ(s->Encode(obj, &out).message(), want);
    EXPECT_EQ(out, "");  // nothing written
  }
  // An absent object is refused the same way, its type printed as <nil>.
  for (const runtime::Serializer* s : {static_cast<const runtime::Serializer*>(&pb_),
                                       static_cast<const runtime::Serializer*>(&raw_)}) {
    std::string out;
    EXPECT_EQ(s->Encode(Object(), &out).message(),
              "object <nil> does not implement the protobuf marshalling interface and cannot be encoded to a "
              "protobuf message");
    EXPECT_EQ(out, "");
  }
  // Decoding into an unregistered target of such a type.
  std::string env = "cvz\0\x0a\x0e\x0a\x02v1\x12\x08JsonOnly\x12\x00"s;
  EXPECT_EQ(pb_.Decode(env, nullptr, MakeObject(JsonOnly{})).status().message(), want);
  EXPECT_EQ(raw_.Decode("\x0a\x00"s, nullptr, MakeObject(JsonOnly{})).status().message(), want);
}

}  // namespace
}  // namespace unicorv::machinery::runtime::serializer::protobuf
