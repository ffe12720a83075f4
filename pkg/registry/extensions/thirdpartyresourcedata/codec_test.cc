// The wire side of a third-party kind: what a body must hold to decode into
// a record, the documents and lists written back, the mapper's answers, and
// JSON as the only media type.
#include "pkg/registry/extensions/thirdpartyresourcedata/codec.h"

#include <gtest/gtest.h>

#include "machinery/runtime/codec.h"
#include "pkg/api/register.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/grouptest/grouptest.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {
namespace {

namespace ext = ::unicorv::pkg::apis::extensions;

// Each test names its own kind, so the helpers take the kind as an argument and build a new
// factory on every call. The group version stays example.com/v1 throughout.
class ThirdPartyCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs before each test, so both registrations are repeated when several tests share a
    // process and have to bear that.
    grouptest::InstallGroups();
    pkg::api::Registry().AddThirdPartyAPIGroupVersions({GroupVersion{"example.com", "v1"}});
  }
  std::shared_ptr<const runtime::serializer::NegotiatedSerializer> Codecs() {
    // The empty owner makes this a pointer that owns nothing: dropping the last copy does not
    // delete the codecs, which belong to pkg::api and have to outlive every factory made here.
    return std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(std::shared_ptr<void>(), &pkg::api::Codecs());
  }
  CodecFactory Factory(std::string kind) { return CodecFactory(Codecs(), std::move(kind), {"example.com", "v1"}); }
  std::shared_ptr<const runtime::Decoder> Decoder(std::string kind) {
    CodecFactory f = Factory(kind);
    auto infos = f.SupportedMediaTypes();
    // The factory is a local and is gone once this returns, so the decoder has to keep whatever it
    // needs from it. at(0) throws if no media type is offered, instead of reading past the end.
    return f.DecoderToVersion(infos.at(0).Serializer, std::make_shared<GroupVersion>("example.com", "v1"));
  }
  std::shared_ptr<const runtime::Encoder> Encoder(std::string kind) {
    CodecFactory f = Factory(kind);
    return f.EncoderForVersion(f.SupportedMediaTypes().at(0).Serializer, std::make_shared<GroupVersion>("example.com", "v1"));
  }
};

TEST_F(ThirdPartyCodec, OnlyJSONIsOffered) {
  auto infos = Factory("CronTab").SupportedMediaTypes();
  // An assertion that stops the test, because the next line indexes the first entry.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].MediaType, "application/json");
}

TEST_F(ThirdPartyCodec, BodiesIntoARecord) {
  // Fills in what a body leaves out. The first row below names neither kind nor version and so
  // comes out as ThirdPartyResourceData in example.com/v1, while the second row's own kind,
  // CronTab, wins over the default.
  const GroupVersionKind defaults{"example.com", "v1", "ThirdPartyResourceData"};
  struct Case {
    const char* body;
    const char* error;  // "" : decodes
    const char* kind;   // the decoded kind
  };
  const Case cases[] = {
      {R"({"metadata":{"name":"a"},"spec":1})", "", "ThirdPartyResourceData"},
      {R"({"kind":"CronTab","apiVersion":"example.com/v1","metadata":{"name":"a"}})", "", "CronTab"},
      {R"({"kind":"Backup","metadata":{"name":"a"}})", "kind doesn't match, expecting: CronTab, got Backup", ""},
      {R"({"kind":"CronTab","apiVersion":"example.com/v2","metadata":{"name":"a"}})",
       "version doesn't match, expecting: example.com/v1, got example.com/v2", ""},
      {R"({"kind":"CronTab","spec":1})", "unexpected object for metadata", ""},
      {R"({"kind":"CronTab","metadata":"a"})", "unexpected object for metadata", ""},
      {R"({"kind":7,"metadata":{}})", "unexpected object for 'kind'", ""},
  };
  for (const Case& c : cases) {
    // A new target for each row, so nothing decoded from one body can satisfy the checks of the
    // next.
    auto into = runtime::MakeObject(ext::ThirdPartyResourceData{});
    auto got = Decoder("CronTab")->Decode(c.body, &defaults, into);
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status().message();
      // A refused body has no decoded kind or record to look at.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.status().message();
    // The same pointer comes back: the decoder fills the caller's record and does not allocate
    // another.
    ASSERT_EQ(got->object.get(), into.get());
    EXPECT_EQ(got->kind->Kind, c.kind);
    EXPECT_EQ(got->kind->GroupVersionOf().String(), "example.com/v1");
    const auto* rec = into->As<ext::ThirdPartyResourceData>();
    EXPECT_EQ(rec->ObjectMeta.Name, "a");
    // The name is copied out into ObjectMeta, but the document keeps its bytes exactly, including
    // a missing kind or apiVersion.
    EXPECT_EQ(rec->Data.data, c.body) << "the document is stored as received";
  }
}

TEST_F(ThirdPartyCodec, DocumentsWithoutATarget) {
  // A list decodes into records holding their re-encoded documents.
  auto got = Decoder("CronTab")->Decode(
      R"({"kind":"CronTabList","apiVersion":"example.com/v1","items":[{"metadata":{"name":"a"},  "z":1}]})", nullptr,
      nullptr);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // With no target the body's kind picks the result type: CronTabList, the factory's kind plus
  // "List", gives a list of records.
  const auto* list = got->object->As<ext::ThirdPartyResourceDataList>();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Items.size(), 1u);
  // The two spaces before "z" are gone, unlike the record path above, which keeps the received
  // bytes. The item also shows that a list entry needs no kind of its own.
  EXPECT_EQ(list->Items[0].Data.data, R"({"metadata":{"name":"a"},"z":1})");

  // A kind that itself ends in "List" takes a single document for a list.
  auto odd = Decoder("TodoList")->Decode(R"({"kind":"TodoList","apiVersion":"example.com/v1","metadata":{}})", nullptr,
                                          nullptr);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.status().message(), "unexpected kind: TodoList, expected TodoList");
  // Without a target a foreign kind is refused too, but with a different text from the "kind
  // doesn't match" of the record path.
  auto other = Decoder("CronTab")->Decode(R"({"kind":"Backup","apiVersion":"example.com/v1","metadata":{}})", nullptr,
                                           nullptr);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.status().message(), "unexpected kind: Backup, expected CronTab");
}

TEST_F(ThirdPartyCodec, ObjectsAndListsWrittenBack) {
  ext::ThirdPartyResourceData rec;
  rec.ObjectMeta.Name = "a";
  rec.ObjectMeta.Namespace = "ns";
  rec.ObjectMeta.ResourceVersion = "7";
  // The document disagrees with the record on purpose: its name is "old" while ObjectMeta says
  // "a". Its keys are out of order, and it holds a number and characters that the encoder writes
  // differently.
  rec.Data = machinery::reflect::Bytes(R"({"z":1.0,"metadata":{"name":"old"},"kind":"CronTab","a":"<&>"})");
  std::string out;
  ASSERT_TRUE(Encoder("CronTab")->Encode(runtime::Object::From(rec), &out).ok());
  // The record's metadata replaces the document's, so "old" becomes "a" and the namespace and
  // version appear. Keys come out sorted (a, kind, metadata, z), 1.0 is written as 1, "<&>" is
  // escaped, and a single object ends in a line feed.
  EXPECT_EQ(out,
            "{\"a\":\"\\u003c\\u0026\\u003e\",\"kind\":\"CronTab\",\"metadata\":{\"name\":\"a\",\"namespace\":\"ns\","
            "\"resourceVersion\":\"7\",\"creationTimestamp\":null},\"z\":1}\n");

  ext::ThirdPartyResourceDataList list;
  // Clears the namespace and resource version set for the single object, which would otherwise
  // show up in the list item.
  rec.ObjectMeta = {};
  rec.ObjectMeta.Name = "b";
  rec.Data = machinery::reflect::Bytes(R"({"metadata":{}})");
  list.Items = {rec};
  out.clear();
  ASSERT_TRUE(Encoder("CronTab")->Encode(runtime::Object::From(list), &out).ok());
  // The list's own fields keep a fixed order and no line feed follows, unlike the single object.
  // The item gets its name from the record and no kind, since its document has none.
  EXPECT_EQ(out, R"({"kind":"CronTabList","items":[{"metadata":{"name":"b","creationTimestamp":null}}],"metadata":{},"apiVersion":"example.com/v1"})");

  out.clear();
  // The encoder takes records and lists of records; the declaration type ThirdPartyResource is
  // refused.
  EXPECT_FALSE(Encoder("CronTab")->Encode(runtime::Object::From(ext::ThirdPartyResource{}), &out).ok());
}

TEST_F(ThirdPartyCodec, MapperAnswersForItsKind) {
  auto ext_group = pkg::api::Registry().Group("extensions");
  ASSERT_TRUE(ext_group.ok());
  Mapper m(ext_group->RESTMapper, "CronTab", "v1", "example.com");
  // Group and version are left empty and the resource is in mixed case, yet the mapper still finds
  // its kind.
  auto kind = m.KindFor({"", "", "CronTabs"});
  ASSERT_TRUE(kind.ok());
  EXPECT_EQ(kind.value.String(), (GroupVersionKind{"example.com", "v1", "CronTab"}.String()));
  EXPECT_EQ(m.ResourceFor({"example.com", "", "crontabs"}).value.Resource, "crontabs");
  // Another group may fail or resolve to something else; what it must not do is answer CronTab.
  EXPECT_FALSE(m.KindFor({"other.com", "", "crontabs"}).ok() && m.KindFor({"other.com", "", "crontabs"}).value.Kind == "CronTab");

  // The mapping is asked for by the kind of the stored record, not by CronTab, which the first
  // refusal below turns away even in the right group.
  auto mapping = m.RESTMappingFor({"example.com", "ThirdPartyResourceData"}, {"v1"});
  ASSERT_TRUE(mapping.ok()) << mapping.error.Text();
  EXPECT_EQ(mapping.value.Scope->Name(), "namespace");
  struct Refusal {
    runtime::schema::GroupKind gk;
    std::vector<std::string> versions;
    const char* error;
  };
  // Each row departs from the accepted request above in one respect: kind, group, version, or the
  // number of versions. The last row shows that a second version is refused even when the first is
  // the right one.
  const Refusal refusals[] = {
      {{"example.com", "CronTab"}, {"v1"}, "unknown kind CronTab expected CronTab"},
      {{"other.com", "ThirdPartyResourceData"}, {"v1"}, "unknown group \"other.com\" expected example.com"},
      {{"example.com", "ThirdPartyResourceData"}, {"v2"}, "unknown version \"v2\" expected \"v1\""},
      // Names from the request are escaped: a quote or a line feed cannot end the text early.
      {{"o\"ther\n.com", "ThirdPartyResourceData"}, {"v1"}, "unknown group \"o\\\"ther\\n.com\" expected example.com"},
      {{"example.com", "ThirdPartyResourceData"}, {"v2\"\n"}, "unknown version \"v2\\\"\\n\" expected \"v1\""},
      {{"example.com", "ThirdPartyResourceData"}, {"v1", "v2"}, "unexpected set of versions"},
  };
  for (const Refusal& r : refusals) {
    auto got = m.RESTMappingFor(r.gk, r.versions);
    ASSERT_FALSE(got.ok()) << r.error;
    EXPECT_NE(got.error.Text().find(r.error), std::string::npos) << got.error.Text();
  }
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
