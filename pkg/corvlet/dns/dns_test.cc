/*
 * Checks the resolver file parser, the filter for cluster addresses and the Configurer's choice of
 * servers and search domains. Resolver files are written to a temporary directory, and the
 * configurers of a test share one fake recorder, whose events are compared as text. Because those
 * events add up over a test, it clears them before counting the next step's.
 */
#include "pkg/corvlet/dns/dns.h"

#include <gtest/gtest.h>

#include "pkg/corvlet/testing/fake_recorder.h"
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/strings/text.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::dns {
namespace {

using Recorder = testing::FakeRecorder;

class DNSTest : public ::testing::Test {
 protected:
  // Writes the same path each time, replacing what an earlier call put there.
  std::string Resolv(const std::string& content) {
    std::string path = dir_ + "/resolv.conf";
    std::ofstream(path) << content;
    return path;
  }
  v1::Pod PodWith(std::string policy, bool host_network) {
    v1::Pod p;
    p.ObjectMeta.Name = "web";
    p.ObjectMeta.Namespace = "ns";
    p.ObjectMeta.UID = "u1";
    p.Spec.DNSPolicy = policy;
    p.Spec.HostNetwork = host_network;
    return p;
  }
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  base::testing::TempDir tmp_{"corvlet-dns"};
  // Taken from tmp_, so it must be declared after it.
  std::string dir_ = tmp_.path();
};

TEST_F(DNSTest, ParseResolvConf) {
  // Covers leading spaces, an extra field, a "nameserver" without an address, an unknown keyword,
  // and a last line without a newline. The second "search" replaces "a b", and the '#' inside it
  // is taken as a domain.
  auto got = ParseResolvConf(
      "# comment\nnameserver 1.1.1.1\n  nameserver 2.2.2.2 extra\nnameserver\nsearch a b\noptions ndots:5\n"
      "search c # d\nnameserver 3.3.3.3");
  EXPECT_EQ(got.nameservers, (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  EXPECT_EQ(got.searches, (std::vector<std::string>{"c", "#", "d"}));
  EXPECT_TRUE(ParseResolvConf("search a\nsearch\n").searches.empty());
}

// Entries that are not addresses are left out; the others keep their order.
TEST_F(DNSTest, ClusterDNSAddresses) {
  EXPECT_EQ(ClusterDNSAddresses({"10.0.0.10", "dns.local", "", "fd00::0:a", "10.0.0.300", "1.1.1.1"}),
            (std::vector<std::string>{"10.0.0.10", "fd00::a", "1.1.1.1"}));
  EXPECT_TRUE(ClusterDNSAddresses({}).empty());
}

TEST_F(DNSTest, Policies) {
  std::string path = Resolv("nameserver 8.8.8.8\nsearch example.com\n");
  Configurer c(rec_, {}, {"10.0.0.10"}, "cluster.local", path);
  struct Case {
    std::string policy;
    bool host_network, cluster;
  } cases[] = {{"ClusterFirst", false, true},
               {"ClusterFirst", true, false},
               {"ClusterFirstWithHostNet", true, true},
               {"Default", false, false}};
  for (const auto& k : cases) {
    auto got = c.GetClusterDNS(PodWith(k.policy, k.host_network));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->use_cluster_first, k.cluster) << k.policy << k.host_network;
    if (k.cluster) {
      EXPECT_EQ(got->servers, std::vector<std::string>{"10.0.0.10"});
      EXPECT_EQ(got->searches,
                (std::vector<std::string>{"ns.svc.cluster.local", "svc.cluster.local", "cluster.local", "example.com"}));
    } else {
      EXPECT_EQ(got->servers, std::vector<std::string>{"8.8.8.8"});
      EXPECT_EQ(got->searches, std::vector<std::string>{"example.com"});
    }
  }
  // "ClusterFirst" on the host's network got the host's settings without a warning: the fallback
  // events are only for pods that would have used the cluster servers.
  EXPECT_TRUE(rec_->events.empty());

  // Neither cluster servers nor a host file: the policy falls back first, and then the fixed
  // loopback answer applies.
  Configurer none(rec_, {}, {}, "", "");
  auto got = none.GetClusterDNS(PodWith("ClusterFirst", false));
  EXPECT_EQ(got->servers, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(got->searches, std::vector<std::string>{"."});
  ASSERT_EQ(rec_->events.size(), 2u);
  EXPECT_EQ(rec_->events[0],
            "Warning MissingClusterDNS corvlet does not have ClusterDNS IP configured and cannot create Pod using "
            "\"ClusterFirst\" policy. Falling back to DNSDefault policy.");
  // The second event goes to the node, so its text has to name the pod, here by name, namespace
  // and UID.
  EXPECT_NE(rec_->events[1].find("pod: \"web_ns(u1)\"."), std::string::npos) << rec_->events[1];

  // The file does not exist. The call fails instead of going on with empty settings.
  Configurer missing(rec_, {}, {"10.0.0.10"}, "", dir_ + "/absent");
  EXPECT_FALSE(missing.GetClusterDNS(PodWith("Default", false)).ok());
}

TEST_F(DNSTest, SearchLimits) {
  Configurer c(rec_, {}, {"10.0.0.10"}, "cluster.local", "");
  auto pod = PodWith("ClusterFirst", false);
  // Three cluster domains and five from the host make 8; the limit of 6 drops "d" and "e", with a
  // single event for both.
  auto got = c.FormDNSSearch({"a", "b", "c", "d", "e"}, pod);
  EXPECT_EQ(got, (std::vector<std::string>{"ns.svc.cluster.local", "svc.cluster.local", "cluster.local", "a", "b", "c"}));
  ASSERT_EQ(rec_->events.size(), 1u);
  EXPECT_EQ(rec_->events[0],
            "Warning DNSSearchForming Search Line limits were exceeded, some dns names have been omitted, the "
            "applied search line is: ns.svc.cluster.local svc.cluster.local cluster.local a b c");
  rec_->events.clear();
  // "svc.cluster.local" is already among the cluster's own domains. Four are left, within the
  // limits, so the omitted repeat is the only event.
  got = c.FormDNSSearch({"svc.cluster.local", "x"}, pod);
  EXPECT_EQ(got, (std::vector<std::string>{"ns.svc.cluster.local", "svc.cluster.local", "cluster.local", "x"}));
  ASSERT_EQ(rec_->events.size(), 1u);
  EXPECT_NE(rec_->events[0].find("duplicated dns domain in host search line: 'svc.cluster.local'"), std::string::npos);

  // Lengths measured on the joined line: 255 stays, 256 loses the last.
  Configurer plain(rec_, {}, {}, "", "");
  std::vector<std::string> exact = {std::string(127, 'a'), std::string(127, 'b')};
  EXPECT_EQ(plain.FormDNSSearch(exact, pod), exact);
  // 127 + 1 + 128 = 256, one over the limit, so the whole second domain goes and not just its last
  // character.
  exact[1].push_back('b');
  EXPECT_EQ(plain.FormDNSSearch(exact, pod).size(), 1u);
  // With no cluster domain the host may use all 6 places, and only the seventh is cut.
  EXPECT_EQ(plain.FormDNSSearch({"1", "2", "3", "4", "5", "6", "7"}, pod).size(), 6u);
}

TEST_F(DNSTest, PeriodicCheck) {
  // Four domains are over the limit of 3 that applies with a cluster domain but under the 6
  // without one, so the same file is reported once and then accepted.
  std::string path = Resolv("search a b c d\n");
  Configurer with_domain(rec_, {}, {}, "cluster.local", path);
  with_domain.CheckLimitsForResolvConf();
  ASSERT_EQ(rec_->events.size(), 1u);
  EXPECT_EQ(rec_->events[0], "Warning checkLimitsForResolvConf Resolv.conf file '" + path +
                                 "' contains search line consisting of more than 3 domains!");
  rec_->events.clear();
  Configurer(rec_, {}, {}, "", path).CheckLimitsForResolvConf();
  EXPECT_TRUE(rec_->events.empty());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::dns
