/*
 * Exercises a codec that puts defaulting, copying and version conversion around a JSON serializer,
 * and the two direct wrappers that handle type labels without conversion. The fixture owns one
 * scheme and one serializer, and its codec helper hands the scheme to the codec as convertor,
 * creater, typer, defaulter and, unless told otherwise, copier. Decoding goes from JSON to the
 * versioned record, then through defaulting to the internal record; encoding goes the other way
 * and has to leave the caller's object as it was. Tests that need more kinds add them to the
 * fixture's scheme before they build their codec or encoder.
 */
#include "machinery/runtime/serializer/versioning/versioning.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/json/json.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime::serializer::versioning {

namespace metav1 = apis::meta::v1;

// The internal and the versioned form of one kind.
struct Thing {
  metav1::TypeMeta TypeMeta;
  std::string Name;
  int64_t Count = 0;
  bool operator==(const Thing&) const = default;
};
UNICORV_DECLARE_RECORD(Thing);
UNICORV_RECORD(Thing, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Count, "count"))

struct ThingV1 {
  metav1::TypeMeta TypeMeta;
  std::string Name;
  int64_t Count = 0;
  bool operator==(const ThingV1&) const = default;
};
UNICORV_DECLARE_RECORD(ThingV1);
UNICORV_RECORD(ThingV1, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Count, "count"))

namespace {

class VersioningTest : public ::testing::Test {
 protected:
  // Both records carry the kind name Thing and differ in version, so "g/v1" in the JSON selects
  // ThingV1 while the internal form is Thing. Status is registered without a version of its own
  // kind group, under the empty group and v1.
  VersioningTest() {
    scheme_.AddKnownTypeWithName<Thing>(GroupVersionKind{"g", "__internal", "Thing"});
    scheme_.AddKnownTypeWithName<ThingV1>(GroupVersionKind{"g", "v1", "Thing"});
    scheme_.AddUnversionedTypes<metav1::Status>(GroupVersion("", "v1"));
    // The default is registered for ThingV1 and not for Thing. A Count of 7 found in a Thing
    // therefore shows that defaulting ran before the conversion. Zero counts as unset, so an
    // explicit 0 would become 7 as well.
    scheme_.AddTypeDefaultingFunc<ThingV1>([](ThingV1* t) {
      if (t->Count == 0) t->Count = 7;
    });
    json_ = json::NewSerializer(&scheme_, &scheme_, false);
  }

  // The scheme's codec; `copier` in place of the scheme's own when given.
  std::shared_ptr<Codec> MakeCodec(std::shared_ptr<const GroupVersioner> encode_to,
                                   const ObjectCopier* copier = nullptr) {
    // The codec receives addresses of the fixture's scheme and of the copier, so both must outlive
    // it. decode_version stays unset here, and the tests that use this helper expect the internal
    // form from Decode.
    CodecParts p;
    p.encoder = json_;
    p.decoder = json_;
    p.convertor = UnsafeObjectConvertor(&scheme_);
    p.creater = &scheme_;
    p.copier = copier ? copier : &scheme_;
    p.typer = &scheme_;
    p.defaulter = &scheme_;
    p.encode_version = std::move(encode_to);
    return NewCodec(p);
  }

  Scheme scheme_;
  std::shared_ptr<json::Serializer> json_;
  std::shared_ptr<const GroupVersioner> v1_ = std::make_shared<GroupVersion>("g", "v1");
};

TEST_F(VersioningTest, DecodeDefaultsAndConvertsToInternal) {
  auto codec = MakeCodec(v1_);
  // With no target and no default kind, the text alone decides the type. The missing count is read
  // as 0, defaulted to 7 in ThingV1 and carried over into the Thing.
  auto r = codec->Decode(R"({"apiVersion":"g/v1","kind":"Thing","name":"a"})", nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const Thing* t = r->object->As<Thing>();
  ASSERT_NE(t, nullptr) << r->object->TypeName();
  EXPECT_EQ(t->Name, "a");
  EXPECT_EQ(t->Count, 7);
  // The reported kind is the one found in the data, not that of the converted object.
  EXPECT_EQ(*r->kind, (GroupVersionKind{"g", "v1", "Thing"}));

  // Into a holder: the object as read first, then the converted one.
  auto holder = MakeObject(VersionedObjects{});
  r = codec->Decode(R"({"apiVersion":"g/v1","kind":"Thing","name":"b"})", nullptr, holder);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const auto& objs = holder->As<VersionedObjects>()->Objects;
  ASSERT_EQ(objs.size(), 2u);
  EXPECT_EQ(objs[0].As<ThingV1>()->Count, 0);  // copied before defaulting
  EXPECT_EQ(objs[1].As<Thing>()->Count, 7);

  // A holder whose last object the data fills directly hands back that
  // object filled, not as it was before the read.
  auto filled = MakeObject(VersionedObjects{});
  // The last object is already a ThingV1, the type that g/v1 data decodes to, so no conversion is
  // needed and the holder must not grow.
  filled->As<VersionedObjects>()->Objects.push_back(Object::From(ThingV1{}));
  r = codec->Decode(R"({"apiVersion":"g/v1","kind":"Thing","name":"c"})", nullptr, filled);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  // The result is the holder that was passed in, not the object inside it.
  EXPECT_EQ(r->object, filled);
  const auto& got = filled->As<VersionedObjects>()->Objects;
  ASSERT_EQ(got.size(), 1u);
  ASSERT_NE(got[0].As<ThingV1>(), nullptr) << got[0].TypeName();
  EXPECT_EQ(got[0].As<ThingV1>()->Name, "c");

  // A last object of another type: [the object as read, the converted target].
  auto other = MakeObject(VersionedObjects{});
  other->As<VersionedObjects>()->Objects.push_back(Object::From(Thing{}));
  r = codec->Decode(R"({"apiVersion":"g/v1","kind":"Thing","name":"d"})", nullptr, other);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const auto& two = other->As<VersionedObjects>()->Objects;
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].As<ThingV1>()->Name, "d");
  EXPECT_EQ(two[1].As<Thing>()->Name, "d");
  // The default reaches the converted target too: the count is absent from the text, becomes 7 in
  // the versioned object and is then converted.
  EXPECT_EQ(two[1].As<Thing>()->Count, 7);
}

// A copier that never copies.
class FailingCopier : public ObjectCopier {
 public:
  base::Result<ObjectPtr> Copy(const Object&) const override { return base::Internal("no copy"); }
};

// A refused copy must not fail the decode. The holder then gets the very object that defaulting
// changes in place, so its first entry shows Count 7, where a working copier leaves the 0 that was
// read.
TEST_F(VersioningTest, WithoutACopyTheHolderKeepsTheDefaultedObject) {
  FailingCopier copier;
  auto codec = MakeCodec(nullptr, &copier);
  struct Case {
    const char* name;
    std::vector<Object> before;  // the holder's objects before the read
  };
  for (const Case& c : {Case{"empty holder", {}}, Case{"holder with a target", {Object::From(Thing{})}}}) {
    // A new holder is built from the case's objects, since decoding rewrites the holder's list.
    auto holder = MakeObject(VersionedObjects{c.before});
    auto r = codec->Decode(R"({"apiVersion":"g/v1","kind":"Thing","name":"e"})", nullptr, holder);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().ToString();
    const auto& objs = holder->As<VersionedObjects>()->Objects;
    // Both cases end with the same two entries. The Thing put in beforehand is the conversion
    // target and becomes the second entry; it does not add a third.
    ASSERT_EQ(objs.size(), 2u) << c.name;
    ASSERT_NE(objs[0].As<ThingV1>(), nullptr) << c.name << ": " << objs[0].TypeName();
    EXPECT_EQ(objs[0].As<ThingV1>()->Count, 7) << c.name;
    ASSERT_NE(objs[1].As<Thing>(), nullptr) << c.name << ": " << objs[1].TypeName();
    EXPECT_EQ(objs[1].As<Thing>()->Count, 7) << c.name;
  }
}

// One record serves as the internal and the versioned form.
struct Shared {
  metav1::TypeMeta TypeMeta;
  int64_t Count = 0;
};
UNICORV_DECLARE_RECORD(Shared);
UNICORV_RECORD(Shared, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Count, "count"))

TEST_F(VersioningTest, SharedRecordDecodedIntoTheInternalFormIsDefaulted) {
  // One C++ type stands for both versions, so the type of the target cannot tell whether the data
  // was in the internal form or in v1.
  scheme_.AddKnownTypeWithName<Shared>(GroupVersionKind{"s", "__internal", "Shared"});
  scheme_.AddKnownTypeWithName<Shared>(GroupVersionKind{"s", "v1", "Shared"});
  scheme_.AddTypeDefaultingFunc<Shared>([](Shared* t) {
    if (t->Count == 0) t->Count = 9;
  });
  struct Case {
    std::shared_ptr<const GroupVersioner> decode_to;
    int64_t want;
  };
  // The data is s/v1 in both cases. Decoding to the internal version expects the absent count to
  // be defaulted to 9; decoding to s/v1 itself expects it to stay 0.
  for (const Case& c : {Case{std::make_shared<GroupVersion>("s", "__internal"), 9},
                        Case{std::make_shared<GroupVersion>("s", "v1"), 0}}) {
    // The parts are set by hand because this test needs decode_version, which MakeCodec does not
    // set.
    CodecParts p;
    p.encoder = json_;
    p.decoder = json_;
    p.convertor = UnsafeObjectConvertor(&scheme_);
    p.creater = &scheme_;
    p.copier = &scheme_;
    p.typer = &scheme_;
    p.defaulter = &scheme_;
    p.decode_version = c.decode_to;
    auto codec = NewCodec(p);
    // A new target for each case keeps a Count of 9 from the first from showing up in the second,
    // which expects 0.
    auto into = MakeObject(Shared{});
    auto r = codec->Decode(R"({"apiVersion":"s/v1","kind":"Shared"})", nullptr, into);
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    EXPECT_EQ(r->object->As<Shared>()->Count, c.want) << c.decode_to->String();
  }
}

TEST_F(VersioningTest, EncodeConvertsWithoutTouchingTheCallersObject) {
  auto codec = MakeCodec(v1_);
  Thing t;
  t.Name = "a";
  t.Count = 1;
  Object obj = Object::From(t);
  std::string out;
  ASSERT_TRUE(codec->Encode(obj, &out).ok());
  // The label comes from the target version, and the count of 1 is not zero, so no default could
  // hide a lost value.
  EXPECT_EQ(out, "{\"kind\":\"Thing\",\"apiVersion\":\"g/v1\",\"name\":\"a\",\"count\":1}\n");
  // Object::From was given a copy of t, so t still has its empty TypeMeta and serves as the
  // reference. A label written into obj would break the equality.
  EXPECT_EQ(*obj.As<Thing>(), t);  // still unlabelled, still internal

  // Status is unversioned: although the codec's target is g/v1, it is written with the v1 it was
  // registered under.
  metav1::Status s;
  s.Message = "m";
  Object status = Object::From(s);
  out.clear();
  ASSERT_TRUE(codec->Encode(status, &out).ok());
  EXPECT_EQ(out, "{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"metadata\":{},\"message\":\"m\"}\n");
  EXPECT_EQ(status.As<metav1::Status>()->TypeMeta, metav1::TypeMeta{});

  // Raw data of a kind the scheme does not know goes to the serializer as
  // it is: no typing, no conversion.
  Unknown raw;
  raw.TypeMeta = {"x/v9", "Other"};
  raw.Raw = std::string(R"({"apiVersion":"x/v9","kind":"Other","spec":{}})");
  raw.ContentType = "application/json";
  std::string direct;
  // The serializer's own output is taken as the expected text, so the check holds whatever form it
  // gives the envelope.
  ASSERT_TRUE(json_->Encode(Object::From(raw), &direct).ok());
  out.clear();
  base::Status st = codec->Encode(Object::From(raw), &out);
  ASSERT_TRUE(st.ok()) << st.ToString();
  EXPECT_EQ(out, direct);
}

// Where the conversion would only label a copy, the scheme names that label
// and the codec's bytes are the labelled copy's; where it converts or
// fails, it names none.
TEST_F(VersioningTest, EncodeWithoutConversionIsTheLabelledCopys) {
  scheme_.AddKnownTypeWithName<Shared>(GroupVersionKind{"s", "__internal", "Shared"});
  scheme_.AddKnownTypeWithName<Shared>(GroupVersionKind{"s", "v1", "Shared"});
  Shared x;
  // The stale label names a kind and version the scheme does not know. It has to be replaced in
  // the output, yet must still be there in the caller's object afterwards.
  x.TypeMeta = {"Old", "x/v0"};
  x.Count = 5;
  metav1::Status st;
  st.Message = "m";
  struct Case {
    std::string name;
    Object obj;
    std::shared_ptr<const GroupVersioner> target;
    bool relabels;
  };
  // Shared has the same C++ type in both versions of group s, so a new label is enough there, but
  // it has no kind in group g. Thing has to become a ThingV1 for g/v1, which is more than a label.
  // Status keeps its own version whatever the target.
  const std::vector<Case> cases = {
      {"shared record, versioned", Object::From(x), std::make_shared<GroupVersion>("s", "v1"), true},
      {"shared record, internal", Object::From(x), std::make_shared<GroupVersion>("s", "__internal"), true},
      {"shared record, other group", Object::From(x), v1_, false},
      {"converted", Object::From(Thing{}), v1_, false},
      {"unversioned", Object::From(st), v1_, true},
  };
  for (const Case& c : cases) {
    auto label = scheme_.RelabelledKind(c.obj, *c.target);
    EXPECT_EQ(label.has_value(), c.relabels) << c.name;
    auto converted = scheme_.ConvertToVersion(std::make_shared<Object>(c.obj), *c.target);
    // Where a label is given, it must equal the kind that the real conversion puts on its result.
    if (label && converted.ok()) EXPECT_EQ(*label, (*converted)->Kind()) << c.name;
    std::string want, got;
    // When the conversion fails, want stays empty, so the comparison below also requires a failed
    // Encode to leave the output empty.
    if (converted.ok()) ASSERT_TRUE(json_->Encode(**converted, &want).ok()) << c.name;
    const Object before = c.obj;
    base::Status enc = MakeCodec(c.target)->Encode(c.obj, &got);
    EXPECT_EQ(enc.ok(), converted.ok()) << c.name << ": " << enc.ToString();
    EXPECT_EQ(got, want) << c.name;
    EXPECT_TRUE(c.obj == before) << c.name;
  }
}

TEST_F(VersioningTest, DirectEncoderAndDecoder) {
  // Without a target version the label comes from the typer, which knows ThingV1 as g/v1.
  DirectEncoder enc(nullptr, json_, &scheme_);
  ThingV1 t;
  Object obj = Object::From(t);
  std::string out;
  ASSERT_TRUE(enc.Encode(obj, &out).ok());
  // rfind with position 0 can match at the start alone, so this is a prefix test; the remaining
  // fields are left open.
  EXPECT_EQ(out.rfind("{\"kind\":\"Thing\",\"apiVersion\":\"g/v1\"", 0), 0u) << out;
  EXPECT_TRUE(obj.As<ThingV1>()->TypeMeta.Kind.empty());
  // The typer's questions go to the typer it holds.
  const ObjectTyper& typer = enc;
  auto kinds = typer.ObjectKinds(obj);
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(kinds->kinds, (std::vector<GroupVersionKind>{{"g", "v1", "Thing"}}));
  EXPECT_TRUE(typer.Recognizes({"g", "v1", "Thing"}));
  EXPECT_FALSE(typer.Recognizes({"g", "v2", "Thing"}));

  DirectDecoder dec(json_);
  auto r = dec.Decode(R"({"apiVersion":"g/v1","kind":"Thing"})", nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  // The text names g/v1 Thing, and the type was found from it, but the direct decoder hands the
  // object back with an empty label.
  EXPECT_TRUE(r->object->Kind().Empty());
}

// The typed clients' encoder: the label is the kind the target picks among
// the registered ones, else the first registered kind.
TEST_F(VersioningTest, DirectEncoderLabelsWithTheTargetsPick) {
  // ThingV1 now has two kinds, g/v1 registered first and g/v2 second. The cases tell a target's
  // pick from the fallback: g/v2 is picked, while g/v3 matches no registration and falls back to
  // g/v1.
  scheme_.AddKnownTypeWithName<ThingV1>(GroupVersionKind{"g", "v2", "Thing"});
  struct Case {
    const char* name;
    std::shared_ptr<const GroupVersioner> target;
    const char* api_version;
  } cases[] = {
      {"no target", nullptr, "g/v1"},
      {"a registered version", std::make_shared<GroupVersion>("g", "v2"), "g/v2"},
      {"another group", std::make_shared<GroupVersion>("other", "v9"), "g/v1"},
      // The target's group, in a version the object is not registered in.
      {"an unregistered version", std::make_shared<GroupVersion>("g", "v3"), "g/v1"},
  };
  for (const auto& c : cases) {
    DirectEncoder enc(c.target, json_, &scheme_);
    Object obj = Object::From(ThingV1{});
    std::string out;
    ASSERT_TRUE(enc.Encode(obj, &out).ok()) << c.name;
    // The closing quote belongs to the prefix, so an expected g/v1 cannot match a longer version
    // such as g/v10.
    const std::string head = "{\"kind\":\"Thing\",\"apiVersion\":\"" + std::string(c.api_version) + "\"";
    EXPECT_EQ(out.rfind(head, 0), 0u) << c.name << ": " << out;
    EXPECT_TRUE(obj.As<ThingV1>()->TypeMeta.APIVersion.empty()) << c.name;
  }
}

}  // namespace
}  // namespace unicorv::machinery::runtime::serializer::versioning
