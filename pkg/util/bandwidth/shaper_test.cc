/*
 * Checks the annotation and CIDR conversions directly, then the shaper against scripted tc output,
 * and last against the real tc in a network namespace. The scripted outputs stand in the order in
 * which the shaper issues its commands, and calls() is indexed in that same order. Adding,
 * dropping or reordering a tc command in the shaper therefore means changing both the scripts and
 * the indexes here.
 */
#include "pkg/util/bandwidth/shaper.h"

#include <gtest/gtest.h>

#include "base/testing/nodebed/bed.h"
#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::util::bandwidth {
namespace {

using exec::FakeExec;
using exec::FakeOutput;
using machinery::api::resource::MustParse;

TEST(BandwidthTest, AnnotationsRatesAndCIDRForms) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  } cases[] = {{"1k", ""}, {"1P", ""}, {"10M", ""}, {"999", "resource is unreasonably small (< 1kbit)"},
               {"2P", "resoruce is unreasonably large (> 1Pbit)"}, {"lots", "x"}};  // x: the parser's error
  for (const auto& c : cases) {
    std::map<std::string, std::string> a = {{kIngressAnnotation, c.value}};
    auto r = ExtractPodBandwidthResources(&a);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.value << ": " << r.status().message();
      EXPECT_TRUE(r->ingress && !r->egress) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      // For a value that does not parse, only the failure is checked, so the parser's wording may
      // change freely.
      if (c.error != "x") {
        EXPECT_EQ(r.status().message(), c.error);
      }
    }
  }
  // Ingress is read first and stops the reading.
  std::map<std::string, std::string> both = {{kIngressAnnotation, "1"}, {kEgressAnnotation, "lots"}};
  // Both values are bad in different ways, so the message shows which one was met first: "1"
  // parses but is below 1k, while "lots" would give a parser error.
  EXPECT_EQ(ExtractPodBandwidthResources(&both).status().message(), "resource is unreasonably small (< 1kbit)");
  EXPECT_FALSE(ExtractPodBandwidthResources(nullptr)->ingress);

  EXPECT_EQ(MakeKBitString(MustParse("10M")), "10000kbit");
  EXPECT_EQ(MakeKBitString(MustParse("1500")), "1kbit");
  EXPECT_EQ(HexCIDR("10.244.1.5/32").value(), "0af40105/ffffffff");
  EXPECT_EQ(HexCIDR("10.244.1.7/23").value(), "0af40000/fffffe00");
  EXPECT_EQ(AsciiCIDR("0af40105/ffffffff").value(), "10.244.1.5/32");
  EXPECT_EQ(AsciiCIDR("0af40000/fffffe00").value(), "10.244.0.0/23");
  // A missing slash fails before any decoding; the next case has its slash and fails on a digit
  // that is not hex.
  EXPECT_EQ(AsciiCIDR("0af40105").status().message(), "unexpected CIDR format: 0af40105");
  EXPECT_FALSE(AsciiCIDR("0af4zz05/ffffffff").ok());
}

// Listings as tc prints them.
constexpr char kClasses[] =
    "class htb 1:1 root prio 0 rate 10Mbit ceil 10Mbit burst 1600b cburst 1600b \n"
    "class htb 1:3 root prio 0 rate 10Mbit ceil 10Mbit burst 1600b cburst 1600b \n";
// The first two headers have no flowid and no match line, and must be passed over. The other two
// carry the same CIDR, one as destination (offset 16 in the IPv4 header) and one as source (offset
// 12), and cover both the "flowid" and "*flowid" spellings.
constexpr char kFilters[] =
    "filter parent 1: protocol ip pref 1 u32 chain 0 \n"
    "filter parent 1: protocol ip pref 1 u32 chain 0 fh 800: ht divisor 1 \n"
    "filter parent 1: protocol ip pref 1 u32 chain 0 fh 800::800 order 2048 key ht 800 bkt 0 flowid 1:1 not_in_hw \n"
    "  match 0af40105/ffffffff at 16\n"
    "filter parent 1: protocol ip pref 1 u32 chain 0 fh 800::801 order 2049 key ht 800 bkt 0 *flowid 1:2 not_in_hw \n"
    "  match 0af40105/ffffffff at 12\n";

TEST(TCShaperTest, CommandsFromListings) {
  {
    // Two rounds of class listing, class add and filter add: the download's, then the upload's.
    auto ex = std::make_shared<FakeExec>(std::vector<FakeExec::Script>{FakeOutput(kClasses), FakeOutput(""),
                                                                        FakeOutput(""), FakeOutput(kClasses),
                                                                        FakeOutput(""), FakeOutput("")});
    auto s = NewTCShaper("cbr0", ex);
    ASSERT_TRUE(s->Limit("10.244.1.5/32", MustParse("1M"), MustParse("10M")).ok());
    const auto& c = ex->calls();
    ASSERT_EQ(c.size(), 6u);
    // 1:2 is the gap between the listed 1:1 and 1:3. The rate is the 10M download, which shows
    // that it goes first.
    EXPECT_EQ(c[1].args, (std::vector<std::string>{"class", "add", "dev", "cbr0", "parent", "1:", "classid", "1:2",
                                                   "htb", "rate", "10000kbit"}));
    EXPECT_EQ(c[2].args, (std::vector<std::string>{"filter", "add", "dev", "cbr0", "protocol", "ip", "parent", "1:0",
                                                   "prio", "1", "u32", "match", "ip", "dst", "10.244.1.5/32",
                                                   "flowid", "1:2"}));
    // Argument 13 is the direction word, and call 5 is the upload's filter.
    EXPECT_EQ(c[5].args[13], "src");
  }
  {
    // Reset uses the first three outputs: the listing, the filter delete and the class delete. The
    // fourth is the listing that ReconcileCIDR reads.
    auto ex = std::make_shared<FakeExec>(
        std::vector<FakeExec::Script>{FakeOutput(kFilters), FakeOutput(""), FakeOutput(""), FakeOutput(kFilters)});
    auto s = NewTCShaper("cbr0", ex);
    ASSERT_TRUE(s->Reset("10.244.1.5/32").ok());
    // Both listed filters match the CIDR; the first one's handle is taken, and below it that same
    // filter's class 1:1.
    EXPECT_EQ(ex->calls()[1].args, (std::vector<std::string>{"filter", "del", "dev", "cbr0", "parent", "1:", "proto",
                                                             "ip", "prio", "1", "handle", "800::800", "u32"}));
    EXPECT_EQ(ex->calls()[2].args,
              (std::vector<std::string>{"class", "del", "dev", "cbr0", "parent", "1:", "classid", "1:1"}));
    // Known: no add, whatever the new rates.
    ASSERT_TRUE(s->ReconcileCIDR("10.244.1.5/32", MustParse("5M"), std::nullopt).ok());
    // Three calls from Reset plus one listing; a fifth would mean that something was added.
    EXPECT_EQ(ex->calls().size(), 4u);
  }
  {
    // The match line has no filter header before it, so neither a handle nor a class can be found.
    auto ex = std::make_shared<FakeExec>(std::vector<FakeExec::Script>{FakeOutput("  match 0af40105/ffffffff at 16\n")});
    EXPECT_TRUE(NewTCShaper("cbr0", ex)->Reset("10.244.1.5/32").message().starts_with("unexpected output from tc:"));
    auto none = std::make_shared<FakeExec>(std::vector<FakeExec::Script>{FakeOutput("")});
    EXPECT_EQ(NewTCShaper("cbr0", none)->Reset("10.244.1.9/32").message(),
              "Failed to find cidr: 10.244.1.9/32 on interface: cbr0");
    // An odd class line is quoted as tc printed it; its fields are the trimmed line's.
    auto odd = std::make_shared<FakeExec>(std::vector<FakeExec::Script>{FakeOutput("\tbogus line  \n")});
    // The line has two fields where at least three are needed. Its two trailing blanks survive in
    // the quoted text, and with the message's own space they make three before the bracket.
    EXPECT_EQ(NewTCShaper("cbr0", odd)->Limit("10.244.1.5/32", std::nullopt, MustParse("1M")).message(),
              "unexpected output from tc: \tbogus line   ([bogus line])");
  }
  {
    // Each match line gives an entry, so a CIDR limited both ways is listed twice.
    auto ex = std::make_shared<FakeExec>(std::vector<FakeExec::Script>{FakeOutput(kFilters)});
    EXPECT_EQ(NewTCShaper("cbr0", ex)->GetCIDRs().value(),
              (std::vector<std::string>{"10.244.1.5/32", "10.244.1.5/32"}));
  }
  {
    // Root disciplines: noqueue is created over, htb 1: kept, another replaced.
    struct Case {
      std::string listing;
      // The commands expected after the listing, in order; none when the root is kept.
      std::vector<std::vector<std::string>> then;
    } cases[] = {
        {"qdisc noqueue 0: root refcnt 2 \n", {{"qdisc", "add", "dev", "cbr0", "root", "handle", "1:", "htb", "default", "30"}}},
        {"qdisc htb 1: root refcnt 2 r2q 10 default 0x1e direct_packets_stat 0 direct_qlen 1000\n", {}},
        {"qdisc fq_codel 8001: root refcnt 2 limit 10240p flows 1024 quantum 1514\n",
         {{"qdisc", "delete", "dev", "cbr0", "root", "handle", "8001:"},
          {"qdisc", "add", "dev", "cbr0", "root", "handle", "1:", "htb", "default", "30"}}},
    };
    for (const auto& c : cases) {
      // Two outputs follow the listing, enough for the longest case, a delete and an add. The
      // other cases leave some unused.
      auto ex = std::make_shared<FakeExec>(std::vector<FakeExec::Script>{FakeOutput(c.listing), FakeOutput(""), FakeOutput("")});
      ASSERT_TRUE(NewTCShaper("cbr0", ex)->ReconcileInterface().ok()) << c.listing;
      // Asserted before the loop, so that indexing calls() stays in range.
      ASSERT_EQ(ex->calls().size(), c.then.size() + 1) << c.listing;
      for (size_t i = 0; i < c.then.size(); ++i) EXPECT_EQ(ex->calls()[i + 1].args, c.then[i]) << c.listing;
    }
  }
}

// The real tc on the veth end of a namespace of the test's own.
TEST(TCShaperTest, RealTCInANamespace) {
  auto ns = base::testing::nodebed::NetNs::Make();
  ASSERT_TRUE(ns.ok()) << ns.status().message();
  // tc acts in the calling thread's namespace, so this has to precede the shaper's first command.
  auto in = (*ns)->Enter();
  ASSERT_TRUE(in.ok()) << in.status().message();
  auto s = NewTCShaper((*ns)->info().veth);
  ASSERT_TRUE(s->ReconcileInterface().ok());
  // Repeated on purpose: it must also succeed with the htb root already there.
  ASSERT_TRUE(s->ReconcileInterface().ok());
  ASSERT_TRUE(s->Limit("10.200.0.5/32", MustParse("1M"), MustParse("10M")).ok());
  ASSERT_TRUE(s->ReconcileCIDR("10.200.0.6/32", std::nullopt, MustParse("2M")).ok());
  // One entry per filter: the first address is limited both ways, the second for download only.
  EXPECT_EQ(s->GetCIDRs().value(), (std::vector<std::string>{"10.200.0.5/32", "10.200.0.5/32", "10.200.0.6/32"}));
  // Takes away one of the two filters, so the address is still listed once and needs a second
  // Reset.
  ASSERT_TRUE(s->Reset("10.200.0.5/32").ok());
  EXPECT_EQ(s->GetCIDRs().value(), (std::vector<std::string>{"10.200.0.5/32", "10.200.0.6/32"}));
  ASSERT_TRUE(s->Reset("10.200.0.5/32").ok());
  ASSERT_TRUE(s->Reset("10.200.0.6/32").ok());
  EXPECT_TRUE(s->GetCIDRs().value().empty());
}

}  // namespace
}  // namespace unicorv::pkg::util::bandwidth
