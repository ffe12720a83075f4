/*
 * Runs the node address check against a made-up set of interfaces. The wanted text is the status
 * message, with the empty string standing for success.
 */
#include "pkg/corvlet/nodestatus/node_ip.h"

#include <gtest/gtest.h>

#include <map>

namespace unicorv::pkg::corvlet::nodestatus {
namespace {

namespace net = ::unicorv::machinery::util::net;

// Interfaces are the keys of `addrs`, so each name it lists can be found again by Addrs, whose
// at() throws on an unknown name. Setting `fail` makes the listing itself fail.
class FakeInterfaces final : public net::NetworkInterfacer {
 public:
  std::map<std::string, std::vector<std::string>> addrs;
  base::Status fail;
  base::Result<net::Interface> InterfaceByName(const std::string& name) const override { return net::Interface{.Name = name}; }
  base::Result<std::vector<std::string>> Addrs(const net::Interface& i) const override { return addrs.at(i.Name); }
  base::Result<std::vector<net::Interface>> Interfaces() const override {
    if (!fail.ok()) return fail;
    std::vector<net::Interface> out;
    for (const auto& [name, a] : addrs) out.push_back({.Name = name});
    return out;
  }
};

TEST(ValidateNodeIP, Table) {
  FakeInterfaces nw;
  // Covers both entry forms, with and without a prefix length, and puts an IPv6 address ahead of
  // the wanted one on eth0.
  nw.addrs = {{"lo", {"127.0.0.1/8", "::1/128"}}, {"eth0", {"fe80::1/64", "10.1.2.3/24"}}, {"wg0", {"192.168.9.9"}}};
  struct {
    std::string ip, want;
  } cases[] = {
      {"", ""},
      {"10.1.2.3", ""},
      {"192.168.9.9", ""},  // a plain address entry
      {"::ffff:10.1.2.3", ""},
      {"127.0.0.1", "nodeIP can't be loopback address"},
      {"127.0.0.2", "nodeIP can't be loopback address"},
      {"::1", "nodeIP can't be loopback address"},
      {"fe80::1", "nodeIP must be IPv4 address"},
      {"not-an-ip", "nodeIP must be IPv4 address"},
      {"10.1.2.4", "Node IP: \"10.1.2.4\" not found in the host's network interfaces"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateNodeIP(c.ip, nw).message(), c.want) << c.ip;
  // Set after the table: an address that passed before now returns the listing's own error
  // unchanged.
  nw.fail = base::UnknownError("no netlink");
  EXPECT_EQ(ValidateNodeIP("10.1.2.3", nw).message(), "no netlink");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::nodestatus
