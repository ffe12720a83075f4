/*
 * Pins the texts and decisions that members exchange: version and cluster checks, stream support,
 * answers to posts, the peer URL header and socket URLs. Most tests walk a table of inputs with
 * the expected status, and two of them also capture the log to compare the exact error line. The
 * expected strings assume a local server version of 3.1.5 and a minimum cluster version above 2.3,
 * so a version bump means editing the tables.
 */
#include "hoard/rafthttp/protocol.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "hoard/rafthttp/errors.h"

namespace unicorv::hoard::rafthttp {
namespace {

// For literals known to parse; the result is dereferenced without a check.
version::SemVer V(const char* s) { return *version::SemVer::Parse(s); }

// Covers both refusals. 2.3.0 falls below the local minimum, and a remote minimum of 3.2.0 lies
// above the local 3.1.5. The 3.9.0 row passes because the remote's own version has no upper bound,
// only its minimum does.
TEST(ProtocolTest, VersionCompatibility) {
  struct Case {
    const char* server;
    const char* min;
    std::string want;  // empty: compatible
  } cases[] = {
      {"3.0.7", "3.0.0", ""},
      {"3.1.5", "3.1.0", ""},
      {"3.9.0", "3.0.0", ""},  // a newer server is not refused
      {"2.3.0", "2.3.0", "remote version is too low: remote[m]=2.3.0, local=3.1.5"},
      {"3.2.0", "3.2.0", "local version is too low: remote[m]=3.2.0, local=3.1.5"},
  };
  for (const auto& c : cases) {
    base::Status st = CheckVersionCompatibility("m", V(c.server), V(c.min));
    // An accepted pair is mapped to the empty string, so one comparison checks both the outcome
    // and the message. The versions are streamed to identify the failing row.
    EXPECT_EQ(st.ok() ? "" : st.message(), c.want) << c.server << " " << c.min;
  }
}

TEST(ProtocolTest, HeaderCheck) {
  // Prints as "abc", the text the cluster_id column is compared with.
  types::ID cid(0xabc);
  struct Case {
    PeerRequestHeaders h;
    base::Status want;
    std::string line;  // the error line logged, empty: none
  } cases[] = {
      {{"1", "3.1.5", "3.0.0", "abc"}, base::OkStatus(), ""},
      // no headers read as 2.0.0
      {{"1", "", "", "abc"}, ErrPeerVersion(),
       "request version incompatibility (remote version is too low: remote[1]=2.0.0, local=3.1.5)"},
      {{"1", "garbage", "3.0.0", "abc"}, ErrPeerVersion(),
       "request version incompatibility (unparsable version header from \"1\")"},
      {{"1", "3.1.5", "3.0.0", "0abc"}, ErrForeignCluster(),  // compared as text
       "request cluster ID mismatch (got \"0abc\" want abc)"},
      {{"1", "3.1.5", "3.0.0", ""}, ErrForeignCluster(), "request cluster ID mismatch (got \"\" want abc)"},
      // the version failure wins
      {{"1", "2.0.0", "3.0.0", "zzz"}, ErrPeerVersion(),
       "request version incompatibility (remote version is too low: remote[1]=2.0.0, local=3.1.5)"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a row sees just the lines it caused itself.
    base::testing::LogCapture log;
    EXPECT_EQ(CheckClusterCompatibilityFromHeader(c.h, cid), c.want);
    // The whole list of lines is compared, so a second line, or a line logged on success, fails
    // the row too.
    EXPECT_EQ(log.Lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
        << c.h.cluster_id;
  }
}

// Probes the edges of the version table: 2.0 is below it, 2.1 is the first version inside, 3.1 the
// last, and 3.2 is past the end.
TEST(ProtocolTest, StreamSupportByVersion) {
  EXPECT_FALSE(CheckStreamSupport(V("2.0.0"), StreamType::kMessage));
  EXPECT_TRUE(CheckStreamSupport(V("2.1.3"), StreamType::kMsgAppV2));
  EXPECT_TRUE(CheckStreamSupport(V("3.1.5"), StreamType::kMessage));
  EXPECT_FALSE(CheckStreamSupport(V("3.2.0"), StreamType::kMessage));
  EXPECT_EQ(StreamEndpoint(StreamType::kMsgAppV2), "/raft/stream/msgapp");
  // An absent type must still give a printable name, because the stream writer formats its type
  // before a connection has set one.
  EXPECT_EQ(StreamTypeString(std::nullopt), "unknown stream");
}

// The 412 rows show how much of the body matters: zero or one trailing line feed is recognised,
// two are not, and the unknown text comes back quoted with its line feeds escaped. Code 299 has no
// reason phrase, which leaves two spaces in the expected message.
TEST(ProtocolTest, PostAnswers) {
  types::ID to(2);
  struct Case {
    int status;
    std::string body;
    base::Status want;
    std::string line = "";  // the error line logged, empty: none
  } cases[] = {
      {204, "", base::OkStatus()},
      {403, "{\"message\":\"cannot process message from removed member\"}", ErrRemovedMember()},
      {412, "incompatible version\n", ErrPeerVersion(), "request sent was ignored by peer 2 (server version incompatible)"},
      {412, "incompatible version", ErrPeerVersion(), "request sent was ignored by peer 2 (server version incompatible)"},
      {412, "cluster ID mismatch\n", ErrForeignCluster(),
       "request sent was ignored (cluster ID mismatch: remote[2]=\"a\", local=b)"},
      {412, "incompatible version\n\n",
       base::FailedPrecondition("unhandled error \"incompatible version\\n\\n\" when precondition failed")},
      {500, "x", base::Unavailable("unexpected http status Internal Server Error while posting to "
                                   "\"http://h:1/raft\"")},
      // Every code a proxy or an overloaded peer may answer reads with its phrase.
      {401, "", base::Unavailable("unexpected http status Unauthorized while posting to \"http://h:1/raft\"")},
      {429, "", base::Unavailable("unexpected http status Too Many Requests while posting to \"http://h:1/raft\"")},
      {307, "", base::Unavailable("unexpected http status Temporary Redirect while posting to \"http://h:1/raft\"")},
      {504, "", base::Unavailable("unexpected http status Gateway Timeout while posting to \"http://h:1/raft\"")},
      {299, "", base::Unavailable("unexpected http status  while posting to \"http://h:1/raft\"")},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture log;
    // "a" stands for the remote cluster and "b" for the local one. The mismatch line shows the
    // remote value in quotes and the local value bare, because just the former comes off the wire.
    EXPECT_EQ(CheckPostResponse(c.status, c.body, "a", "b", "http://h:1/raft", to), c.want) << c.status << c.body;
    EXPECT_EQ(log.Lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
        << c.status << c.body;
  }
}

TEST(ProtocolTest, PeerURLsHeader) {
  auto urls = types::NewURLs({"http://10.0.0.2:2380", "http://10.0.0.1:2380"});
  ASSERT_TRUE(urls.ok());
  EXPECT_EQ(PeerURLsHeaderValue(*urls), "http://10.0.0.1:2380,http://10.0.0.2:2380");
  base::http::Request req;
  SetPeerURLsHeader(req, *urls);
  EXPECT_EQ(req[kHeaderPeerURLs], "http://10.0.0.1:2380,http://10.0.0.2:2380");
  base::http::Request none;
  SetPeerURLsHeader(none, types::URLs());
  // The header must be missing altogether, not present with an empty value.
  EXPECT_EQ(none.find(kHeaderPeerURLs), none.end());
}

TEST(ProtocolTest, UnixPeerURLsDialTheirSocket) {
  // The colon of the socket name is escaped as %3A so that it is not read as a port separator; the
  // path after the name stays as it was.
  EXPECT_EQ(DialURL("unix://localhost:2380/raft/stream/message/1"),
            "http+unix://localhost%3A2380/raft/stream/message/1");
  EXPECT_EQ(DialURL("unixs://peer.sock:1/raft"), "https+unix://peer.sock%3A1/raft");
  // No path follows the name, so nothing is appended.
  EXPECT_EQ(DialURL("unix://sock"), "http+unix://sock");
  EXPECT_EQ(DialURL("http://127.0.0.1:2380/raft"), "http://127.0.0.1:2380/raft");
}

}  // namespace
}  // namespace unicorv::hoard::rafthttp
