/*
 * Feeds hand-built netlink bytes to the route code and compares the chosen host and the error
 * text. Attr, Route and Addr build the layouts that the parsers expect, and FakeSource hands them
 * out in place of the kernel. One table runs the whole choice through GetDefaultHost, another
 * looks at ParsePrefSrc alone, and a further test damages lengths on purpose. The last test sends
 * real dump requests, so it needs a machine with route netlink and an IPv4 address.
 */
#include "hoard/pkg/netutil/routes.h"

#include <gtest/gtest.h>

#include <cstring>

namespace unicorv::hoard::pkg::netutil {
namespace {

constexpr uint8_t kAfInet6 = 10;

// The length field counts the four header bytes and the value but not the padding, so a one-byte
// value has length 5 and takes up 8 bytes.
std::vector<uint8_t> Attr(uint16_t type, std::vector<uint8_t> value) {
  std::vector<uint8_t> out(4);
  uint16_t len = static_cast<uint16_t>(4 + value.size());
  std::memcpy(out.data(), &len, 2);
  std::memcpy(out.data() + 2, &type, 2);
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

// Native byte order, as the parser reads it back.
std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> out(4);
  std::memcpy(out.data(), &v, 4);
  return out;
}

// The 12-byte header is zero but for the three fields that GetDefaultRoutes reads: family,
// destination length and table. Attributes follow from byte 12, which is already a multiple of
// four.
NetlinkMessage Route(uint8_t family, uint8_t dst_len, uint8_t table,
                     std::vector<std::vector<uint8_t>> attrs) {
  NetlinkMessage m{kRtmNewRoute, std::vector<uint8_t>(12)};
  m.data[0] = family;
  m.data[1] = dst_len;
  m.data[4] = table;
  for (auto& a : attrs) m.data.insert(m.data.end(), a.begin(), a.end());
  return m;
}

// The index goes in at byte 4 of the 8-byte header, where the search for an interface's address
// reads it.
NetlinkMessage Addr(uint32_t index, std::vector<std::vector<uint8_t>> attrs) {
  NetlinkMessage m{kRtmNewAddr, std::vector<uint8_t>(8)};
  std::memcpy(m.data.data() + 4, &index, 4);
  for (auto& a : attrs) m.data.insert(m.data.end(), a.begin(), a.end());
  return m;
}

const std::vector<uint8_t> kV4Src = {192, 168, 1, 10};
const std::vector<uint8_t> kV4If3 = {10, 1, 2, 3};
const std::vector<uint8_t> kV6If4 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

class FakeSource : public RouteSource {
 public:
  base::Result<std::vector<NetlinkMessage>> DumpRoutes() override { return routes; }
  base::Result<std::vector<NetlinkMessage>> DumpAddrs(uint8_t family) override {
    // A family that was not set gives an empty list, not an error.
    return addrs[family];
  }
  std::vector<NetlinkMessage> routes;
  std::map<uint8_t, std::vector<NetlinkMessage>> addrs;
};

TEST(DefaultHostTest, Table) {
  struct Case {
    const char* what;
    std::vector<NetlinkMessage> routes;
    std::string host;
    std::string error;
  } cases[] = {
      {"preferred source",
       {Route(kAfInet, 0, kRtTableMain, {Attr(kRtaPrefSrc, kV4Src), Attr(kRtaOif, U32(3))})},
       "192.168.1.10", ""},
      {"interface address",
       {Route(kAfInet, 0, kRtTableMain, {Attr(kRtaOif, U32(3))})}, "10.1.2.3", ""},
      {"later default route of a family wins",
       {Route(kAfInet, 0, kRtTableMain, {Attr(kRtaOif, U32(9))}),
        Route(kAfInet, 0, kRtTableMain, {Attr(kRtaOif, U32(3))})},
       "10.1.2.3", ""},
      {"other tables and non-default routes ignored",
       {Route(kAfInet, 0, 100, {Attr(kRtaPrefSrc, kV4Src), Attr(kRtaOif, U32(3))}),
        Route(kAfInet, 24, kRtTableMain, {Attr(kRtaOif, U32(3))})},
       "", "could not find default route"},
      {"only IPv6", {Route(kAfInet6, 0, kRtTableMain, {Attr(kRtaOif, U32(4))})}, "2001:db8::1", ""},
      {"IPv4 interface without address falls to IPv6",
       {Route(kAfInet, 0, kRtTableMain, {Attr(kRtaOif, U32(5))}),
        Route(kAfInet6, 0, kRtTableMain, {Attr(kRtaOif, U32(4))})},
       "2001:db8::1", ""},
      {"source without interface",
       {Route(kAfInet, 0, kRtTableMain, {Attr(kRtaPrefSrc, kV4Src)})}, "192.168.1.10",
       "could not find default route"},
      {"interface without address message",
       {Route(kAfInet, 0, kRtTableMain, {Attr(kRtaOif, U32(7))})}, "",
       "could not find address for interface index 7"},
      {"no family yields an address",
       {Route(kAfInet, 0, kRtTableMain, {Attr(kRtaOif, U32(5))})}, "", "could not find default host"},
      {"no routes", {}, "", "could not find default route"},
  };
  for (auto& c : cases) {
    FakeSource src;
    src.routes = c.routes;
    // Interface 3 has two addresses, of which the first must win. Interface 5 has a message but no
    // address attribute, so the choice moves on to the next family. Interfaces 7 and 9 have no
    // message at all: 7 ends the search with an error, and 9 would too if the earlier route were
    // used.
    src.addrs[kAfInet] = {Addr(2, {Attr(kIfaAddress, {10, 9, 9, 9})}),
                          Addr(3, {Attr(kIfaAddress, kV4If3), Attr(kIfaAddress, {10, 0, 0, 99})}),
                          Addr(5, {Attr(8, {1})})};
    src.addrs[kAfInet6] = {Addr(4, {Attr(kIfaAddress, kV6If4)})};
    auto got = GetDefaultHost(&src);
    EXPECT_EQ(got.host, c.host) << c.what;
    // Rows that succeed expect an empty message, so this also checks that no error came with the
    // host.
    EXPECT_EQ(got.status.message(), c.error) << c.what;
  }
}

// In the row with repeated attributes the walk stops after the second one, so the later source and
// interface 4 are not seen. An interface index of 0 gives the same error as a missing one.
TEST(DefaultHostTest, PreferredSourceAndInterfaceOfARoute) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> attrs;
    std::string host;
    uint32_t oif;
    std::string error;
  } cases[] = {
      {"both", {Attr(kRtaPrefSrc, kV4Src), Attr(kRtaOif, U32(3))}, "192.168.1.10", 3, ""},
      {"interface only", {Attr(kRtaOif, U32(3))}, "", 3, ""},
      {"the walk ends once both are known",
       {Attr(kRtaOif, U32(3)), Attr(kRtaPrefSrc, kV4Src), Attr(kRtaPrefSrc, kV4If3), Attr(kRtaOif, U32(4))},
       "192.168.1.10", 3, ""},
      {"source only", {Attr(kRtaPrefSrc, kV4Src)}, "192.168.1.10", 0, "could not find default route"},
      {"interface 0", {Attr(kRtaOif, U32(0))}, "", 0, "could not find default route"},
  };
  for (auto& c : cases) {
    PrefSrc got = ParsePrefSrc(Route(kAfInet, 0, kRtTableMain, c.attrs));
    EXPECT_EQ(got.host, c.host) << c.what;
    EXPECT_EQ(got.oif, c.oif) << c.what;
    EXPECT_EQ(got.status.message(), c.error) << c.what;
  }
  auto bad = Route(kAfInet, 0, kRtTableMain, {Attr(kRtaOif, U32(3))});
  // Byte 12 is the first byte of the attribute's length field. In either byte order the result
  // exceeds the 8 bytes left after the route header.
  bad.data[12] = 200;  // attribute longer than the message
  EXPECT_EQ(ParsePrefSrc(bad).status.message(), "route attribute with invalid length");
}

TEST(NetlinkParseTest, MessagesAndAttributes) {
  // Two messages back to back; the first is padded to four bytes.
  std::vector<uint8_t> buf;
  // Appends a 16-byte header: four bytes of length, two of type, and ten zero bytes for the fields
  // that the parser skips.
  auto header = [&](uint32_t len, uint16_t type) {
    auto l = U32(len);
    buf.insert(buf.end(), l.begin(), l.end());
    buf.push_back(uint8_t(type & 0xff));
    buf.push_back(uint8_t(type >> 8));
    // The type was pushed low byte first, so a big-endian machine needs the two swapped.
    if (std::endian::native == std::endian::big) std::swap(buf[buf.size() - 2], buf[buf.size() - 1]);
    buf.insert(buf.end(), 10, 0);
  };
  // 17 is the header plus the byte 0xaa; three zeros pad it to 20, where the second message must
  // be found.
  header(17, kRtmNewRoute);
  buf.insert(buf.end(), {0xaa, 0, 0, 0});
  header(16, 3);
  auto msgs = ParseNetlinkMessages(buf);
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].type, kRtmNewRoute);
  // One byte only: the padding must not show up in the data.
  EXPECT_EQ((*msgs)[0].data, std::vector<uint8_t>{0xaa});
  EXPECT_EQ((*msgs)[1].type, 3);

  buf[0] = 200;  // longer than the buffer
  EXPECT_FALSE(ParseNetlinkMessages(buf).ok());

  auto route = Route(kAfInet, 0, kRtTableMain, {Attr(kRtaOif, U32(3))});
  route.data[12] = 200;  // attribute longer than the message
  FakeSource src;
  src.routes = {route};
  // GetDefaultRoutes reads just the fixed header and accepts this route; the error arises later,
  // when ParsePrefSrc walks the attributes, and must reach the caller.
  EXPECT_FALSE(GetDefaultHost(&src).status.ok());
}

// The kernel's own dump: every machine has at least its loopback routes.
TEST(KernelRouteSourceTest, DumpsRoutes) {
  auto routes = KernelRouteSource()->DumpRoutes();
  ASSERT_TRUE(routes.ok()) << routes.status().ToString();
  bool any = false;
  for (const auto& m : *routes) any = any || m.type == kRtmNewRoute;
  EXPECT_TRUE(any);
  // Goes through the same request code with a family set, where the route dump above leaves it at
  // 0.
  auto addrs = KernelRouteSource()->DumpAddrs(kAfInet);
  ASSERT_TRUE(addrs.ok()) << addrs.status().ToString();
  EXPECT_FALSE(addrs->empty());
}

}  // namespace
}  // namespace unicorv::hoard::pkg::netutil
