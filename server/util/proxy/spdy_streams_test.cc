// Streams of joined SPDY sessions counted from the frames as they pass, in
// reads cut anywhere: opened by the client, closed by both halves or a
// reset, bounded per session and per user.
#include "server/util/proxy/spdy_streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unicorv::server::util::proxy {
namespace {

using From = SpdyStreamBudget::Session::From;

std::string Be(uint32_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
std::string Control(uint16_t type, uint8_t flags, const std::string& payload) {
  return "\x80\x03" + Be(type, 2) + Be(flags, 1) + Be(static_cast<uint32_t>(payload.size()), 3) + payload;
}
// The header block is opaque here: any bytes.
std::string Syn(uint32_t id, uint8_t flags = 0) { return Control(1, flags, Be(id, 4) + Be(0, 4) + Be(0, 2) + "zlib"); }
std::string Reply(uint32_t id, uint8_t flags = 0) { return Control(2, flags, Be(id, 4) + "zlib"); }
std::string Reset(uint32_t id) { return Control(3, 0, Be(id, 4) + Be(5, 4)); }
std::string Data(uint32_t id, uint8_t flags, const std::string& payload) {
  return Be(id, 4) + Be(flags, 1) + Be(static_cast<uint32_t>(payload.size()), 3) + payload;
}
constexpr uint8_t kFin = 1, kUni = 2;

// Feeds `bytes` in reads of `cut` bytes.
base::Status Feed(SpdyStreamBudget::Session& s, From from, const std::string& bytes, size_t cut) {
  for (size_t off = 0; off < bytes.size(); off += cut) {
    if (auto st = s.Scan(from, std::string_view(bytes).substr(off, cut)); !st.ok()) return st;
  }
  return base::OkStatus();
}

TEST(SpdyStreamBudgetTest, StreamsOpenUntilBothHalvesEndOrAReset) {
  for (size_t cut : {size_t{1}, size_t{5}, size_t{1} << 20}) {
    SCOPED_TRACE("reads of " + std::to_string(cut));
    auto budget = std::make_shared<SpdyStreamBudget>(8, 8);
    auto s = budget->Open("alice");
    // A data frame whose payload looks like stream openings opens none.
    ASSERT_TRUE(Feed(*s, From::kClient, Syn(1) + Syn(3) + Syn(5, kFin | kUni) + Data(1, 0, Syn(7) + Syn(9)), cut).ok());
    EXPECT_EQ(s->open(), 2u);
    ASSERT_TRUE(Feed(*s, From::kBackend, Reply(1) + Reply(3) + Data(1, kFin, ""), cut).ok());
    EXPECT_EQ(s->open(), 2u) << "only the backend's half of stream 1 ended";
    ASSERT_TRUE(Feed(*s, From::kClient, Data(1, kFin, "bye"), cut).ok());
    EXPECT_EQ(s->open(), 1u);
    ASSERT_TRUE(Feed(*s, From::kBackend, Reset(3), cut).ok());
    EXPECT_EQ(s->open(), 0u);
    EXPECT_EQ(budget->held("alice"), 0u);
    // Streams the backend pushes are not the client's.
    ASSERT_TRUE(Feed(*s, From::kBackend, Syn(2), cut).ok());
    EXPECT_EQ(s->open(), 0u);
  }
}

TEST(SpdyStreamBudgetTest, ASessionAndAUserHoldAtMostTheirShare) {
  auto budget = std::make_shared<SpdyStreamBudget>(3, 5);
  auto a = budget->Open("alice");
  ASSERT_TRUE(a->Scan(From::kClient, Syn(1) + Syn(3) + Syn(5)).ok());
  auto over = a->Scan(From::kClient, Syn(7));
  EXPECT_EQ(over.code(), base::Code::kResourceExhausted);
  EXPECT_NE(over.message().find("more than 3 streams open at once in one session"), std::string::npos)
      << over.message();
  auto b = budget->Open("alice");
  ASSERT_TRUE(b->Scan(From::kClient, Syn(1) + Syn(3)).ok());
  over = b->Scan(From::kClient, Syn(5));
  EXPECT_EQ(over.code(), base::Code::kResourceExhausted);
  EXPECT_NE(over.message().find("more than 5 streams open at once for user \"alice\""), std::string::npos)
      << over.message();
  // Others keep theirs; an ended session gives its streams back.
  auto c = budget->Open("bob");
  EXPECT_TRUE(c->Scan(From::kClient, Syn(1) + Syn(3) + Syn(5)).ok());
  EXPECT_EQ(budget->held("alice"), 5u);
  a.reset();
  EXPECT_EQ(budget->held("alice"), 2u);
  auto d = budget->Open("alice");
  EXPECT_TRUE(d->Scan(From::kClient, Syn(1) + Syn(3) + Syn(5)).ok());
}

}  // namespace
}  // namespace unicorv::server::util::proxy
