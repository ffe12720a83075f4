#include "pkg/fieldpath/fieldpath.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::fieldpath {
namespace {

TEST(FieldPathTest, FormatMapQuotesValues) {
  EXPECT_EQ(FormatMap({{"a", "x"}, {"b", "\"q\""}}), "a=\"x\"\nb=\"\\\"q\\\"\"");
  EXPECT_EQ(FormatMap({}), "");
  EXPECT_EQ(FormatMap({{"t", "tab\there\xff"}}), "t=\"tab\\there\\xff\"");
  // The delete byte is a code point that does not print; other controls are bytes.
  EXPECT_EQ(FormatMap({{"d", "a\x7f\x01\x7f\xc3\xa9"}}), "d=\"a\\u007f\\x01\\u007f\xc3\xa9\"");
}

TEST(FieldPathTest, Extract) {
  machinery::apis::meta::v1::ObjectMeta m;
  m.Name = "pod-1";
  m.Namespace = "ns";
  m.Labels = {{"app", "web"}};
  EXPECT_EQ(*ExtractFieldPathAsString(&m, "metadata.name"), "pod-1");
  EXPECT_EQ(*ExtractFieldPathAsString(&m, "metadata.namespace"), "ns");
  EXPECT_EQ(*ExtractFieldPathAsString(&m, "metadata.labels"), "app=\"web\"");
  EXPECT_EQ(*ExtractFieldPathAsString(&m, "metadata.annotations"), "");
  EXPECT_EQ(ExtractFieldPathAsString(&m, "spec.nodeName").status().message(), "unsupported fieldPath: spec.nodeName");
  EXPECT_EQ(*ExtractFieldPathAsString(nullptr, "metadata.name"), "");
}

}  // namespace
}  // namespace unicorv::pkg::fieldpath
