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
      // Numeric references are read as the characters they name, so the
      // link goes back escaped once, not twice.
      {"<a href=\"/q?a=1&#38;b=2&#x26;c&#39;d&#34;e&#47\">", "<a href=\"[/q?a=1&amp;b=2&amp;c&#39;d&#34;e/]\">"},
      {"<a href=\"/&#0;&#1114112;&#x;\">", "<a href=\"[/\xEF\xBF\xBD\xEF\xBF\xBD&amp;#x;]\">"},
      {"<a href=\"/a&apos;\">", "<a href=\"[/a&#39;]\">"},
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

// A body of several gzip members (a compressor that flushed as it went) is
// the members' texts one after another; bytes after the last member that
// begin no member are not part of it.
TEST(GzipTest, MembersOneAfterAnother) {
  auto first = Gzip("<html><a href=\"/a\">");
  auto second = Gzip("<a href=\"/b\"></html>");
  ASSERT_TRUE(first.ok() && second.ok());
  struct Case {
    const char* what;
    std::string body, want;
    base::Code code;
  } cases[] = {
      {"two members", *first + *second, "<html><a href=\"/a\"><a href=\"/b\"></html>", base::Code::kOk},
      {"trailing zeros", *first + std::string(8, '\0'), "<html><a href=\"/a\">", base::Code::kOk},
      {"a second member cut short", *first + second->substr(0, second->size() / 2), "",
       base::Code::kInvalidArgument},
  };
  for (const auto& c : cases) {
    auto got = Gunzip(c.body, 1 << 20);
    EXPECT_EQ(got.status().code(), c.code) << c.what;
    if (got.ok()) EXPECT_EQ(*got, c.want) << c.what;
  }
  // The limit counts every member's output.
  auto big = Gzip(std::string(600, 'x'));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(Gunzip(*big + *big, 1000).status().code(), base::Code::kResourceExhausted);
}

}  // namespace
}  // namespace unicorv::server::util::proxy
