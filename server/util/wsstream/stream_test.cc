/*
 * Runs Reader's blocking Copy and its loop-driven Relay behind real HTTP servers and checks both
 * ends of each copy: the lines a WebSocket client prints and the status the server side ends with.
 * The handler builds a Reader, and RunClient connects to it and returns its transcript. That
 * transcript can be complete before the server has recorded its status, so statuses pass through
 * Results, and tests wait for them there.
 */
#include "server/util/wsstream/stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/http/pool.h"
#include "base/http/ready_body.h"
#include "base/http/test_util.h"
#include "base/stop.h"
#include "machinery/reflect/json.h"
#include "server/util/wsstream/test_util.h"

namespace unicorv::server::util::wsstream {
namespace {

using base::http::testing::TestServer;
using testing::RunClient;

// The outcomes of the copies the server's handlers made.
class Results {
 public:
  void Add(base::Status st) {
    base::MutexLock l(mu_);
    all_.push_back(std::move(st));
    cv_.NotifyAll();
  }
  // Blocks with no time limit until `n` statuses have been added since construction. Nothing is
  // ever cleared, so a later call must ask for the running total, not for the number of new ones.
  std::vector<base::Status> Wait(size_t n) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return all_.size() >= n; });
    return all_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<base::Status> all_ GUARDED_BY(mu_);
};

// The client's lines for a copy of `data`: the upgrade, the ping, the
// data in messages of at most 2048 bytes, the close.
void ExpectCopied(const std::string& out, const std::string& data, bool base64) {
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  // Upgrade, ping, at least one data message and the close make four, so this helper does not suit
  // empty `data`.
  ASSERT_GE(lines.size(), 4u) << out;
  EXPECT_EQ(lines[0], base64 ? "status 101 base64.binary.cvz.internal" : "status 101 binary.cvz.internal");
  // The ping carries no bytes, and base64 of nothing is nothing, so only the message type and its
  // space remain.
  EXPECT_EQ(lines[1], base64 ? "text " : "bin ");
  std::string all;
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    std::string part;
    if (base64) {
      ASSERT_EQ(lines[i].substr(0, 5), "text ");
      ASSERT_TRUE(machinery::reflect::Base64Decode(lines[i].substr(5), &part).ok());
    } else {
      ASSERT_EQ(lines[i].substr(0, 4), "bin ");
      std::string hex = lines[i].substr(4);
      // Two hex digits make one byte: "6162" becomes "ab".
      for (size_t k = 0; k + 1 < hex.size(); k += 2) part += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
    }
    // The limit holds for decoded bytes; a full 2048-byte chunk is 2732 characters in base64.
    EXPECT_LE(part.size(), 2048u);
    all += part;
  }
  // Compared inside EXPECT_TRUE so that a mismatch prints sizes and not both whole strings.
  EXPECT_TRUE(all == data) << "got " << all.size() << " of " << data.size() << " bytes, or others";
  EXPECT_EQ(lines.back(), "close 1000");
}

TEST(ReaderTest, CopiesTheStreamInMessagesOfAtMost2048BytesAfterAPing) {
  std::string data(5000, 'x');
  // 2048 is not a multiple of 26, so chunks start on different letters ('a', then 'u') and swapped
  // ones would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  Results copies;
  TestServer ts([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    machinery::util::framer::StringReader in(data);
    Reader reader(in, /*ping=*/true,
                  {{"", {true}}, {std::string(kBinaryWebSocketProtocol), {true}},
                   {std::string(kBase64BinaryWebSocketProtocol), {false}}});
    copies.Add(reader.Copy(w, r));
  });
  ASSERT_TRUE(ts.error.ok());
  std::string port = ts.addr.substr(ts.addr.rfind(':') + 1);
  for (bool base64 : {false, true}) {
    ExpectCopied(RunClient(port, base64 ? "base64.binary.cvz.internal" : "binary.cvz.internal", "same", "recvall"),
                 data, base64);
  }
  for (const auto& st : copies.Wait(2)) EXPECT_TRUE(st.ok()) << st.ToString();
}

// A source whose second half comes only once the copy's handler returned:
// a relay from the loops returns at once, and the client still gets the
// whole source as Copy sends it; a source cut short is the relay's result.
TEST(ReaderTest, ARelayReturnsItsHandlerAndSendsWhatACopyWould) {
  using namespace std::chrono_literals;
  std::string data(70000, 'x');
  // The i / 1000 term shifts the pattern by one letter every 1000 bytes: i = 1000 gives 'h', where
  // i * 7 alone would give 'g'.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  struct Round {
    base::Notification returned;
    bool cut = false;
  };
  // Points at the current round and must be set before the client starts, since both servers'
  // handlers read it.
  Round* round = nullptr;
  TestServer backend([&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    // Taking the connection over lets the handler time each half itself. The Content-Length
    // announces all 70000 bytes, so a close after 35000 is a failure and not an end.
    auto conn = w.Hijack();
    if (!conn.ok()) return;
    (void)(*conn)->Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" +
                         data.substr(0, data.size() / 2));
    // If Relay waited for the end of the source, this notification could not come first; the time
    // limit then cuts the source and the test fails instead of hanging.
    if (!round->returned.WaitFor(60s)) return;
    // Cut: the connection ends in the midst of the body.
    if (!round->cut) (void)(*conn)->Write(std::string_view(data).substr(data.size() / 2));
  });
  ASSERT_TRUE(backend.error.ok());
  Results relays;
  base::http::Client client;
  base::http::HandlerPool pool;
  pool.bound.keep = pool.bound.max_threads = 1;
  TestServer front(base::http::WithHandlerPool(
      [&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
        // Only there to satisfy the constructor: Relay reads `body` instead. Both this and the
        // Reader go when the handler returns, while the relay carries on with its own copies of
        // the settings.
        machinery::util::framer::StringReader unused("");
        Reader reader(unused, /*ping=*/true,
                      {{"", {true}}, {std::string(kBinaryWebSocketProtocol), {true}},
                       {std::string(kBase64BinaryWebSocketProtocol), {false}}});
        auto stream = client.Open(backend.Url("/"), base::http::Request{base::http::bh::verb::get, "/", 11});
        ASSERT_TRUE(stream.ok()) << stream.status().ToString();
        auto body = base::http::TakeReadyBody(**stream);
        ASSERT_TRUE(body);
        base::Status began = reader.Relay(std::move(body), w, r, [&](base::Status st) { relays.Add(std::move(st)); });
        EXPECT_TRUE(began.ok()) << began.ToString();
        round->returned.Notify();
      },
      pool));
  ASSERT_TRUE(front.error.ok());
  std::string port = front.addr.substr(front.addr.rfind(':') + 1);
  size_t n = 0;
  for (bool base64 : {false, true}) {
    Round r;
    round = &r;
    ExpectCopied(RunClient(port, base64 ? "base64.binary.cvz.internal" : "binary.cvz.internal", "same", "recvall"),
                 data, base64);
    // `n` grows across rounds because Results keeps every status; rounds run one after another, so
    // the last entry is this round's.
    EXPECT_TRUE(relays.Wait(++n).back().ok()) << relays.Wait(n).back().ToString();
  }
  Round r;
  r.cut = true;
  round = &r;
  std::string out = RunClient(port, "binary.cvz.internal", "same", "recvall");
  // The search starts before the final newline and so finds the start of the last line. A failed
  // source still closes with 1000; only the relay's status tells the difference.
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1), "close 1000\n") << out;
  EXPECT_FALSE(relays.Wait(++n).back().ok()) << "a source cut short ended the relay as a whole one";
}

TEST(ReaderTest, RefusedUpgradeIsTheCopysResult) {
  Results copies;
  TestServer ts([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    machinery::util::framer::StringReader in("data");
    // No entry with an empty name here, so a client offering no protocol is refused; the tests
    // above list one.
    Reader reader(in, false, {{std::string(kBinaryWebSocketProtocol), {true}}});
    copies.Add(reader.Copy(w, r));
  });
  ASSERT_TRUE(ts.error.ok());
  std::string port = ts.addr.substr(ts.addr.rfind(':') + 1);
  EXPECT_EQ(RunClient(port, "-", "same", ""), "status 403 -\n");
  EXPECT_FALSE(copies.Wait(1)[0].ok());
}

// The reader keeps the whole origin policy of its caller, as a channel
// connection does: a program that sends no Origin passes only where the
// policy lets it, a cross-site page never does.
TEST(ReaderTest, OriginsFollowTheCallersPolicy) {
  struct Case {
    const char* name;
    OriginPolicy policy;
    std::string origin, want;
  } cases[] = {
      {"no origin, default policy", {}, "-", "status 403 -"},
      {"no origin, let through", {.allow_missing_origin = true}, "-", "status 101 binary.cvz.internal"},
      {"cross-site, missing ones let through", {.allow_missing_origin = true}, "http://evil.example", "status 403 -"},
      {"a listed origin", {.allowed_origins = {"http://dash.example"}}, "http://dash.example",
       "status 101 binary.cvz.internal"},
  };
  for (const auto& c : cases) {
    // `c` is captured by reference, which holds because each case's server is gone before the next
    // case begins.
    TestServer ts([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      machinery::util::framer::StringReader in("data");
      Reader reader(in, false, {{std::string(kBinaryWebSocketProtocol), {true}}}, c.policy);
      (void)reader.Copy(w, r);
    });
    ASSERT_TRUE(ts.error.ok());
    std::string port = ts.addr.substr(ts.addr.rfind(':') + 1);
    std::string out = RunClient(port, "binary.cvz.internal", c.origin, "recvall");
    // Only the upgrade line is compared, since accepted cases go on to print data and a close.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.want) << c.name << ": " << out;
  }
}

}  // namespace
}  // namespace unicorv::server::util::wsstream
