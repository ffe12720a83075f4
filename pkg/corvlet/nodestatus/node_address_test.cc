/*
 * Checks the order of the address sources with canned answers, then the real resolver with names
 * that need no outside server. The table replaces both sources with functions that return each
 * case's results, so a case can show which source won by giving each a different address.
 */
#include "pkg/corvlet/nodestatus/node_address.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::nodestatus {
namespace {

namespace net = ::unicorv::machinery::util::net;

// Takes valid addresses only, as the parse result is dereferenced unchecked.
std::vector<net::IP> IPs(std::initializer_list<const char*> texts) {
  std::vector<net::IP> out;
  for (const char* t : texts) out.push_back(*net::ParseIP(t));
  return out;
}

TEST(NodeAddressChoice, HostNameThenLookupThenDefaultRoute) {
  struct Case {
    const char* name;
    std::string hostname;
    base::Result<std::vector<net::IP>> looked_up;
    base::Result<net::IP> route;
    std::string want;  // empty: the choice fails
  } cases[] = {
      {"host name is an address", "10.1.2.3", IPs({"10.9.9.9"}), *net::ParseIP("10.8.8.8"), "10.1.2.3"},
      {"host name is an IPv4-mapped address: its IPv4 text", "::ffff:10.1.2.3", IPs({"10.9.9.9"}),
       *net::ParseIP("10.8.8.8"), "10.1.2.3"},
      {"default route's IPv4-mapped address: its IPv4 text", "node-a", base::NotFound("no such host"),
       *net::ParseIP("::ffff:10.8.8.8"), "10.8.8.8"},
      {"first non-loopback IPv4 of the look-up", "node-a", IPs({"127.0.1.1", "::1", "fd00::5", "10.0.0.5", "10.0.0.6"}),
       *net::ParseIP("10.8.8.8"), "10.0.0.5"},
      {"an IPv4-mapped answer counts", "node-a", IPs({"::ffff:10.0.0.7"}), *net::ParseIP("10.8.8.8"), "10.0.0.7"},
      {"only loopback: the default route", "node-a", IPs({"127.0.0.1", "::1"}), *net::ParseIP("10.8.8.8"),
       "10.8.8.8"},
      {"look-up fails: the default route", "node-a", base::NotFound("no such host"), *net::ParseIP("10.8.8.8"),
       "10.8.8.8"},
      {"nothing found", "node-a", base::NotFound("no such host"), base::NotFound("no route"), ""},
  };
  for (const auto& c : cases) {
    std::string asked;
    // The functions refer to this turn's case and `asked`, so they must not outlive the loop body.
    AddressSources s{.lookup = [&](const std::string& n) { asked = n; return c.looked_up; },
                     .default_route = [&] { return c.route; }};
    auto got = ChooseNodeAddress(c.hostname, "node-a.example", s);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      // The look-up's "no such host" is dropped; the message carries the route's error, the last
      // step tried.
      EXPECT_EQ(got.status().message(), "can't get ip address of node node-a.example. error: no route") << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
    // The look-up must get the node's name, not the host name "node-a". Rows whose host name is an
    // address are left out, since the choice ends before any look-up.
    if (!net::ParseIP(c.hostname)) EXPECT_EQ(asked, "node-a.example") << c.name;
  }
}

TEST(NodeAddressChoice, TheHostResolverAnswersForAnAddressAndLoopback) {
  auto sources = HostAddressSources();
  // getaddrinfo turns a numeric address into itself without asking a name server.
  auto literal = sources.lookup("10.0.0.9");
  ASSERT_TRUE(literal.ok()) << literal.status().message();
  ASSERT_FALSE(literal->empty());
  EXPECT_EQ((*literal)[0].to_string(), "10.0.0.9");
  // "localhost" resolves to loopback only, which the choice passes over.
  sources.default_route = [] { return base::Result<net::IP>(*net::ParseIP("10.8.8.8")); };
  // With the route source replaced above, the outcome does not depend on the routes of the machine
  // running the test.
  auto got = ChooseNodeAddress("localhost", "localhost", sources);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "10.8.8.8");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::nodestatus
