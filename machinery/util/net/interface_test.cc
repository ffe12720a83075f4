/*
 * Checks how the host address is chosen, using a scripted interface table and routing tables held
 * in strings, so that most results do not depend on the machine. A test adds interfaces in the
 * order the code should see them, feeds in routing text, and compares the chosen address or the
 * error message. The SystemInterfacesTest cases instead read the running host's table and check
 * its loopback entry and its hardware addresses.
 */
#include "machinery/util/net/interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/log.h"
#include "base/testing/log_capture.h"

namespace unicorv::machinery::util::net {
namespace {

using ::testing::HasSubstr;

// A scripted interface table.
class FakeInterfaces final : public NetworkInterfacer {
 public:
  // Records keep the order of the calls and get indexes from 1. Adding a name twice leaves two
  // records, of which InterfaceByName finds the first, while the later address list replaces the
  // earlier one.
  void Add(const std::string& name, uint32_t flags, std::vector<std::string> addrs, std::string hw = "") {
    Interface i;
    i.Name = name;
    i.MTU = 1500;
    i.HardwareAddr = std::move(hw);
    i.Index = static_cast<int>(order_.size()) + 1;
    i.Flags = flags;
    order_.push_back(i);
    addrs_[name] = std::move(addrs);
  }
  base::Result<Interface> InterfaceByName(const std::string& name) const override {
    for (const Interface& i : order_) {
      if (i.Name == name) return i;
    }
    return base::NotFound("no such network interface " + name);
  }
  base::Result<std::vector<std::string>> Addrs(const Interface& iface) const override {
    // at() throws for a name that was not added, so the record must come from this table.
    return addrs_.at(iface.Name);
  }
  base::Result<std::vector<Interface>> Interfaces() const override { return order_; }

 private:
  std::vector<Interface> order_;
  std::map<std::string, std::vector<std::string>> addrs_;
};

constexpr char kHeader[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The bytes of a field are reversed: 0100A8C0 is 01 00 A8 C0, read from the end as C0 A8 00 01, or
// 192.168.0.1.
TEST(GetRoutesTest, ReadsDestinationAndGatewayLittleEndian) {
  std::istringstream in(std::string(kHeader) +
                        "eth0\t0000FEA9\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
                        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                        "eth1\t00000000\t0100A8C0");  // no line feed: not a line
  auto routes = GetRoutes(&in);
  ASSERT_TRUE(routes.ok()) << routes.status().ToString();
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].Interface, "eth0");
  EXPECT_EQ((*routes)[0].Destination.to_string(), "169.254.0.0");
  EXPECT_EQ((*routes)[0].Gateway.to_string(), "0.0.0.0");
  EXPECT_EQ((*routes)[1].Destination.to_string(), "0.0.0.0");
  EXPECT_EQ((*routes)[1].Gateway.to_string(), "192.168.0.1");
}

TEST(GetRoutesTest, RefusesBadFields) {
  EXPECT_EQ(GetRoutes(nullptr).status().message(), "input is nil");
  struct Case {
    std::string line;
    std::string message;
  };
  // These lines have no header and use spaces instead of tabs, so both must be accepted for the
  // bad field to be reached. Sixteen digits are valid hexadecimal but make eight bytes, not the
  // four of IPv4.
  for (const Case& c : {Case{"eth0 0000000 00000000\n", "odd length"},
                        Case{"eth0 0000000G 00000000\n", "invalid byte"},
                        Case{"eth0 0000000000000000 00000000\n", "only IPv4 is supported"},
                        Case{"eth0 00000000 \xff\xff\n", "invalid byte"},
                        Case{"eth0 00000000\n", "fields"},
                        Case{"eth0\n", "fields"}}) {
    std::istringstream in(c.line);
    auto r = GetRoutes(&in);
    EXPECT_FALSE(r.ok()) << c.line;
    EXPECT_THAT(r.status().message(), HasSubstr(c.message)) << c.line;
  }
  EXPECT_EQ(ParseRouteIP("").status().message(), "input is nil");
  std::istringstream empty("");
  EXPECT_TRUE(GetRoutes(&empty)->empty());
}

std::istringstream Routes(const std::string& body) { return std::istringstream(kHeader + body); }

TEST(ChooseFromRouteTest, UsesTheFirstDefaultRouteWithAnAddress) {
  FakeInterfaces nw;
  nw.Add("down0", 0, {"10.9.9.9/8"});
  nw.Add("eth0", kFlagUp, {"169.254.3.4/16", "10.1.2.3/24"});
  auto in = Routes("down0\t00000000\t0100A8C0\t3\n"
                   "eth0\t00000000\t0100A8C0\t3\n");
  auto ip = ChooseHostInterfaceFromRoute(&in, nw);
  ASSERT_TRUE(ip.ok()) << ip.status().ToString();
  EXPECT_EQ(ip->to_string(), "10.1.2.3");
}

TEST(ChooseFromRouteTest, LoopbackAndIPv6OnlyGiveNoAddress) {
  FakeInterfaces nw;
  nw.Add("lo", kFlagUp | kFlagLoopback, {"127.0.0.1/8", "fe80::1/64"});
  auto in = Routes("lo\t00000000\t00000000\t3\n"
                   "lo\t0000FEA9\t00000000\t1\n");
  EXPECT_EQ(ChooseHostInterfaceFromRoute(&in, nw).status().message(), "Unable to select an IP.");
}

// An interface that is down is passed over, but a failed lookup or an address that does not parse
// ends the choice with an error, even though the next default route, eth1, has a usable address.
TEST(ChooseFromRouteTest, InterfaceErrorsEndTheChoice) {
  FakeInterfaces nw;
  nw.Add("eth1", kFlagUp, {"10.0.0.1/8"});
  auto missing = Routes("gone\t00000000\t00000000\t3\neth1\t00000000\t00000000\t3\n");
  EXPECT_THAT(ChooseHostInterfaceFromRoute(&missing, nw).status().message(), HasSubstr("gone"));
  nw.Add("bad", kFlagUp, {"not-an-address"});
  auto bad = Routes("bad\t00000000\t00000000\t3\neth1\t00000000\t00000000\t3\n");
  EXPECT_FALSE(ChooseHostInterfaceFromRoute(&bad, nw).ok());
}

// An empty hardware address keeps its place, hence the two spaces after lo, tun0 and down0.
TEST(InterfaceTextTest, PrintsTheWholeRecord) {
  struct Case {
    Interface in;
    const char* want;
  } cases[] = {
      {{1, 65536, "lo", "", kFlagUp | kFlagLoopback}, "{1 65536 lo  up|loopback}"},
      {{2, 1500, "eth0", "52:54:00:12:34:56", kFlagMulticast | kFlagBroadcast | kFlagUp},
       "{2 1500 eth0 52:54:00:12:34:56 up|broadcast|multicast}"},
      {{3, 1400, "tun0", "", kFlagPointToPoint | kFlagMulticast}, "{3 1400 tun0  pointtopoint|multicast}"},
      {{4, 0, "down0", "", 0}, "{4 0 down0  0}"},
  };
  for (const auto& c : cases) EXPECT_EQ(InterfaceText(c.in), c.want);
}

TEST(GetIPFromInterfaceTest, LogsTheInterfaceRecordAndItsAddresses) {
  FakeInterfaces nw;
  nw.Add("eth0", kFlagUp | kFlagBroadcast, {"169.254.3.4/16", "10.1.2.3/24"}, "52:54:00:12:34:56");
  const int old = base::Verbosity();
  base::SetVerbosity(4);
  base::testing::LogCapture log;
  auto ip = GetIPFromInterface("eth0", nw);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // raised level to later tests in the same process.
  base::SetVerbosity(old);
  ASSERT_TRUE(ip.ok()) << ip.status().ToString();
  ASSERT_TRUE(ip->has_value());
  EXPECT_EQ((*ip)->to_string(), "10.1.2.3");
  EXPECT_TRUE(log.Has("Interface {1 1500 eth0 52:54:00:12:34:56 up|broadcast} is up"))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Has("Interface \"eth0\" has 2 addresses :[169.254.3.4/16 10.1.2.3/24]."))
      << ::testing::PrintToString(log.Lines());
}

// The flags rule out lo, tun0 and down. v6only has no IPv4 address, and its unparsable text does
// not end the scan, unlike in the choice by route. ll is then the first that fits, so the scan
// stops there and does not reach the ordinary address of eth0.
TEST(ChooseByScanTest, PrefersTheFirstSuitableInterface) {
  FakeInterfaces nw;
  nw.Add("lo", kFlagUp | kFlagLoopback, {"127.0.0.1/8"});
  nw.Add("tun0", kFlagUp | kFlagPointToPoint, {"10.8.0.1/24"});
  nw.Add("down", 0, {"10.7.0.1/24"});
  nw.Add("v6only", kFlagUp, {"fe80::1/64", "garbage"});
  nw.Add("ll", kFlagUp, {"169.254.3.4/16", "169.254.9.9/16"});
  nw.Add("eth0", kFlagUp, {"10.1.2.3/24"});
  auto ip = ChooseHostInterfaceByScan(nw);
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(ip->to_string(), "169.254.9.9") << "an all-link-local interface gives its last address";

  FakeInterfaces mixed;
  mixed.Add("eth0", kFlagUp, {"169.254.3.4/16", "10.1.2.3/24", "10.4.4.4/24"});
  EXPECT_EQ(ChooseHostInterfaceByScan(mixed)->to_string(), "10.1.2.3");

  FakeInterfaces none;
  none.Add("lo", kFlagUp | kFlagLoopback, {"127.0.0.1/8"});
  EXPECT_EQ(ChooseHostInterfaceByScan(none).status().message(), "no acceptable interface from host");
}

TEST(ChooseBindAddressTest, KeepsASpecificAddress) {
  int chosen = 0;
  auto choose = [&]() -> base::Result<IP> {
    ++chosen;
    return *ParseIP("192.168.1.10");
  };
  EXPECT_EQ(ChooseBindAddress(ParseIP("10.0.0.5"), choose)->to_string(), "10.0.0.5");
  EXPECT_EQ(chosen, 0);
  // The last text is an IPv4-mapped loopback. Asio's own loopback test for IPv6 matches only ::1,
  // so this form has to be recognised separately.
  for (const char* any : {"0.0.0.0", "::", "127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(ChooseBindAddress(ParseIP(any), choose)->to_string(), "192.168.1.10") << any;
  }
  EXPECT_EQ(ChooseBindAddress(std::nullopt, choose)->to_string(), "192.168.1.10");
  auto failing = []() -> base::Result<IP> { return base::NotFound("Unable to select an IP."); };
  EXPECT_EQ(ChooseBindAddress(std::nullopt, failing).status().message(), "Unable to select an IP.");
}

// The host running the test must have a loopback interface that is up and holds a 127.x address.
// Without the final check on the flag, a table with no loopback would pass with nothing tested.
TEST(SystemInterfacesTest, ListsTheLoopbackInterface) {
  auto all = SystemInterfaces().Interfaces();
  ASSERT_TRUE(all.ok()) << all.status().ToString();
  bool loopback = false;
  for (const Interface& i : *all) {
    if (!(i.Flags & kFlagLoopback)) continue;
    loopback = true;
    // The loopback's link-layer address is all zeros: no hardware.
    EXPECT_EQ(i.HardwareAddr, "");
    EXPECT_TRUE(i.Flags & kFlagUp);
    auto addrs = SystemInterfaces().Addrs(i);
    ASSERT_TRUE(addrs.ok());
    EXPECT_THAT(*addrs, ::testing::Contains(::testing::StartsWith("127.")));
  }
  EXPECT_TRUE(loopback);
}

// Every interface's hardware address is the kernel's, read back from sysfs
// (all zeros meaning none).
TEST(SystemInterfacesTest, HardwareAddressesAreTheKernels) {
  auto all = SystemInterfaces().Interfaces();
  ASSERT_TRUE(all.ok()) << all.status().ToString();
  for (const Interface& i : *all) {
    std::ifstream f("/sys/class/net/" + i.Name + "/address");
    std::string want;
    if (!std::getline(f, want)) continue;  // no sysfs entry to compare with
    // The link-layer record holds 8 bytes; longer addresses (InfiniBand)
    // are not compared.
    if (std::count(want.begin(), want.end(), ':') > 7) continue;
    // Text of only zeros and colons, such as 00:00:00:00:00:00, becomes empty, which is how
    // HardwareAddr says there is none.
    if (want.find_first_not_of("0:") == std::string::npos) want.clear();
    EXPECT_EQ(i.HardwareAddr, want) << i.Name;
    auto by_name = SystemInterfaces().InterfaceByName(i.Name);
    ASSERT_TRUE(by_name.ok());
    // Interface has no equality operator, so the printed records are compared to show that both
    // lookups agree.
    EXPECT_EQ(InterfaceText(*by_name), InterfaceText(i));
  }
}

}  // namespace
}  // namespace unicorv::machinery::util::net
