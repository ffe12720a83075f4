// The WebSocket server against a client written here over Python's socket
// module, so the frames on the wire are checked by code that is not ours.
#include "base/http/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>

#include "base/file.h"
#include "base/http/loop_idle_watch.h"
#include "base/http/test_util.h"
#include "base/http/websocket_loop.h"

namespace unicorv::base::http {
namespace {

using testing::TestServer;

// A client: handshake, then the steps of one scenario; prints what it saw.
constexpr std::string_view kClient = R"PY(
import base64, hashlib, os, socket, struct, sys
port, scenario = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port), timeout=20)
buf = b""
def recv_exact(n):
    global buf
    while len(buf) < n:
        d = s.recv(65536)
        if not d: raise EOFError
        buf += d
    out, buf = buf[:n], buf[n:]
    return out
def frame(op, data, fin=True, mask=True, rsv=0, length=None):
    n = len(data) if length is None else length
    b0 = (0x80 if fin else 0) | rsv | op
    if n < 126: head = struct.pack("!BB", b0, (0x80 if mask else 0) | n)
    elif n < 65536: head = struct.pack("!BBH", b0, (0x80 if mask else 0) | 126, n)
    else: head = struct.pack("!BBQ", b0, (0x80 if mask else 0) | 127, n)
    if not mask: return head + data
    key = os.urandom(4)
    return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(data))
def read_frame():
    b0, b1 = recv_exact(2)
    assert b1 & 0x80 == 0, "server frames are not masked"
    n = b1 & 0x7f
    if n == 126: n, = struct.unpack("!H", recv_exact(2))
    elif n == 127: n, = struct.unpack("!Q", recv_exact(8))
    return b0 & 0x0f, recv_exact(n)
headers = {"Host": "127.0.0.1:%d" % port, "Upgrade": "websocket", "Connection": "keep-alive, Upgrade",
           "Sec-WebSocket-Version": "13", "Sec-WebSocket-Protocol": "v1.echo, v2.echo",
           "Origin": "http://127.0.0.1:%d" % port}
key = base64.b64encode(os.urandom(16)).decode()
headers["Sec-WebSocket-Key"] = key
if scenario == "cross-site": headers["Origin"] = "http://evil.example"
if scenario == "no-origin": del headers["Origin"]
if scenario == "old-version": headers["Sec-WebSocket-Version"] = "8"
req = "GET /ws HTTP/1.1\r\n" + "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
s.sendall(req.encode())
head = b""
while b"\r\n\r\n" not in head:
    d = s.recv(1)
    if not d: break
    head += d
lines = head.decode().split("\r\n")
status = lines[0].split(" ")[1]
fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
if status != "101":
    print("status", status, fields.get("sec-websocket-version", ""))
    sys.exit(0)
want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
print("accept", "ok" if fields.get("sec-websocket-accept") == want else "bad")
print("protocol", fields.get("sec-websocket-protocol", "-"))
def close_code():
    op, data = read_frame()
    return "close %d" % struct.unpack("!H", data[:2])[0] if op == 8 else "op %d" % op
if scenario == "echo":
    s.sendall(frame(1, b"hello"))
    op, data = read_frame(); print("text" if op == 1 else op, data.decode())
    s.sendall(frame(1, b"he", fin=False) + frame(9, b"are you there") + frame(0, "llo \u00e9".encode()))
    op, data = read_frame(); print("pong" if op == 10 else op, data.decode())
    op, data = read_frame(); print("text" if op == 1 else op, data.decode())
    big = os.urandom(70000)
    s.sendall(frame(2, big))
    op, data = read_frame(); print("binary" if op == 2 else op, "same" if data == big else "differs")
    s.sendall(frame(8, struct.pack("!H", 1000)))
    print(close_code())
elif scenario == "server-close":
    s.sendall(frame(1, b"close-me"))
    op, data = read_frame(); print("close %d %s" % (struct.unpack("!H", data[:2])[0], data[2:].decode()))
elif scenario == "unmasked":
    s.sendall(frame(1, b"x", mask=False)); print(close_code())
elif scenario == "reserved-bits":
    s.sendall(frame(1, b"x", rsv=0x40)); print(close_code())
elif scenario == "too-big":
    s.sendall(frame(2, b"", length=200000)); print(close_code())
elif scenario == "message-too-big":
    s.sendall(frame(2, b"a" * 60000, fin=False) + frame(0, b"b" * 60000)); print(close_code())
elif scenario == "bad-utf8":
    s.sendall(frame(1, b"\xff\xfe")); print(close_code())
elif scenario == "long-ping":
    s.sendall(frame(9, b"p" * 126)); print(close_code())
elif scenario == "bad-close-code":
    s.sendall(frame(8, struct.pack("!H", 1005))); print(close_code())
)PY";

// Fixture that puts the Python client on disk for the length of one test. Tests start a server,
// call Run with a scenario name and compare the client's whole printed output, so an extra or
// missing line fails them as well.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from overwriting or
    // removing each other's script.
    script_ = std::filesystem::temp_directory_path() / ("ws-client-" + std::to_string(::getpid()) + ".py");
    // A fatal failure in SetUp makes gtest skip the test body, so no scenario runs without its
    // script.
    ASSERT_TRUE(base::WriteFileAtomic(script_.string(), kClient, 0644).ok());
  }
  void TearDown() override { std::filesystem::remove(script_); }

  // Runs one scenario against `ts` and returns the text the client printed. The port is taken
  // after the last colon, so colons within a host would not disturb it.
  std::string Run(const TestServer& ts, const std::string& scenario) {
    std::string port = ts.addr.substr(ts.addr.rfind(':') + 1);
    return testing::Shell("python3 " + script_.string() + " " + port + " " + scenario);
  }

  std::filesystem::path script_;
};

// The limits are picked to fit the client's scenarios: the echoed 70000-byte binary frame passes,
// a frame announcing 200000 bytes breaks the frame limit, and two fragments of 60000 bytes each
// pass that limit but break the message limit with 120000 together.
WebSocketOptions EchoOptions() {
  WebSocketOptions o;
  // The client offers "v1.echo, v2.echo", so choosing the second shows that the callback decides
  // and not the order of the offer.
  o.choose_protocol = [](const std::vector<std::string>& offered) -> base::Result<std::string> {
    for (const auto& p : offered) {
      if (p == "v2.echo") return p;
    }
    // No match still upgrades, without a sub-protocol; only an error returned here would refuse
    // the handshake.
    return std::string();
  };
  o.max_frame_bytes = 100000;
  o.max_message_bytes = 100000;
  return o;
}

// Echoes text as "echo:<text>" and binary as is; "close-me" closes.
void EchoSocket(ServerRequest& r, ResponseWriter& w) {
  auto ws = UpgradeWebSocket(r, w, EchoOptions());
  // A refused handshake has been answered by UpgradeWebSocket already, so nothing more may be
  // written to `w`.
  if (!ws.ok()) return;
  for (;;) {
    auto m = (*ws)->Read();
    // Read has by now answered a peer's close or a broken frame itself, so the handler just
    // returns, and its unique_ptr frees the connection.
    if (!m.ok()) return;
    if (!m->binary && m->data == "close-me") {
      (void)(*ws)->Close(kCloseGoingAway, "bye");
      // Reading goes on after our close, so an answer from the peer is still taken. The loop ends
      // when Read fails, on that answer or on the end of the connection.
      continue;
    }
    auto st = m->binary ? (*ws)->WriteBinary(m->data) : (*ws)->WriteText("echo:" + m->data);
    if (!st.ok()) return;
  }
}

// The same on the connection's loop: the handler returns at once, and no
// thread waits on the peer.
void LoopEchoSocket(ServerRequest& r, ResponseWriter& w) {
  auto ws = UpgradeWebSocket(r, w, EchoOptions());
  if (!ws.ok()) return;
  // The callback needs the socket that Start makes only later, hence the shared slot filled in
  // afterwards. It holds a weak pointer because the socket owns its options and they own the
  // callback: a strong one would form a cycle and the socket would never be freed.
  auto self = std::make_shared<std::weak_ptr<LoopWebSocket>>();
  LoopWebSocket::Options o;
  o.on_message = [self](WebSocketMessage m) {
    auto s = self->lock();
    // Without a linger the connection ends as soon as the close frame has gone out, and the peer's
    // answer is not waited for.
    if (!m.binary && m.data == "close-me") return s->Close(kCloseGoingAway, "bye");
    (void)s->Write(m.binary, m.binary ? m.data : "echo:" + m.data);
  };
  // No strong pointer is kept here once the handler returns. The pump that Start posts, and later
  // the one waiting for the socket to become readable, hold the socket alive.
  auto s = LoopWebSocket::Start(*ws, std::move(o));
  ASSERT_NE(s, nullptr) << "a taken-over connection has no loop";
  *self = s;
}

// Runs a test once with the blocking handler (false) and once with the loop's (true); both must
// look the same on the wire.
class WebSocketBothTest : public WebSocketTest, public ::testing::WithParamInterface<bool> {
 protected:
  Handler Echo() const { return GetParam() ? Handler(LoopEchoSocket) : Handler(EchoSocket); }
};

TEST_P(WebSocketBothTest, HandshakeMessagesPingAndClose) {
  TestServer ts(Echo());
  ASSERT_TRUE(ts.error.ok());
  // The client sends "he" as an unfinished text frame, then a ping, then the rest of the message.
  // The pong must come before the echo, since the ping is answered while the message is still
  // being put together, and the echo must hold both fragments joined.
  EXPECT_EQ(Run(ts, "echo"),
            "accept ok\nprotocol v2.echo\ntext echo:hello\npong are you there\ntext echo:hello \u00e9\n"
            "binary same\nclose 1000\n");
  EXPECT_EQ(Run(ts, "server-close"), "accept ok\nprotocol v2.echo\nclose 1001 bye\n");
}

TEST_F(WebSocketTest, HandshakesThatAreRefused) {
  TestServer ts(EchoSocket);
  ASSERT_TRUE(ts.error.ok());
  // For a refusal the client prints the status and the Sec-WebSocket-Version field. A 403 carries
  // no such field, which leaves the space before the newline; the 426 names version 13.
  struct Case {
    const char* scenario;
    const char* want;
  } cases[] = {
      {"cross-site", "status 403 \n"},
      {"no-origin", "status 403 \n"},
      {"old-version", "status 426 13\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(ts, c.scenario), c.want) << c.scenario;
}

TEST_P(WebSocketBothTest, FramesThatBreakTheProtocolOrALimitClose) {
  TestServer ts(Echo());
  ASSERT_TRUE(ts.error.ok());
  // "too-big" sends a head announcing 200000 bytes and no payload, so the close must come from the
  // length alone: waiting for the payload would hang. "long-ping" has 126 bytes where a control
  // frame may carry 125, and "bad-close-code" sends 1005, a code that must not appear on the wire.
  struct Case {
    const char* scenario;
    const char* code;
  } cases[] = {
      {"unmasked", "1002"},      {"reserved-bits", "1002"},  {"long-ping", "1002"},
      {"bad-close-code", "1002"}, {"too-big", "1009"},          {"message-too-big", "1009"},
      {"bad-utf8", "1007"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(ts, c.scenario), std::string("accept ok\nprotocol v2.echo\nclose ") + c.code + "\n") << c.scenario;
  }
}

// The generator turns the bool into a readable test name, so a failure shows which of the two
// handlers broke.
INSTANTIATE_TEST_SUITE_P(ThreadOrLoop, WebSocketBothTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Loop" : "Thread"; });

// A peer of `ts` with a 4 KB receive buffer that asked for a WebSocket and
// sent one text message "go"; -1 on failure.
int SlowPeer(const TestServer& ts) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 4096;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(ts.addr.substr(ts.addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // There is no Origin field, so handlers serving this peer must set allow_missing_origin. The
  // frame goes out in the same send as the request, so the server may hold its bytes before the
  // upgrade is done. Its length of 8 (2 head, 4 mask, 2 payload) is given because the zero mask
  // bytes would otherwise end the string early.
  std::string hello =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // One masked text frame "go" (mask 0).
  hello += std::string("\x81\x82\0\0\0\0go", 8);
  // The receive buffer has to be set before connect, because TCP settles its window scaling during
  // the handshake.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::send(fd, hello.data(), hello.size(), 0) != static_cast<ssize_t>(hello.size())) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and closes it.
  return fd;
}

// A peer that reads nothing: what the loop queues for it is bounded, and once
// the socket took nothing for the write time-out the connection ends.
TEST(LoopWebSocketTest, APeerThatReadsNothingIsLetGoAtTheWriteTimeOut) {
  std::promise<base::Status> ended;
  // A second set_value on a promise throws, so the end is recorded through a once_flag.
  auto ended_once = std::make_shared<std::once_flag>();
  auto most_unsent = std::make_shared<std::atomic<size_t>>(0);
  Handler flood = [&ended, ended_once, most_unsent](ServerRequest& r, ResponseWriter& w) {
    WebSocketOptions wo;
    wo.allow_missing_origin = true;
    auto ws = UpgradeWebSocket(r, w, wo);
    if (!ws.ok()) return;
    auto self = std::make_shared<std::weak_ptr<LoopWebSocket>>();
    // Runs on the loop, where no flush can come between two writes. Each write adds 16384 bytes
    // and a 4-byte head, so from an empty queue the fourth brings it to 65552, over the 65536 of
    // `max_unsent`, and returns false. That also marks the queue full, which is what makes on_room
    // call this again once it drained.
    auto fill = [self, most_unsent] {
      auto s = self->lock();
      // A writer stops at the first false; a second fill finds the queue full.
      while (s && s->unsent() <= (64 << 10) && s->Write(true, std::string(16 << 10, 'x'))) {
      }
      // Only the loop stores here, so a load followed by a store loses no update; the atomic is
      // for the test's thread, which reads the value at the end.
      if (s) most_unsent->store(std::max(most_unsent->load(), s->unsent()));
    };
    LoopWebSocket::Options o;
    o.max_unsent = 64 << 10;
    o.write_timeout = std::chrono::milliseconds(300);
    o.on_message = [fill](WebSocketMessage) { fill(); };
    // Refilling after each drain is what finally fills the kernel's buffers; from then on the
    // socket takes nothing and the write time-out runs.
    o.on_room = fill;
    o.on_end = [&ended, ended_once](base::Status st) {
      std::call_once(*ended_once, [&] { ended.set_value(st); });
    };
    auto s = LoopWebSocket::Start(*ws, std::move(o));
    ASSERT_NE(s, nullptr);
    *self = s;
    // The peer's message may have been read before `self` was set, its
    // fill finding no socket: fill once more on the loop.
    s->Post(fill);
  };
  TestServer ts(flood);
  ASSERT_TRUE(ts.error.ok());
  int fd = SlowPeer(ts);
  ASSERT_GE(fd, 0);
  auto got = ended.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the connection never ended";
  base::Status st = got.get();
  // The code tells the write time-out apart from an end caused by the peer closing or a failed
  // write.
  EXPECT_EQ(st.code(), base::Code::kDeadlineExceeded) << st.ToString();
  // A write starts with at most 65536 bytes unsent and adds 16388, so the queue can reach 81924 at
  // most, just under the 81936 allowed here.
  EXPECT_LE(most_unsent->load(), size_t{(64 << 10) + (16 << 10) + 16}) << "the queue grew past its bound";
  ::close(fd);
}

// What a session holds: the connection, then the watch (which goes first).
struct IdleSession {
  std::shared_ptr<LoopWebSocket> ws;
  // Set before the server starts and not changed afterwards, so the check on the loop may read it
  // without a lock.
  bool running = true;
  std::promise<void> checked;
  // The check may run more than once, but its promise can be set only once.
  std::once_flag checked_once;
  std::promise<base::Status> ended;
  std::atomic<bool> has_ended{false};
  LoopIdleWatch idle;
};

// A peer that sends one message and then nothing: a running session is
// aborted with the idle error, one its owner ended is left to the owner.
TEST(LoopIdleWatchTest, ASilentPeerIsAbortedUnlessTheSessionEnded) {
  const struct {
    const char* name;
    bool running;
  } cases[] = {{"running", true}, {"ended", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<IdleSession>();
    session->running = c.running;
    std::promise<void> started;
    Handler h = [&started, session](ServerRequest& r, ResponseWriter& w) {
      WebSocketOptions wo;
      wo.allow_missing_origin = true;
      auto ws = UpgradeWebSocket(r, w, wo);
      if (!ws.ok()) return;
      // Must be fetched before Start, which moves the connection out of `*ws` and leaves it null.
      // The pointer stays valid after that because the LoopWebSocket then owns the connection.
      ReadyConn* ready = AsReady((*ws)->conn());
      ASSERT_NE(ready, nullptr);
      LoopWebSocket::Options o;
      // A raw pointer, since the session owns the socket and the socket owns this callback: a
      // shared one would be a cycle. The session must therefore outlive the end of the connection.
      o.on_end = [s = session.get()](const base::Status& why) {
        s->has_ended = true;
        s->ended.set_value(why);
      };
      session->ws = LoopWebSocket::Start(*ws, std::move(o));
      ASSERT_NE(session->ws, nullptr);
      std::weak_ptr<IdleSession> owner = session;
      // The callback names the socket to abort. Returning null, as for a session its owner ended,
      // leaves the connection alone.
      session->idle.Start(ready, std::chrono::milliseconds(20), owner, [s = session.get()] {
        std::call_once(s->checked_once, [s] { s->checked.set_value(); });
        return s->running ? s->ws : nullptr;
      });
      started.set_value();
    };
    TestServer ts(h);
    ASSERT_TRUE(ts.error.ok());
    int fd = SlowPeer(ts);
    ASSERT_GE(fd, 0);
    started.get_future().wait();
    auto checked = session->checked.get_future();
    ASSERT_EQ(checked.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no check ran";
    auto ended = session->ended.get_future();
    if (c.running) {
      ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "never aborted";
      base::Status st = ended.get();
      EXPECT_EQ(st.code(), base::Code::kDeadlineExceeded) << st.ToString();
      EXPECT_EQ(st.message(), "the connection was idle for 20 ms");
    } else {
      // The check ran on the loop: what runs there after it sees its outcome.
      std::promise<bool> after;
      session->ws->Post([&after, s = session.get()] { after.set_value(s->has_ended.load()); });
      EXPECT_FALSE(after.get_future().get()) << "aborted a session that had ended";
      // Abort belongs to the loop's thread, so it is posted; the closure's own shared pointer
      // keeps the socket alive until it ran.
      session->ws->Post([ws = session->ws] { ws->Abort(base::Cancelled("done")); });
      // on_end writes to the session through a raw pointer, so this case waits for it before
      // dropping the session.
      ended.wait();
    }
    ::close(fd);
  }
}

// Messages to a peer that reads slowly: what the queue holds stays within
// its owner's share of the budget (messages that can wait wait, not
// queued; others are queued and hold the writer back), each wait ends once
// the queue went, and the peer gets every message whole and in order; the
// end gives the share back.
TEST(LoopWebSocketTest, AQueueStaysWithinItsOwnersShare) {
  // More than the kernel's buffers of a loopback connection take.
  constexpr size_t kShare = 64 << 10, kMessage = 16 << 10, kMessages = 1024;
  for (bool can_wait : {true, false}) {
  SCOPED_TRACE(can_wait ? "WriteIfFits" : "Write");
  auto budget = AnswerBudget::New({.per_owner = kShare});
  auto most_held = std::make_shared<std::atomic<size_t>>(0);
  auto waits = std::make_shared<std::atomic<int>>(0);
  // The letter follows the index (0 is 'a', 25 is 'z', 26 is 'a' again), so a lost, repeated or
  // swapped neighbour shows up as a payload that differs.
  auto message = [](size_t i) { return std::string(kMessage, static_cast<char>('a' + i % 26)); };
  std::promise<void> ended;
  Handler flood = [&](ServerRequest& r, ResponseWriter& w) {
    WebSocketOptions wo;
    wo.allow_missing_origin = true;
    auto ws = UpgradeWebSocket(r, w, wo);
    if (!ws.ok()) return;
    auto self = std::make_shared<std::weak_ptr<LoopWebSocket>>();
    // Shared by all calls of `fill`, so one called from on_room resumes at the message where the
    // last one stopped.
    auto next = std::make_shared<size_t>(0);
    auto fill = [self, next, budget, most_held, waits, message, can_wait] {
      auto s = self->lock();
      for (; s && *next < kMessages; ++*next) {
        auto fit = can_wait ? s->WriteIfFits(true, message(*next))
                            : (s->Write(true, message(*next)) ? DetachedStream::Fit::kQueued : DetachedStream::Fit::kFull);
        most_held->store(std::max(most_held->load(), budget->held()));
        if (fit != DetachedStream::Fit::kQueued) ++*waits;
        // Nothing was queued, so `next` stays and the same message is tried again when on_room
        // comes. With kFull the message is in the queue, and not advancing would send it twice.
        if (fit == DetachedStream::Fit::kWaits) return;
        if (fit == DetachedStream::Fit::kFull) {
          ++*next;  // queued all the same
          return;
        }
      }
      // Reached once every message is queued, also when the last one returned kFull: the next
      // on_room then finds nothing left to write and comes straight here. The close frame goes
      // behind the queued messages, and on_room is not called after it.
      if (s) s->Close(kCloseNormal);
    };
    LoopWebSocket::Options o;
    o.max_unsent = 16 << 20;  // only the share holds it back
    o.on_room = fill;
    o.on_end = [&ended](base::Status) { ended.set_value(); };
    auto s = LoopWebSocket::Start(*ws, std::move(o), AnswerBudget::Charge(budget, AnswerOwner{"slow"}));
    ASSERT_NE(s, nullptr);
    *self = s;
    s->Post(fill);  // on the loop, which sees `self` set
  };
  TestServer ts(flood);
  ASSERT_TRUE(ts.error.ok());
  int fd = SlowPeer(ts);
  ASSERT_GE(fd, 0);
  std::string in;
  // Reads until `in` holds at least `n` bytes, false when the peer closed or failed first. It may
  // read beyond `n`; the surplus stays in `in` for the next frame.
  auto need = [&](size_t n) {
    while (in.size() < n) {
      char buf[4096];
      ssize_t k = ::recv(fd, buf, sizeof(buf), 0);
      if (k <= 0) return false;
      in.append(buf, static_cast<size_t>(k));
    }
    return true;
  };
  ASSERT_TRUE(need(4));
  size_t head_end = in.find("\r\n\r\n");
  while (head_end == std::string::npos && need(in.size() + 1)) head_end = in.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Only the head is removed: what follows it in the buffer is already the start of the first
  // frame.
  in.erase(0, head_end + 4);
  size_t got = 0;
  for (;;) {
    ASSERT_TRUE(need(2)) << "the connection ended after " << got << " messages";
    const int op = in[0] & 0x0F;
    // Server frames carry no mask, so the payload starts right after the length. 16384 does not
    // fit in 7 bits: the field reads 126 and the next two bytes, 0x40 0x00, hold the length with
    // the high byte first.
    size_t n = static_cast<unsigned char>(in[1]) & 0x7F, at = 2;
    if (n == 126) {
      ASSERT_TRUE(need(4));
      n = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
      at = 4;
    }
    ASSERT_TRUE(need(at + n));
    std::string payload = in.substr(at, n);
    in.erase(0, at + n);
    if (op == 0x8) break;
    ASSERT_EQ(op, 0x2);
    ASSERT_LT(got, kMessages);
    // Compared inside ASSERT_TRUE so that a mismatch does not print two 16 KB strings.
    ASSERT_TRUE(payload == message(got)) << "message " << got << " differs";
    ++got;
  }
  EXPECT_EQ(got, kMessages);
  // Without a single wait the bound on the share below would prove nothing.
  EXPECT_GT(waits->load(), 0) << "the peer's slowness never held a message back";
  // A message queued whatever the room passes the share by its queue's
  // growth at most.
  EXPECT_LE(most_held->load(), can_wait ? kShare : 2 * kShare + kMessage) << "the queue held past its owner's share";
  // The queue's bytes are given back before on_end is called, so once this future is ready the
  // budget must read zero.
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(budget->held(), 0u) << "the end kept its share";
  ::close(fd);
  }
}

TEST(WebSocketOriginTest, AllowListAndMissingOrigin) {
  auto handshake = [](std::string origin) {
    Request msg{bh::verb::get, "/ws", 11};
    msg.set(bh::field::host, "api.example:8443");
    msg.set(bh::field::upgrade, "websocket");
    msg.set(bh::field::connection, "Upgrade");
    msg.set(bh::field::sec_websocket_version, "13");
    msg.set(bh::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    // An empty origin stands for a request without the field, which is a different case from the
    // literal "null".
    if (!origin.empty()) msg.set(bh::field::origin, origin);
    return *MakeServerRequest(std::move(msg));
  };
  WebSocketOptions o;
  o.allowed_origins = {"https://console.example"};
  struct Case {
    std::string origin;
    bool missing_ok;
    // UpgradeWebSocket fails in every row here, so the recorded status is what separates a refused
    // handshake from one that passed its checks.
    int status;  // the recorder cannot be taken over: 0 means the checks passed
  } cases[] = {
      {"https://api.example:8443", false, 0},
      {"https://console.example", false, 0},
      {"HTTPS://Console.Example", false, 0},
      {"https://console.example.evil", false, 403},
      {"null", false, 403},
      {"", false, 403},
      {"", true, 0},
  };
  for (const auto& c : cases) {
    // `o` is shared by all rows, so the flag is set anew for each one.
    o.allow_missing_origin = c.missing_ok;
    auto r = handshake(c.origin);
    ResponseRecorder rec;
    auto ws = UpgradeWebSocket(r, rec, o);
    EXPECT_FALSE(ws.ok());
    EXPECT_EQ(rec.status, c.status) << c.origin;
    // Checked without I/O, for an answer made later: the same verdict, the
    // 101 to send or the same refusal.
    Response refusal;
    auto accept = CheckWebSocketUpgrade(r, o, &refusal);
    EXPECT_EQ(accept.ok(), c.status == 0) << c.origin;
    if (accept.ok()) {
      EXPECT_TRUE(accept->head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << accept->head;
      // The value follows from the fixed key in the request: the SHA-1 of the key joined with the
      // protocol's constant, in base64, as the Python client also computes it.
      EXPECT_NE(accept->head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(refusal.result_int(), c.status) << c.origin;
    }
  }
}

TEST(WebSocketRequestTest, NeedsBothTokens) {
  // Tokens are compared whole and without regard to case, anywhere in the list: "keep-alive,
  // Upgrade" counts, while "notupgrade" does not although it ends in the right word.
  struct Case {
    std::string connection, upgrade;
    bool want;
  } cases[] = {
      {"Upgrade", "websocket", true},   {"keep-alive, Upgrade", "WebSocket", true},
      {"upgrade, keep-alive", "websocket", true}, {"keep-alive", "websocket", false},
      {"Upgrade", "h2c", false},        {"notupgrade", "websocket", false},
  };
  for (const auto& c : cases) {
    Request msg{bh::verb::get, "/", 11};
    msg.set(bh::field::connection, c.connection);
    msg.set(bh::field::upgrade, c.upgrade);
    auto r = *MakeServerRequest(std::move(msg));
    EXPECT_EQ(IsWebSocketRequest(r), c.want) << c.connection << " / " << c.upgrade;
  }
}

}  // namespace
}  // namespace unicorv::base::http
