/*
 * Pins how the metadata records are written as JSON and as protobuf, and how a strategic merge
 * patch treats their lists. Typically a test builds a record and compares its output with an exact
 * literal or a fragment of it; several then read that output back and compare the result with the
 * original by ==. A recurring rule is that an absent value and one set to empty or zero must stay
 * distinct. Each test builds its own values, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/proto.h"
#include "machinery/util/strategicpatch/patch.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

// EXPECT is used because ASSERT returns without a value and cannot stand in a function that
// returns a string. A failed write is recorded and yields "", so the calling test carries on.
template <typename T>
std::string JSON(const T& v) {
  auto r = reflect::ToJson(v);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return r.ok() ? *r : "";
}

TEST(MetaRecordsJSON, EmptyAndSetForms) {
  // A zero creation time is still written, as null, while the other unset fields vanish.
  EXPECT_EQ(JSON(ObjectMeta{}), "{\"creationTimestamp\":null}");
  ObjectMeta m;
  // The field is optional, so 0 counts as set and must appear in the output.
  m.DeletionGracePeriodSeconds = 0;
  // Inserted b first but expected a first: labels are written in key order, which keeps the text
  // stable.
  m.Labels = {{"b", "2"}, {"a", "1"}};
  m.Namespace = "ns";
  EXPECT_EQ(JSON(m),
            "{\"namespace\":\"ns\",\"creationTimestamp\":null,\"deletionGracePeriodSeconds\":0,"
            "\"labels\":{\"a\":\"1\",\"b\":\"2\"}}");
  EXPECT_EQ(JSON(OwnerReference{}), "{\"apiVersion\":\"\",\"kind\":\"\",\"name\":\"\",\"uid\":\"\"}");
  Status s;
  s.Status_ = kStatusSuccess;
  EXPECT_EQ(JSON(s), "{\"metadata\":{},\"status\":\"Success\"}");
  EXPECT_EQ(JSON(ExportOptions{}), "{\"export\":false,\"exact\":false}");
  // Both lists are empty yet written as [], neither null nor left out.
  EXPECT_EQ(JSON(APIGroup{}),
            "{\"name\":\"\",\"versions\":[],\"preferredVersion\":{\"groupVersion\":\"\",\"version\":\"\"},"
            "\"serverAddressByClientCIDRs\":[]}");
  StatusCause c{"FieldValueRequired", "m", "f"};
  EXPECT_EQ(JSON(c), "{\"reason\":\"FieldValueRequired\",\"message\":\"m\",\"field\":\"f\"}");
}

// A patch of the metadata merges the lists the field table marks (owners by
// uid, finalizers as a set) and replaces every other list whole.
TEST(MetaRecordsPatch, MarkedListsMergeAndPendingInitializersAreReplaced) {
  struct Case {
    const char* name;
    const char* original;
    const char* patch;
    const char* want;
  } cases[] = {
      {"owners merge by uid",
       R"({"ownerReferences":[{"apiVersion":"v1","kind":"A","name":"a","uid":"1"}]})",
       R"({"ownerReferences":[{"apiVersion":"v1","kind":"B","name":"b","uid":"2"}]})",
       R"({"ownerReferences":[{"apiVersion":"v1","kind":"A","name":"a","uid":"1"},)"
       R"({"apiVersion":"v1","kind":"B","name":"b","uid":"2"}]})"},
      {"pending initializers are replaced",
       R"({"initializers":{"pending":[{"name":"a.x.y"},{"name":"b.x.y"}]}})",
       R"({"initializers":{"pending":[{"name":"b.x.y"}]}})",
       R"({"initializers":{"pending":[{"name":"b.x.y"}]}})"},
  };
  for (const Case& c : cases) {
    // The ObjectMeta type passed here supplies the merge rules. In the first case uid 2 matches no
    // owner, so it is appended after uid 1; in the second a.x.y is missing from the patch and
    // therefore disappears.
    auto got = util::strategicpatch::StrategicMergePatch(c.original, c.patch, reflect::TypeOf<ObjectMeta>());
    // ASSERT stops before *got is read from a failed result; the remaining cases are then not run.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().ToString();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(MetaRecordsJSON, PendingInitializersKeepAbsentApartFromEmpty) {
  EXPECT_EQ(JSON(Initializers{}), "{\"pending\":null}");
  Initializers empty{.Pending = std::vector<Initializer>{}};
  EXPECT_EQ(JSON(empty), "{\"pending\":[]}");
  // Covers the three states of Pending: absent, empty and filled. Reading null back as an empty
  // list would fail the == below.
  for (const Initializers& in : {Initializers{}, empty, Initializers{std::vector<Initializer>{{"a"}}, std::nullopt}}) {
    Initializers back;
    ASSERT_TRUE(reflect::FromJson(JSON(in), &back).ok());
    EXPECT_EQ(back, in) << JSON(in);
  }
}

TEST(MetaRecordsJSON, VerbsKeepAbsentApartFromEmpty) {
  APIResource r;
  EXPECT_NE(JSON(r).find("\"verbs\":null"), std::string::npos);
  r.Verbs = Verbs{};
  EXPECT_NE(JSON(r).find("\"verbs\":[]"), std::string::npos);
  // String() here puts brackets around the verbs and spaces between them, whereas APIVersions
  // below joins its versions with commas.
  r.Verbs->Items = {"get", "list"};
  EXPECT_EQ(r.Verbs->String(), "[get list]");
  APIResource back;
  ASSERT_TRUE(reflect::FromJson(JSON(r), &back).ok());
  EXPECT_EQ(back, r);
  APIVersions v;
  v.Versions = {"v1", "v2"};
  EXPECT_EQ(v.String(), "v1,v2");
}

TEST(MetaRecordsJSON, RoundTripOfAFullObjectMeta) {
  ObjectMeta m;
  m.Name = "web";
  m.UID = "u1";
  m.Generation = 3;
  // 1496318400 seconds is 2017-06-01T12:00:00Z, the text looked for below; the deletion time is
  // 100 seconds later.
  m.CreationTimestamp = Time::Unix(1496318400, 0, Zone::kUTC);
  m.DeletionTimestamp = Time::Unix(1496318500, 0, Zone::kUTC);
  m.OwnerReferences.push_back({"apps/v1", "ReplicaSet", "rs", "u0", true, std::nullopt});
  m.Initializers = Initializers{std::vector<Initializer>{{"init.a"}}, std::nullopt};
  m.Finalizers = {"f"};
  std::string text = JSON(m);
  EXPECT_NE(text.find("\"creationTimestamp\":\"2017-06-01T12:00:00Z\""), std::string::npos);
  // JSON order follows the table: initializers before finalizers.
  EXPECT_LT(text.find("initializers"), text.find("finalizers"));
  ObjectMeta back;
  ASSERT_TRUE(reflect::FromJson(text, &back).ok());
  // The creation time is compared through Equal. Both times are then copied from m, so the ==
  // below is decided by the other fields.
  EXPECT_TRUE(back.CreationTimestamp.Equal(m.CreationTimestamp));
  back.CreationTimestamp = m.CreationTimestamp;
  back.DeletionTimestamp = m.DeletionTimestamp;
  EXPECT_EQ(back, m);
  ObjectMeta bad;
  // A timestamp that cannot be parsed must fail the whole read.
  EXPECT_FALSE(reflect::FromJson("{\"creationTimestamp\":\"yesterday\"}", &bad).ok());
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1

namespace unicorv::machinery::apis::meta::v1 {
namespace {

using namespace std::string_literals;

// A tag byte is the field number times 8 plus the wire type: 0x0a is field 1 with a length, 0x38
// field 7 as a varint, 0x7a field 15 with a length. The s suffix matters because the literal holds
// zero bytes, at which a plain C string would end.
TEST(MetaRecordsProto, EmptyObjectMetaWritesItsPlainFields) {
  // Fields 1-6 empty strings, 7 the varint 0, 8 an empty time message, 15 the
  // empty cluster name; empty lists, maps and absent optionals write nothing.
  EXPECT_EQ(reflect::ToProto(ObjectMeta{}),
            "\x0a\x00\x12\x00\x1a\x00\x22\x00\x2a\x00\x32\x00\x38\x00\x42\x00\x7a\x00"s);
}

TEST(MetaRecordsProto, OptionalsMapsAndOrder) {
  ObjectMeta m;
  m.DeletionGracePeriodSeconds = 0;
  m.Labels = {{"b", "2"}, {"a", "1"}};
  m.ClusterName = "c";
  m.Initializers = v1::Initializers{};
  std::string pb = reflect::ToProto(m);
  // The literals are split so that "\x01" does not swallow the hex digit "a" or "b" after it. Each
  // label is an entry of 6 bytes, key as field 1 and value as field 2. The tag of field 16 is
  // 16*8+2 = 130, too large for one varint byte, hence 0x82 0x01.
  std::string tail = "\x50\x00"s                                      // 10: grace 0
                     "\x5a\x06\x0a\x01" "a" "\x12\x01" "1"           // 11: a=1
                     "\x5a\x06\x0a\x01" "b" "\x12\x01" "2"s          // 11: b=2
                     "\x7a\x01" "c"                                  // 15
                     "\x82\x01\x00"s;                                // 16: initializers after 15
  // Fields 1 to 8 take two bytes each here, so the tail starts at offset 16.
  EXPECT_EQ(pb.substr(16), tail);  // fields 1-8 first
  ObjectMeta back;
  ASSERT_TRUE(reflect::FromProto(pb, &back).ok());
  EXPECT_EQ(back, m);
}

TEST(MetaRecordsProto, OwnerReferenceAndVerbs) {
  OwnerReference o{"v1", "Pod", "p", "u", true, std::nullopt};
  // Output follows field numbers, not member order: "v1" is the first member but is written as
  // field 5, after the uid in field 4. The absent last member writes nothing.
  EXPECT_EQ(reflect::ToProto(o), "\x0a\x03Pod\x1a\x01p\x22\x01u\x2a\x02v1\x30\x01"s);
  APIResource r;
  std::string absent = reflect::ToProto(r);
  // 0x22 is the tag of field 4, the verbs. It must not occur while they are absent; once set but
  // empty they give 0x22 0x00.
  EXPECT_EQ(absent.find("\x22"s), std::string::npos);
  r.Verbs = v1::Verbs{};
  EXPECT_NE(reflect::ToProto(r).find("\x22\x00"s), std::string::npos);
  DeleteOptions d;
  d.PropagationPolicy = kDeletePropagationForeground;
  EXPECT_EQ(reflect::ToProto(d), "\x22\x0a" "Foreground"s);
}

TEST(MetaRecordsProto, WrongWireTypeNamesTheField) {
  ObjectMeta m;
  // 0x08 announces field 1 as a varint, but field 1 is a string, so the read must fail with the
  // field's name in the message.
  base::Status st = reflect::FromProto("\x08\x00"s, &m);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("Name"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1
