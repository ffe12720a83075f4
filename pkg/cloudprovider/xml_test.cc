/*
 * Checks the XML reader on a list-style response, on the forms attributes can take and on
 * documents it must refuse, and checks escaping with it.
 */
#include "pkg/cloudprovider/xml.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::cloudprovider {
namespace {

TEST(Xml, ReadsTheListFormOfTheApis) {
  auto doc = ParseXml(
      "<?xml version=\"1.0\"?>\n<DescribeResponse xmlns=\"urn:x\"><!-- c --><reservationSet>"
      "<item><instanceId>i-1</instanceId><tag a='>'/></item><item><instanceId>i-2 &amp; &#x41;&#233;</instanceId></item>"
      "</reservationSet><nextToken><![CDATA[<t>]]></nextToken></DescribeResponse>");
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  EXPECT_EQ(doc->name, "DescribeResponse");
  auto items = doc->Items("reservationSet");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->Text("instanceId"), "i-1");
  // &#x41; is 'A', and &#233; comes out as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(items[1]->Text("instanceId"), "i-2 & A\xc3\xa9");
  EXPECT_EQ(doc->Text("nextToken"), "<t>");
  EXPECT_EQ(doc->Text("missing"), "");
  EXPECT_EQ(doc->Attr("xmlns"), "urn:x");
  EXPECT_EQ(items[0]->Child("tag")->Attr("a"), ">");
  auto attrs = ParseXml("<vm id = 'a&amp;b' x:href=\"/v/1\" empty=\"\"><ip address=\"10.0.0.1\"/></vm>");
  ASSERT_TRUE(attrs.ok()) << attrs.status().message();
  EXPECT_EQ(attrs->Attr("id"), "a&b");
  EXPECT_EQ(attrs->Attr("href"), "/v/1") << "the prefix is dropped as for element names";
  EXPECT_EQ(attrs->Attr("empty"), "");
  EXPECT_EQ(attrs->Attr("missing"), "");
  EXPECT_EQ(attrs->Child("ip")->Attr("address"), "10.0.0.1");
  EXPECT_EQ(XmlEscape("a<b&'\""), "a&lt;b&amp;&apos;&quot;");
}

TEST(Xml, RefusesBrokenDocuments) {
  // The strings fail at different steps: "" and "text" have no root, "<a/><b/>" has text after it,
  // "<a></b>" has the wrong end tag, and the last three break the attribute rules.
  for (const char* bad : {"", "<a>", "<a></b>", "<a>&nope;</a>", "<a/><b/>", "<a x=\"1></a>", "text",
                          "<a x></a>", "<a x=1></a>", "<a x=\"&bad;\"/>"}) {
    EXPECT_FALSE(ParseXml(bad).ok()) << bad;
  }
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  // The nesting limit stops this at depth 65, before the parser could notice the absent end tags.
  EXPECT_FALSE(ParseXml(deep).ok());
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider
