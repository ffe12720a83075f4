/*
 * Exercises the unstructured records through their JSON codec, their accessors, the converter and
 * a versioning codec. Most codec tests decode a short document, look at the record or the error it
 * gave, and some encode it again to compare the exact text. The codec is one shared instance
 * reached through a short helper, while records are built afresh inside the tests. The last test
 * changes registration that outlives the codec it builds, so the order of its two encoding rounds
 * matters.
 */
#include "machinery/apis/meta/v1/unstructured/unstructured.h"

#include <gtest/gtest.h>

#include <functional>

#include "machinery/reflect/json.h"
#include "machinery/runtime/codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/versioning/versioning.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::apis::meta::v1::unstructured {
namespace {

const UnstructuredJSONScheme& S() { return UnstructuredJSONSchemeInstance(); }

// Uses EXPECT, not ASSERT, because a fatal assertion cannot return from a function with a result.
// After a failed encode the caller still compares whatever text was written.
std::string Enc(const runtime::Object& o) {
  std::string out;
  EXPECT_TRUE(S().Encode(o, &out).ok());
  return out;
}

TEST(UnstructuredJSON, ObjectsKeepIntegersAndSortKeys) {
  // The value of "big" lies above 2^53, so a trip through a double would round it to
  // 123456789012345680 and the text compared below would differ.
  auto r = S().Decode(R"({"kind":"Foo","metadata":{"generation":5,"big":123456789012345678,"f":5.0},"apiVersion":"x/v1"})",
                      nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const Unstructured* u = r->object->As<Unstructured>();
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->GetGeneration(), 5);
  // The apiVersion is split at its slash: "x/v1" gives group "x" and version "v1".
  EXPECT_EQ(*r->kind, (runtime::GroupVersionKind{"x", "v1", "Foo"}));
  // Members come out in key order at both levels, whatever their order in the input. The double
  // 5.0 is written as 5.
  EXPECT_EQ(Enc(*r->object),
            "{\"apiVersion\":\"x/v1\",\"kind\":\"Foo\",\"metadata\":{\"big\":123456789012345678,\"f\":5,"
            "\"generation\":5}}\n");
  // The getter does not convert: a generation stored as the double 5.0 reads as 0, the same as a
  // missing one.
  Unstructured five_point_oh;
  SetNestedField(&five_point_oh.Object, {"metadata", "generation"}, Value(5.0));
  EXPECT_EQ(five_point_oh.GetGeneration(), 0);

  // An absent map and an empty map are different states and must stay so in the text: the first is
  // null, the second {}.
  EXPECT_EQ(Enc(runtime::Object::From(Unstructured{})), "null\n");
  Unstructured empty;
  empty.Object.emplace();
  EXPECT_EQ(Enc(runtime::Object::From(empty)), "{}\n");
}

TEST(UnstructuredJSON, ListsFillItemKinds) {
  // The four items cover the ways a kind and version can be missing: both, kind only, apiVersion
  // only, and a null in place of the object.
  auto r = S().Decode(
      R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"3"},"items":[{},{"apiVersion":"v2"},{"kind":"K"},null]})",
      nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const UnstructuredList* l = r->object->As<UnstructuredList>();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->Items.size(), 4u);
  // An item with neither member takes both from the list: "PodList" without its "List" ending
  // gives "Pod", and the version "v1" is copied.
  EXPECT_EQ(l->Items[0].GetKind(), "Pod");
  EXPECT_EQ(l->Items[0].GetAPIVersion(), "v1");
  // An item that has one of the two members is left as it is. Filling only the gap would pair the
  // list's kind with a version the item chose for itself, here "v2" with "Pod".
  EXPECT_EQ(l->Items[1].GetKind(), "");
  EXPECT_EQ(l->Items[2].GetAPIVersion(), "");
  EXPECT_EQ(l->Items[3].GetKind(), "Pod");
  EXPECT_EQ(l->GetResourceVersion(), "3");
  EXPECT_EQ(l->Object->count("items"), 0u);
  // Encoding twice shows that the first pass left nothing behind. If "items" had been written into
  // the live map, the count after it would be 1.
  std::string once = Enc(*r->object);
  EXPECT_EQ(once, Enc(*r->object));
  EXPECT_EQ(r->object->As<UnstructuredList>()->Object->count("items"), 0u);

  // A member spelt in other letter case makes a list and gives its items;
  // only the exact member leaves the list's map.
  auto folded = S().Decode(R"({"kind":"PodList","apiVersion":"v1","Items":[{"metadata":{"name":"a"}}]})", nullptr,
                           nullptr);
  ASSERT_TRUE(folded.ok()) << folded.status().ToString();
  const UnstructuredList* fl = folded->object->As<UnstructuredList>();
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(fl->Items.size(), 1u);
  EXPECT_EQ(fl->Items[0].GetName(), "a");
  EXPECT_EQ(fl->Items[0].GetKind(), "Pod");
  EXPECT_EQ(fl->Object->count("Items"), 1u);

  // The presence of "items" makes the document a list, not its value, so a null gives a list with
  // no items instead of an error.
  auto nulls = S().Decode(R"({"kind":"L","apiVersion":"v1","items":null})", nullptr, nullptr);
  ASSERT_TRUE(nulls.ok());
  EXPECT_TRUE(nulls->object->As<UnstructuredList>()->Items.empty());

  // Into a given Unstructured, a list stays inside its map.
  auto into = runtime::MakeObject(Unstructured{});
  // Here the target's type decides, not the document's shape. The same text without a target would
  // give an UnstructuredList.
  ASSERT_TRUE(S().Decode(R"({"kind":"L","apiVersion":"v1","items":[]})", nullptr, into).ok());
  EXPECT_TRUE(into->As<Unstructured>()->IsList());
}

// Decoding into a list that was used before: the document's members are
// written into its map, but "items" never stays there, and a JSON null
// leaves the list without a map.
TEST(UnstructuredJSON, DecodingIntoAUsedList) {
  struct Case {
    const char* doc;
    bool map_absent;
    size_t items;
  };
  const Case cases[] = {
      {R"({"kind":"PodList","apiVersion":"v1","items":[{"metadata":{"name":"b"}}]})", false, 1},
      {R"({"kind":"PodList","apiVersion":"v1"})", false, 0},
      {"null", true, 0},
  };
  for (const Case& c : cases) {
    UnstructuredList used;
    used.SetKind("PodList");
    used.SetAPIVersion("v1");
    used.Items.emplace_back();
    used.Items.back().SetName("a");
    (void)used.UnstructuredContent();  // leaves "items" in the map
    // Confirms the starting state: without a leftover "items" in the map, the checks below would
    // pass even if decoding never removed it.
    ASSERT_EQ(used.Object->count("items"), 1u);
    auto into = runtime::MakeObject(std::move(used));
    auto r = S().Decode(c.doc, nullptr, into);
    // The record is read before the status is looked at, because the null document both changes
    // the target and returns an error.
    const UnstructuredList* l = into->As<UnstructuredList>();
    // The old item "a" must not survive. Appending instead of replacing would give 2 in the first
    // case and 1 in the second.
    EXPECT_EQ(l->Items.size(), c.items) << c.doc;
    if (c.map_absent) {
      EXPECT_FALSE(l->Object.has_value()) << c.doc;
      EXPECT_TRUE(runtime::IsMissingKind(r.status())) << c.doc << ": " << r.status().ToString();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.status().ToString();
    ASSERT_TRUE(l->Object.has_value()) << c.doc;
    EXPECT_EQ(l->Object->count("items"), 0u) << c.doc;
    EXPECT_EQ(l->GetKind(), "PodList") << c.doc;
  }
}

// The records' own JSON reads (a document read straight into one, as the
// JSON serializer does for a target no scheme knows) decode into the record
// itself: a list stays a list without "items", and a kindless document is
// refused after filling it.
TEST(UnstructuredJSON, RecordsReadIntoThemselves) {
  UnstructuredList list;
  list.Object.emplace();
  (*list.Object)["kept"] = Value("yes");
  // The document is merged into the map that is there: "kept" is not in the text and stays, while
  // the members that are in it are written.
  ASSERT_TRUE(reflect::FromJson(R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"7"}})", &list)
                  .ok());
  EXPECT_EQ(list.GetKind(), "PodList");
  EXPECT_EQ(list.GetResourceVersion(), "7");
  EXPECT_EQ(list.Object->count("kept"), 1u);
  EXPECT_TRUE(list.Items.empty());

  // The two record types share no base class, so each case wraps its read and its name lookup in
  // functions. These capture the records by reference, which is why the records are declared
  // before the table.
  struct Case {
    const char* what;
    std::function<base::Status(std::string_view)> read;
    std::function<std::string()> name;
  };
  Unstructured object;
  UnstructuredList kindless;
  const Case cases[] = {
      {"object", [&](std::string_view d) { return reflect::FromJson(d, &object); },
       [&] { return object.GetName(); }},
      {"list",
       [&](std::string_view d) { return reflect::FromJson(d, &kindless); },
       [&] {
         // The list record has no name accessor, so the name is read by its path. The kind is
         // checked before the text is taken, as the member may be missing or not a string.
         const Value* n = NestedField(kindless.Object, {"metadata", "name"});
         return n && n->is_string() ? n->as_string() : std::string();
       }},
  };
  for (const Case& c : cases) {
    base::Status st = c.read(R"({"apiVersion":"v1","metadata":{"name":"n"}})");
    EXPECT_TRUE(runtime::IsMissingKind(st)) << c.what << ": " << st.ToString();
    EXPECT_EQ(c.name(), "n") << c.what;
  }
}

// A typed target is filled as the plain JSON reader fills it: an exact member
// name first, else the same name in other letter case.
TEST(UnstructuredJSON, TypedTargetsMatchMembersInOtherLetterCase) {
  auto into = runtime::MakeObject(Status{});
  auto r = S().Decode(R"({"Kind":"Status","APIVERSION":"v1","Message":"gone","code":404,"reason":"NotFound"})",
                      nullptr, into);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const Status* s = r->object->As<Status>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Message, "gone");
  EXPECT_EQ(s->Code, 404);
  EXPECT_EQ(s->Reason, "NotFound");
  // An apiVersion without a slash is a version alone, so "v1" gives the empty group.
  EXPECT_EQ(*r->kind, (runtime::GroupVersionKind{"", "v1", "Status"}));
}

TEST(UnstructuredJSON, ErrorsAndLimits) {
  auto r = S().Decode(R"({"metadata":{"name":"db","namespace":"prod"},"data":{"password":"hunter2"}})", nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(runtime::IsMissingKind(r.status()));
  // Nothing of the body, its names included.
  EXPECT_EQ(r.status().message(), "Object 'Kind' is missing in the unstructured object");

  // Two slashes cannot be split into one group and one version, so the document is refused
  // although both members are present.
  EXPECT_FALSE(S().Decode(R"({"kind":"K","apiVersion":"a/b/c"})", nullptr, nullptr).ok());
  EXPECT_FALSE(S().Decode("[1]", nullptr, nullptr).ok());
  // Unlike the null accepted in the list test, a number under "items" is an error.
  EXPECT_FALSE(S().Decode(R"({"kind":"L","apiVersion":"v1","items":5})", nullptr, nullptr).ok());
  // 1e999 is beyond the largest double, about 1.8e308, and is refused instead of becoming
  // infinity.
  EXPECT_FALSE(S().Decode(R"({"kind":"K","apiVersion":"v1","n":1e999})", nullptr, nullptr).ok());
  // A second value after the document is refused, never dropped unread: a
  // body of two objects must not store one of them as if it were the whole.
  for (const char* two : {R"({"kind":"K","apiVersion":"v1"}{"kind":"K","apiVersion":"v1","spec":1})",
                          R"({"kind":"L","apiVersion":"v1","items":[]} [])"}) {
    EXPECT_FALSE(S().Decode(two, nullptr, nullptr).ok()) << two;
  }
  EXPECT_TRUE(S().Decode("\n {\"kind\":\"K\",\"apiVersion\":\"v1\"} \n", nullptr, nullptr).ok());
  // The brackets balance and both kind and apiVersion are there, so the text is well-formed JSON.
  // It is the decoder's limits that refuse it.
  std::string deep = R"({"kind":"K","apiVersion":"v1","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_FALSE(S().Decode(deep, nullptr, nullptr).ok());
}

TEST(UnstructuredAccessors, PathsAndSetters) {
  Unstructured u;
  // A setter must get past a parent of the wrong kind: the text under "metadata" is replaced by a
  // map so that the name can be stored.
  SetNestedField(&u.Object, {"metadata"}, Value("not a map"));
  u.SetName("n");
  EXPECT_EQ(u.GetName(), "n");
  u.SetFinalizers({});
  u.SetLabels({});
  u.SetDeletionTimestamp(std::nullopt);
  u.SetDeletionGracePeriodSeconds(30);
  EXPECT_EQ(u.GetDeletionGracePeriodSeconds(), 30);
  // Only a 64-bit integer counts; a double, even a whole one, reads as none.
  SetNestedField(&u.Object, {"metadata", "deletionGracePeriodSeconds"}, Value(30.0));
  EXPECT_FALSE(u.GetDeletionGracePeriodSeconds().has_value());
  // Setting an empty collection stores it. The getter then returns a present, empty value; a
  // missing member would give no value and fail this comparison.
  EXPECT_EQ(u.GetFinalizers(), std::vector<std::string>{});
  EXPECT_EQ(u.GetLabels(), (std::map<std::string, std::string>{}));
  EXPECT_FALSE(u.GetDeletionTimestamp().has_value());
  // Clearing the timestamp writes a null instead of removing the member. The path lookup reports
  // such a null as missing, so the next check goes through the map itself to see it.
  EXPECT_TRUE(NestedField(u.Object, {"metadata", "deletionTimestamp"}) == nullptr);
  EXPECT_TRUE(u.Object->at("metadata").as_map().at("deletionTimestamp").is_null());

  Time t = Time::Unix(1496318400, 0, Zone::kUTC);
  u.SetCreationTimestamp(t);
  EXPECT_EQ(u.GetCreationTimestamp().UnixSeconds(), t.UnixSeconds());

  u.SetInitializers(Initializers{std::vector<Initializer>{{"a"}}, std::nullopt});
  ASSERT_TRUE(u.GetInitializers().has_value());
  EXPECT_EQ(u.GetInitializers()->Pending->size(), 1u);
}

TEST(UnstructuredAccessors, OwnerReferencesRejectMalformedLists) {
  Unstructured u;
  auto none = u.GetOwnerReferences();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  u.SetOwnerReferences({{"v1", "RS", "rs", "u1", true, std::nullopt}});
  auto refs = u.GetOwnerReferences();
  ASSERT_TRUE(refs.ok());
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Controller, true);
  // A flag that was not set stays absent through the round trip and does not turn into false.
  EXPECT_FALSE((*refs)[0].BlockOwnerDeletion.has_value());

  struct Case {
    const char* what;
    Value v;
  } cases[] = {
      {"not a list", Value("x")},
      {"element not a map", Value(ValueList{Value(1)})},
      {"uid of the wrong kind", Value(ValueList{Value(ValueMap{{"uid", Value(5)}})})},
      {"controller of the wrong kind", Value(ValueList{Value(ValueMap{{"controller", Value("yes")}})})},
  };
  for (const Case& c : cases) {
    Unstructured bad;
    // Gives the object a name for the error to use. It also creates the metadata map, to which the
    // malformed list is then added.
    bad.SetName("x");
    SetNestedField(&bad.Object, {"metadata", "ownerReferences"}, c.v);
    auto r = bad.GetOwnerReferences();
    EXPECT_FALSE(r.ok()) << c.what;
  }
}

// A decode into the record of a decode's versions gives the record the
// document's shape makes, as the one version read.
TEST(UnstructuredJSON, DecodeIntoVersionedObjectsHoldsTheNewRecord) {
  auto into = runtime::MakeObject(runtime::VersionedObjects{});
  auto r = S().Decode(R"({"kind":"PodList","apiVersion":"v1","items":[{}]})", nullptr, into);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  // The caller gets back the very holder it passed in, not the list inside it, while the reported
  // kind is that of the document.
  EXPECT_EQ(r->object, into);
  EXPECT_EQ(*r->kind, (runtime::GroupVersionKind{"", "v1", "PodList"}));
  const auto* vo = into->As<runtime::VersionedObjects>();
  ASSERT_EQ(vo->Objects.size(), 1u);
  const auto* l = vo->Objects[0].As<UnstructuredList>();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->Items.size(), 1u);
  EXPECT_EQ(l->Items[0].GetKind(), "Pod");

  auto kindless = runtime::MakeObject(runtime::VersionedObjects{});
  EXPECT_FALSE(S().Decode(R"({"apiVersion":"v1"})", nullptr, kindless).ok());
  // A refused document leaves the holder empty, in contrast to a plain record, which keeps what
  // was read before the refusal.
  EXPECT_TRUE(kindless->As<runtime::VersionedObjects>()->Objects.empty());
}

TEST(UnstructuredConverter, CopiesContentAndRelabels) {
  UnstructuredObjectConverter conv;
  Unstructured a;
  a.SetName("a");
  runtime::Object in = runtime::Object::From(a);
  runtime::Object out = runtime::Object::From(Unstructured{});
  ASSERT_TRUE(conv.Convert(in, &out, nullptr).ok());
  EXPECT_EQ(out.As<Unstructured>()->GetName(), "a");
  // The output holds a copy: changing it leaves the input alone.
  out.As<Unstructured>()->SetName("b");
  EXPECT_EQ(in.As<Unstructured>()->GetName(), "a");
  runtime::Object status = runtime::Object::From(Status{});
  // The output is still a valid Unstructured here, so the error can only be about the input. The
  // next check swaps the roles.
  EXPECT_EQ(conv.Convert(status, &out, nullptr).message(), "input type Status in not valid for unstructured conversion");
  runtime::Object typed = runtime::Object::From(Status{});
  EXPECT_EQ(conv.Convert(in, &typed, nullptr).message(), "output type Status in not valid for unstructured conversion");
  EXPECT_EQ(conv.ConvertFieldLabel("v1", "K", "a", "b").status().message(), "unstructured cannot convert field labels");

  Unstructured k;
  k.SetGroupVersionKind({"g", "v1", "K"});
  auto ptr = runtime::MakeObject(k);
  runtime::GroupVersion v2("g", "v2");
  // The group matches, so only the version changes, from "g/v1" to "g/v2". The change is made in
  // the object behind ptr, which is why the errors below speak of g/v2.
  auto conv2 = conv.ConvertToVersion(ptr, v2);
  ASSERT_TRUE(conv2.ok()) << conv2.status().ToString();
  EXPECT_EQ((*conv2)->As<Unstructured>()->GetAPIVersion(), "g/v2");
  runtime::GroupVersion other("h", "v1");
  EXPECT_EQ(conv.ConvertToVersion(ptr, other).status().message(),
            "g/v2, Kind=K is unstructured and is not suitable for converting to \"h/v1\"");
  // The target is quoted with escapes, so a quote in it cannot end the text.
  runtime::GroupVersion odd("h\"x", "v1");
  EXPECT_EQ(conv.ConvertToVersion(ptr, odd).status().message(),
            "g/v2, Kind=K is unstructured and is not suitable for converting to \"h\\\"x/v1\"");
  // An object without a kind has nothing to relabel: the same pointer comes back, even for a group
  // that was refused above.
  auto empty = runtime::MakeObject(Unstructured{});
  EXPECT_EQ(*conv.ConvertToVersion(empty, other), empty);
}

// A versioning codec writes unstructured objects as they are: the scheme does
// not know them, so typing or converting them would refuse them.
TEST(UnstructuredVersioning, RegisteredTypesPassTheCodecUnchanged) {
  runtime::Scheme scheme;
  runtime::serializer::versioning::CodecParts parts;
  // The deleter does nothing because the encoder is the shared instance, which this pointer does
  // not own. The scheme is also passed by plain address, so it is declared first and outlives the
  // codec.
  parts.encoder = std::shared_ptr<const runtime::Encoder>(&S(), [](const auto*) {});
  parts.convertor = runtime::UnsafeObjectConvertor(&scheme);
  parts.creater = &scheme;
  parts.copier = &scheme;
  parts.typer = &scheme;
  // The target version differs from the objects' "x/v1" on purpose: finding "x/v1" in the output
  // proves that nothing was converted.
  parts.encode_version = std::make_shared<runtime::GroupVersion>("x", "v2");
  auto codec = runtime::serializer::versioning::NewCodec(std::move(parts));

  Unstructured u;
  u.Object.emplace();
  (*u.Object)["apiVersion"] = Value("x/v1");
  (*u.Object)["kind"] = Value("Foo");
  UnstructuredList l;
  l.Object.emplace();
  (*l.Object)["apiVersion"] = Value("x/v1");
  (*l.Object)["kind"] = Value("FooList");
  const runtime::Object objects[] = {runtime::Object::From(u), runtime::Object::From(l)};

  // This round must come before the registration. The codec is already built and is used again
  // afterwards, so the registration alone accounts for the different result.
  for (const auto& o : objects) {
    std::string out;
    EXPECT_FALSE(codec->Encode(o, &out).ok());
  }
  RegisterUnstructuredTypes();
  // The list's map has no "items", yet the text shows an empty one, since encoding adds the member
  // from the record's item vector.
  const std::string want[] = {"{\"apiVersion\":\"x/v1\",\"kind\":\"Foo\"}\n",
                              "{\"apiVersion\":\"x/v1\",\"items\":[],\"kind\":\"FooList\"}\n"};
  for (size_t i = 0; i < 2; ++i) {
    std::string out;
    base::Status st = codec->Encode(objects[i], &out);
    ASSERT_TRUE(st.ok()) << st.ToString();
    EXPECT_EQ(out, want[i]);
  }
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1::unstructured
