/*
 * Checks the JSON codec of custom resources by decoding, encoding and decoding again, alone and
 * inside a list, and by feeding it input it must refuse.
 */
#include "extensions-server/registry/customresource/types.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::extensions_server::registry::customresource {
namespace {

// The document mixes typed metadata with free members: a large integer, a nested null, an escaped
// character, and a status that is plain text instead of an object.
TEST(CustomResourceJSON, TheDocumentSurvivesAsItWasSent) {
  const std::string doc =
      R"({"apiVersion":"stable.sample.test/v1","kind":"Widget","metadata":{"name":"w","namespace":"ns",)"
      R"("labels":{"a":"b"}},"spec":{"big":9007199254740993,"list":[1,{"x":null}],"text":"\u003c"},"status":"ok"})";
  auto decoded = JSONCodecInstance().Decode(doc, nullptr, nullptr);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  const auto* cr = decoded->object->As<CustomResource>();
  ASSERT_NE(cr, nullptr);
  EXPECT_EQ(cr->ObjectMeta.Name, "w");
  EXPECT_EQ(cr->ObjectMeta.Labels.at("a"), "b");
  EXPECT_EQ(decoded->kind->Kind, "Widget");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a parser that went through floating
  // point would yield 9007199254740992 and fail here.
  EXPECT_EQ(cr->Rest.Members.at("spec").as_map().at("big").as_int(), 9007199254740993);

  std::string again;
  ASSERT_TRUE(JSONCodecInstance().Encode(*decoded->object, &again).ok());
  auto round = JSONCodecInstance().Decode(again, nullptr, nullptr);
  ASSERT_TRUE(round.ok());
  // Compares the decoded objects and not the text, because an equal document may order its members
  // or escape "<" differently.
  EXPECT_EQ(*round->object->As<CustomResource>(), *cr) << again;

  // A list decodes as a list; items keep their documents.
  auto list = JSONCodecInstance().Decode(R"({"apiVersion":"stable.sample.test/v1","kind":"WidgetList",)"
                                         R"("metadata":{"resourceVersion":"7"},"items":[)" + doc + "]}",
                                         nullptr, nullptr);
  ASSERT_TRUE(list.ok()) << list.status().message();
  const auto* l = list->object->As<CustomResourceList>();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->Items.size(), 1u);
  // The item equals the resource decoded on its own, so both paths must split the document the
  // same way.
  EXPECT_EQ(l->Items[0], *cr);
  EXPECT_EQ(l->ListMeta.ResourceVersion, "7");
}

TEST(CustomResourceJSON, Refusals) {
  // In order: not an object, kind of the wrong type, metadata of the wrong type, and truncated
  // JSON.
  for (const char* bad : {"[1]", R"({"kind":3})", R"({"metadata":"x"})", "{"}) {
    EXPECT_FALSE(JSONCodecInstance().Decode(bad, nullptr, nullptr).ok()) << bad;
  }
  // No defaults complete a custom resource: without its own kind it is refused.
  for (const char* nokind : {R"({"apiVersion":"stable.sample.test/v1","metadata":{"name":"w"}})",
                             R"({"apiVersion":"stable.sample.test/v1","kind":"","metadata":{"name":"w"}})"}) {
    const runtime::GroupVersionKind defaults{"stable.sample.test", "v1", "Widget"};
    // The defaults name a kind and a target is supplied, yet both an absent and an empty kind must
    // still give the missing-kind error.
    auto r = JSONCodecInstance().Decode(nokind, &defaults, runtime::MakeObject(CustomResource{}));
    EXPECT_TRUE(runtime::IsMissingKind(r.status())) << nokind << ": " << r.status().ToString();
  }
  std::string out;
  // ObjectMeta is neither a resource nor a list, so Encode must refuse it.
  EXPECT_FALSE(JSONCodecInstance().Encode(*runtime::MakeObject(metav1::ObjectMeta{}), &out).ok());
}

}  // namespace
}  // namespace unicorv::extensions_server::registry::customresource
