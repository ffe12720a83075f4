/*
 * Runs the redirect code against scripted peers, without a network. Each test fills FakeDialer
 * with whole answers; Dial takes them in order, records the request and wraps the answer in a
 * FakeConnection that serves it in pieces. The tests then compare the recorded requests, the bytes
 * handed back and the closed flags. ParseResponseHead is also called directly, for head lengths,
 * line ends and malformed input.
 */
#include "machinery/util/net/redirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace unicorv::machinery::util::net {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Serves canned bytes, in small reads, and remembers whether it was closed.
class FakeConnection final : public Connection {
 public:
  FakeConnection(std::string data, bool* closed) : data_(std::move(data)), closed_(closed) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // At most 700 bytes per read, so long answers take several rounds of the read loop. Once the
    // data is used up n is 0, which is the end of the stream.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{700}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::string_view d) override { return d.size(); }
  base::Status Close() override {
    *closed_ = true;
    return base::OkStatus();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  // Points into the dialer's list, so the dialer must outlive the connection. The flag is set by
  // Close alone, not by destruction, which lets a test see an explicit close.
  bool* closed_;
};

// Answers each dial with the next scripted answer and records the requests.
class FakeDialer final : public Dialer {
 public:
  std::deque<std::string> answers;
  std::vector<Request> requests;
  // A deque keeps its elements in place when it grows at the end, so the pointers given to earlier
  // connections stay valid; std::vector<bool> has no bool objects to point to.
  std::deque<bool> closed;

  base::Result<std::unique_ptr<Connection>> Dial(const Request& req) override {
    requests.push_back(req);
    // Recorded before this check, so a refused dial still counts as a request. An empty script
    // acts as a peer that can't be reached.
    if (answers.empty()) return base::Unavailable("connection refused");
    closed.push_back(false);
    auto c = std::make_unique<FakeConnection>(answers.front(), &closed.back());
    answers.pop_front();
    return std::unique_ptr<Connection>(std::move(c));
  }
};

std::string Redirect(const std::string& to) {
  return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
}

const Url kStart = *ParseUrl("https://api.local:6443/exec/pod?cmd=ls");

TEST(ConnectWithRedirectsTest, FollowsRelativeRedirectsAsGetWithoutBody) {
  FakeDialer d;
  // The first redirect replaces the whole path and query; the second is relative and replaces the
  // last segment, so "/other/path" becomes "/other/next" and the query x=1 is gone.
  d.answers = {Redirect("/other/path?x=1"), Redirect("next"),
               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: SPDY/3.1\r\n\r\nEARLY-BYTES"};
  Header h;
  h.Set("Upgrade", "SPDY/3.1");
  auto r = ConnectWithRedirects("POST", kStart, h, std::make_shared<const std::string>("body"), d);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  ASSERT_EQ(d.requests.size(), 3u);
  EXPECT_EQ(d.requests[0].method, "POST");
  EXPECT_NE(d.requests[0].body, nullptr);
  EXPECT_EQ(d.requests[1].method, "GET");
  EXPECT_EQ(d.requests[1].body, nullptr);
  EXPECT_EQ(d.requests[1].url.String(), "https://api.local:6443/other/path?x=1");
  EXPECT_EQ(d.requests[2].url.String(), "https://api.local:6443/other/next");
  EXPECT_EQ(d.requests[2].header.Get("Upgrade"), "SPDY/3.1");
  EXPECT_THAT(r->raw, HasSubstr("101 Switching Protocols"));
  EXPECT_THAT(r->raw, ::testing::EndsWith("EARLY-BYTES")) << "bytes after the head are handed back";
  // Both redirect connections were closed, and the last one is still open because it now belongs
  // to the caller.
  EXPECT_THAT(d.closed, ElementsAre(true, true, false));
}

TEST(ConnectWithRedirectsTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  FakeDialer ok;
  // Ten redirects and the final 200 make eleven requests, the most a call can send.
  for (int i = 0; i < 10; ++i) ok.answers.push_back(Redirect("/hop" + std::to_string(i)));
  ok.answers.push_back("HTTP/1.1 200 OK\r\n\r\n");
  ASSERT_TRUE(ConnectWithRedirects("GET", kStart, {}, nullptr, ok).ok());
  EXPECT_EQ(ok.requests.size(), 11u);

  FakeDialer too_many;
  // The eleventh redirect is read and accepted, and the Next after it refuses, so no twelfth dial
  // is made.
  for (int i = 0; i < 11; ++i) too_many.answers.push_back(Redirect("/hop"));
  EXPECT_EQ(ConnectWithRedirects("GET", kStart, {}, nullptr, too_many).status().message(),
            "too many redirects (11)");
}

TEST(ConnectWithRedirectsTest, OtherAnswersAreHandedBack) {
  // Covers a redirect status other than 302, an ordinary error answer, and three heads that can't
  // be read. All of them must succeed with the bytes kept and no second dial.
  for (const std::string& answer :
       {std::string("HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n\r\n"),
        std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno"),
        std::string("garbage that is no HTTP at all\r\n\r\n"),  // unreadable head: a warning only
        std::string("HTTP/1.1 200 OK\r\nTruncated"),            // ends before the head does
        std::string(20000, 'x')}) {                             // no head within 16384 bytes
    FakeDialer d;
    d.answers = {answer};
    auto r = ConnectWithRedirects("GET", kStart, {}, nullptr, d);
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    // Cuts only the last case: 23 reads of 700 bytes give 16100, and the next is limited to the
    // remaining 284, which makes 16384 of the 20000.
    EXPECT_EQ(r->raw, answer.substr(0, kMaxResponseHeadBytes));
    EXPECT_EQ(d.requests.size(), 1u);
  }
}

TEST(ConnectWithRedirectsTest, BadRedirectsAndDialErrorsFail) {
  FakeDialer missing;
  missing.answers = {"HTTP/1.1 302 Found\r\n\r\n"};
  EXPECT_EQ(ConnectWithRedirects("GET", kStart, {}, nullptr, missing).status().message(),
            "302 response missing Location header");
  // The caller gets no connection along with an error, so it must have been closed by then.
  EXPECT_THAT(missing.closed, ElementsAre(true));

  FakeDialer malformed;
  malformed.answers = {Redirect("http://[bad")};
  EXPECT_THAT(ConnectWithRedirects("GET", kStart, {}, nullptr, malformed).status().message(),
              HasSubstr("malformed Location header"));

  FakeDialer refused;
  EXPECT_EQ(ConnectWithRedirects("GET", kStart, {}, nullptr, refused).status().message(), "connection refused");
  // The space makes the method invalid, so Next fails before the dialer is asked.
  EXPECT_FALSE(ConnectWithRedirects("BAD METHOD", kStart, {}, nullptr, refused).ok());
}

TEST(ConnectWithRedirectsTest, CredentialsDoNotFollowToAnotherOrigin) {
  FakeDialer d;
  // The second redirect changes only the scheme, which is enough to change the origin. The third
  // returns to the starting origin, where the credentials must stay dropped.
  d.answers = {Redirect("/same"), Redirect("http://api.local:6443/plain"), Redirect("https://api.local:6443/back"),
               "HTTP/1.1 101 Switching Protocols\r\n\r\n"};
  Header h;
  h.Set("Authorization", "Bearer secret");
  h.Set("Cookie", "session=1");
  h.Set("X-Stream-Protocol-Version", "v4");
  ASSERT_TRUE(ConnectWithRedirects("GET", kStart, h, nullptr, d).ok());
  ASSERT_EQ(d.requests.size(), 4u);
  EXPECT_EQ(d.requests[1].header.Get("Authorization"), "Bearer secret") << "same origin keeps them";
  // Request 2 is the hop to the other origin and request 3 the one back; headers that aren't
  // credentials still travel with both.
  for (size_t i : {2u, 3u}) {
    EXPECT_FALSE(d.requests[i].header.Has("Authorization")) << i;
    EXPECT_FALSE(d.requests[i].header.Has("Cookie")) << i;
    EXPECT_EQ(d.requests[i].header.Get("X-Stream-Protocol-Version"), "v4") << i;
  }
  EXPECT_EQ(h.Get("Authorization"), "Bearer secret") << "the caller's header is untouched";
}

TEST(ParseResponseHeadTest, ReadsStatusAndHeaders) {
  auto r = ParseResponseHead("HTTP/1.1 302 Found\r\nlocation: /x\r\nA: 1\r\nA: 2\r\n\r\nrest");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->first.status, 302);
  EXPECT_EQ((*r)->first.header.Get("Location"), "/x");
  EXPECT_THAT(*(*r)->first.header.Values("A"), ElementsAre("1", "2"));
  EXPECT_EQ((*r)->second, 48u);
  EXPECT_FALSE(ParseResponseHead("HTTP/1.1 200 OK\r\n")->has_value());

  // A head whose lines end in a bare LF (or mix both ends) is a head too.
  for (std::string_view head : {"HTTP/1.1 302 Found\nLocation: /y\n\nrest", "HTTP/1.1 302 Found\r\nLocation: /y\n\r\nrest"}) {
    auto lf = ParseResponseHead(head);
    ASSERT_TRUE(lf.ok()) << head;
    ASSERT_TRUE(lf->has_value()) << head;
    EXPECT_EQ((*lf)->first.status, 302);
    EXPECT_EQ((*lf)->first.header.Get("Location"), "/y");
    EXPECT_EQ(head.substr((*lf)->second), "rest");
  }
  // The last header line has ended but no empty line follows, so the head is still incomplete
  // rather than wrong.
  EXPECT_FALSE(ParseResponseHead("HTTP/1.1 200 OK\nA: 1\n")->has_value());
  // In order: a letter in the status code, a version other than 1.x, a header without a colon, no
  // space after the code, and no status line at all.
  for (const char* bad : {"HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/2 200\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
                          "HTTP/1.1 200OK\r\n\r\n", "\r\n\r\n"}) {
    EXPECT_FALSE(ParseResponseHead(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace unicorv::machinery::util::net
