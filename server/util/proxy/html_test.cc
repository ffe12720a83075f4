#include "server/util/proxy/html.h"

#include <gtest/gtest.h>

namespace unicorv::server::util::proxy {
namespace {

std::string Mark(std::string_view link) { return "[" + std::string(link) + "]"; }

TEST(RewriteHTMLTest, OnlyLinkAttributesOfListedElements) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"/x\">t</a>", "<a href=\"[/x]\">t</a>"},
      {"<A HREF='/x' Class=c>", "<a href=\"[/x]\" class=\"c\">"},
      {"<img src=/i.png alt=\"a&amp;b\"/>", "<img src=\"[/i.png]\" alt=\"a&amp;b\"/>"},
      {"<object data=\"/d\" usemap=\"#m\" other=\"/o\">", "<object data=\"[/d]\" usemap=\"[#m]\" other=\"/o\">"},
      {"<div href=\"/x\">", "<div href=\"/x\">"},                       // not a link element
      {"<a name=top>", "<a name=top>"},                                 // no link attribute: as it came
      {"<!-- <a href=\"/c\"> --><!DOCTYPE html></a>", "<!-- <a href=\"/c\"> --><!DOCTYPE html></a>"},
      {"<script src=\"/s.js\">if (a<b) { x='<a href=\"/no\">'; }</script>",
       "<script src=\"[/s.js]\">if (a<b) { x='<a href=\"/no\">'; }</script>"},
      {"1 < 2 and <a href=\"/y\"", "1 < 2 and <a href=\"/y\""},        // unclosed tag: copied
      {"<form action=\"/q?a=1&amp;b=2\">", "<form action=\"[/q?a=1&amp;b=2]\">"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteHTML(c.in, Mark), c.want) << c.in;
}

TEST(GzipTest, RoundTripLimitAndBrokenStreams) {
  std::string text(100000, 'z');
  auto packed = Gzip(text);
  ASSERT_TRUE(packed.ok());
  EXPECT_LT(packed->size(), 1000u);
  EXPECT_EQ(Gunzip(*packed, 1 << 20).value_or("?"), text);
  // Expanding past the limit stops there.
  EXPECT_EQ(Gunzip(*packed, 1000).status().code(), base::Code::kResourceExhausted);
  EXPECT_EQ(Gunzip("not gzip at all", 1000).status().code(), base::Code::kInvalidArgument);
  EXPECT_EQ(Gunzip(packed->substr(0, packed->size() / 2), 1 << 20).status().code(), base::Code::kInvalidArgument);
}

}  // namespace
}  // namespace unicorv::server::util::proxy
