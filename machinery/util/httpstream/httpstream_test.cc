/*
 * Checks the upgrade test and the version handshake without a network: requests are built in
 * memory and a ResponseRecorder takes the place of the connection. The handshake cases compare the
 * returned result with what the recorder holds. Negotiation that succeeds or has nothing to do
 * must leave the recorder unstarted, while a refusal must fill in its status, body and headers.
 */
#include "machinery/util/httpstream/httpstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace unicorv::machinery::util::httpstream {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace bh = base::http::bh;

// insert appends, so a name given twice yields two header lines, which the repeated Connection and
// version cases depend on.
base::http::Request WithHeaders(std::initializer_list<std::pair<std::string, std::string>> fields) {
  base::http::Request r{bh::verb::post, "/exec", 11};
  for (const auto& [k, v] : fields) r.insert(k, v);
  return r;
}

TEST(IsUpgradeRequestTest, LooksAtEveryConnectionValue) {
  EXPECT_TRUE(IsUpgradeRequest(WithHeaders({{"Connection", "keep-alive, Upgrade"}})));
  EXPECT_TRUE(IsUpgradeRequest(WithHeaders({{"Connection", "UPGRADE"}})));
  // The match sits in the second line, so a search that stopped at the first Connection field
  // would fail here.
  EXPECT_TRUE(IsUpgradeRequest(WithHeaders({{"Connection", "keep-alive"}, {"Connection", "upgrade"}})));
  EXPECT_FALSE(IsUpgradeRequest(WithHeaders({{"Connection", "keep-alive"}})));
  // An Upgrade header alone is not enough, since only Connection values count.
  EXPECT_FALSE(IsUpgradeRequest(WithHeaders({{"Upgrade", "SPDY/3.1"}})));
}

// Gathers the value of every line with this name, ignoring case, so ElementsAre also catches a
// version added twice.
std::vector<std::string> Lines(const bh::fields& f, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& x : f) {
    if (boost::beast::iequals(x.name_string(), boost::beast::string_view(name.data(), name.size()))) out.emplace_back(x.value());
  }
  return out;
}

TEST(HandshakeTest, ClientPreferenceWins) {
  auto req = WithHeaders({{kHeaderProtocolVersion, kStreamProtocolV4Name}, {kHeaderProtocolVersion, kStreamProtocolV3Name}});
  base::http::ResponseRecorder w;
  bh::fields answer;
  // The server's list is the reverse of the client's, so choosing by server preference would
  // return v3.
  auto got = Handshake(req, w, answer, {kStreamProtocolV3Name, kStreamProtocolV4Name});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, kStreamProtocolV4Name);
  EXPECT_THAT(Lines(answer, kHeaderProtocolVersion), ElementsAre(kStreamProtocolV4Name));
  EXPECT_FALSE(w.Started());
}

TEST(HandshakeTest, NothingToNegotiateLeavesTheAnswerAlone) {
  struct Case {
    const char* name;
    base::http::Request req;
    std::vector<std::string> server;
  } cases[] = {
      {"no client versions", WithHeaders({}), SupportedStreamingProtocols()},
      {"no server versions", WithHeaders({{kHeaderProtocolVersion, "anything"}}), {}},
  };
  for (auto& c : cases) {
    base::http::ResponseRecorder w;
    bh::fields answer;
    auto got = Handshake(c.req, w, answer, c.server);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, "") << c.name;
    EXPECT_EQ(answer.begin(), answer.end()) << c.name;
    EXPECT_FALSE(w.Started()) << c.name;
  }
}

TEST(HandshakeTest, OneLineWithCommasMatchesNothingAndIsRefused) {
  // The comma belongs to the one name sent. In the expected message the client's list therefore
  // keeps its comma, while the server's two entries are joined by a space.
  auto req = WithHeaders({{kHeaderProtocolVersion, "v4.channel.cvz.internal, v3.channel.cvz.internal"}});
  base::http::ResponseRecorder w;
  bh::fields answer;
  auto got = Handshake(req, w, answer, {kStreamProtocolV4Name, kStreamProtocolV3Name});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(),
            "unable to upgrade: unable to negotiate protocol: client supports [v4.channel.cvz.internal, "
            "v3.channel.cvz.internal], server supports [v4.channel.cvz.internal v3.channel.cvz.internal]");
  EXPECT_EQ(w.status, 403);
  // The body says "accepts" where the status message says "supports".
  EXPECT_THAT(w.body, HasSubstr("server accepts [v4.channel.cvz.internal v3.channel.cvz.internal]"));
  EXPECT_THAT(Lines(w.header, kHeaderAcceptedProtocolVersions),
              ElementsAre(kStreamProtocolV4Name, kStreamProtocolV3Name));
}

}  // namespace
}  // namespace unicorv::machinery::util::httpstream
