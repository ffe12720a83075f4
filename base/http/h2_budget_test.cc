// What HTTP/2 answers hold in the answer budget, over raw frames: the
// whole answer stays counted, what was sent of it included, until its last
// DATA frame left; a stream whose peer reads steadily but never catches up
// holds about its queue, not all it was ever sent; bytes others hold too,
// queued by reference, go in order, counted whole until they left.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/http/answer_budget.h"
#include "base/http/detach.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/http/raw_h2_testing.h"
#include "base/http/test_util.h"

namespace unicorv::base::http {
namespace {

using testing::Frame;
using testing::Get;
using testing::RawH2;
using testing::TestPki;
using testing::TestServer;
using testing::Text;

// The count goes out as four bytes, highest first, so 4096 becomes 0, 0, 16, 0. Stream 0 stands
// for the connection's own window; `n` must stay below 2^31, since the protocol reserves the top
// bit.
std::string WindowUpdate(uint32_t stream, uint32_t n) {
  return Frame(0x8, 0, stream, {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                static_cast<char>(n)});
}

ServerOptions Http2(TestPki& pki) {
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  o.http2 = true;
  return o;
}

// The client's window is what holds the answer back: it stops the server 4 KB short of the end,
// the budget is read, and then the rest is let through and the budget is read again.
TEST(H2Budget, AnAnswerSentButForItsLastBytesStaysCountedUntilTheyLeave) {
  constexpr size_t kBody = 1 << 20, kUnsent = 4 << 10;
  TestPki pki;
  auto budget = NewAnswerBudget(64 << 20, 0);
  TestServer ts(WithAnswerBudget([](ServerRequest&, ResponseWriter& w) { (void)w.Send(Text(200, std::string(kBody, 'x'))); },
                                 budget),
                Http2(pki));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawH2 c(ts.addr);
  ASSERT_TRUE(c.ok());
  // The stream's window takes all but the answer's last 4 KB.
  constexpr uint32_t kWindow = kBody - kUnsent;
  // One SETTINGS entry: a two-byte id, 4 for the initial stream window, then the value in four
  // bytes. Here kWindow is 1048576 - 4096 = 1044480, sent as 00 0F F0 00.
  const std::string initial_window = {0, 0x4, static_cast<char>(kWindow >> 24), static_cast<char>(kWindow >> 16),
                                      static_cast<char>(kWindow >> 8), static_cast<char>(kWindow)};
  // SETTINGS changes only the windows of streams. The connection's starts at 65535 bytes and needs
  // its own update, or it would stop the answer long before the stream's window does. The request
  // comes last, so its stream opens with the window set above.
  ASSERT_TRUE(c.Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + Frame(0x4, 0, 0, initial_window) +
                      WindowUpdate(0, 16 << 20) + Get(1)));
  // Counts stream 1's DATA bytes until `want` came or the connection ended, and tells whether the
  // last such frame carried END_STREAM (flag 0x1). Frames of other types or streams are read past.
  auto take = [&](size_t want) {
    size_t got = 0;
    bool ended = false;
    while (got < want) {
      auto g = c.Next();
      if (!g) break;
      if (g->type != 0x0 || g->stream != 1) continue;
      got += g->payload.size();
      ended = g->flags & 0x1;
    }
    return std::pair{got, ended};
  };
  auto [sent, ended] = take(kWindow);
  ASSERT_EQ(sent, kWindow);
  ASSERT_FALSE(ended);
  EXPECT_GE(budget->held(), kBody) << "what was sent is still held";

  // Opens the stream by exactly the 4096 bytes that wait; the connection's window still has room
  // for them.
  ASSERT_TRUE(c.Write(WindowUpdate(1, kUnsent)));
  std::tie(sent, ended) = take(kUnsent);
  EXPECT_EQ(sent, kUnsent);
  EXPECT_TRUE(ended);
  // Let go as the last frame went into the connection's batch, before it
  // could arrive.
  EXPECT_EQ(budget->held(), 0u);
}

TEST(H2Budget, AStreamWhosePeerNeverCatchesUpHoldsItsQueueNotAllItSent) {
  constexpr size_t kChunk = 32 << 10, kTotal = 16 << 20;
  TestPki pki;
  auto budget = NewAnswerBudget(256 << 20, 0);
  // Shared by the handler, the room callback and the writer thread. `room` starts true, so that
  // the first round writes without waiting for a callback.
  struct Feed {
    base::Mutex mu;
    base::CondVar cv;
    std::shared_ptr<DetachedStream> out GUARDED_BY(mu);
    bool room GUARDED_BY(mu) = true;
    bool done GUARDED_BY(mu) = false;
  };
  auto feed = std::make_shared<Feed>();
  TestServer ts(WithAnswerBudget(
                    [feed](ServerRequest&, ResponseWriter& w) {
                      if (!w.StartStream(200, {}).ok()) return;
                      auto d = DetachStream(w);
                      if (!d) return;
                      // Set before `out` is published: once the writer thread sees the stream it
                      // may fill it at once, and then depends on this callback to go on.
                      d->OnRoom([feed] {
                        base::MutexLock l(feed->mu);
                        feed->room = true;
                        feed->cv.NotifyAll();
                      });
                      base::MutexLock l(feed->mu);
                      feed->out = std::move(d);
                      feed->cv.NotifyAll();
                    },
                    budget),
                Http2(pki));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawH2 c(ts.addr);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) + Frame(0x4, 0, 0, "") + Get(1)));
  // The writer queues whenever the stream has room, so its queue never
  // empties while the peer takes a chunk at a time.
  std::thread writer([feed] {
    const std::string chunk(kChunk, 'x');
    base::MutexLock l(feed->mu);
    if (!feed->cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(feed->mu) { return feed->out != nullptr; })) {
      return;
    }
    while (!feed->done) {
      if (!feed->cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(feed->mu) { return feed->room || feed->done; })) {
        return;
      }
      if (feed->done) return;
      // Cleared before the writes, not after: room reported while they run would otherwise be
      // wiped out, and the next wait would miss it.
      feed->room = false;
      auto out = feed->out;
      // The room callback takes this same mutex, so it must be free while the stream is written
      // to.
      l.Unlock();
      bool more = true;
      while (more) more = out->Write(chunk);
      l.Lock();
    }
  });
  size_t got = 0, unacked = 0, most = 0;
  while (got < kTotal) {
    auto g = c.Next();
    ASSERT_TRUE(g) << "the connection ended after " << got;
    if (g->type != 0x0 || g->stream != 1) continue;
    got += g->payload.size();
    unacked += g->payload.size();
    most = std::max(most, budget->held());
    // Credit goes back a chunk at a time, for example 32768 bytes after two frames of 16384. DATA
    // uses up both windows, so both are refilled; with the stream's alone, the connection's first
    // 65535 bytes would be the last.
    if (unacked >= kChunk) {
      ASSERT_TRUE(c.Write(WindowUpdate(1, unacked) + WindowUpdate(0, unacked)));
      unacked = 0;
    }
  }
  // 2 MB is an eighth of what went out, so a budget that kept counting sent bytes would go well
  // past it.
  EXPECT_LT(most, size_t{2} << 20) << "counted at most while " << got << " bytes went";
  std::shared_ptr<DetachedStream> out;
  {
    // The notify matters as much as the flag: the writer may be asleep waiting for room. It is
    // joined before Finish, so no write can follow the end of the stream.
    base::MutexLock l(feed->mu);
    feed->done = true;
    feed->cv.NotifyAll();
    out = feed->out;
  }
  writer.join();
  out->Finish();
}

TEST(H2Budget, SharedPartsGoInOrderAmongOwnedBytesCountedUntilEachLeft) {
  TestPki pki;
  auto budget = NewAnswerBudget(64 << 20, 0);
  struct Feed {
    base::Mutex mu;
    base::CondVar cv;
    std::shared_ptr<DetachedStream> out GUARDED_BY(mu);
  };
  auto feed = std::make_shared<Feed>();
  TestServer ts(WithAnswerBudget(
                    [feed](ServerRequest&, ResponseWriter& w) {
                      if (!w.StartStream(200, {}).ok()) return;
                      auto d = DetachStream(w);
                      if (!d) return;
                      base::MutexLock l(feed->mu);
                      feed->out = std::move(d);
                      feed->cv.NotifyAll();
                    },
                    budget),
                Http2(pki));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawH2 c(ts.addr);
  ASSERT_TRUE(c.ok());
  // The stream's window starts shut: everything waits in its queue.
  ASSERT_TRUE(c.Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24) +
                      Frame(0x4, 0, 0, std::string("\0\x4\0\0\0\0", 6)) + WindowUpdate(0, 16 << 20) + Get(1)));
  std::shared_ptr<DetachedStream> out;
  {
    base::MutexLock l(feed->mu);
    // The handler runs on the server's side and returns once it has published the stream; all
    // writes below come from the test's own thread.
    ASSERT_TRUE(feed->cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(feed->mu) { return feed->out != nullptr; }));
    out = feed->out;
  }
  // Each part starts with one owner, the test's pointer, so a use count of 2 further down means
  // that the queue holds it too.
  auto part = [](char c, size_t n) { return std::make_shared<const std::string>(n, c); };
  const std::shared_ptr<const std::string> p1 = part('b', 3000), p2 = part('c', 5000), p3 = part('e', 7000);
  ASSERT_TRUE(out->Write(std::string(100, 'a')));
  {
    // The array copies both pointers, which raises their counts. The inner scope drops those
    // copies before any count is checked.
    const std::shared_ptr<const std::string> first[] = {p1, p2};
    ASSERT_EQ(out->WriteSharedIfFits(first), DetachedStream::Fit::kQueued);
  }
  ASSERT_TRUE(out->Write(std::string(200, 'd')));  // behind the parts
  // The span points at `p3` itself, so the call adds no array copy to its count.
  ASSERT_EQ(out->WriteSharedIfRoom({&p3, 1}), DetachedStream::Fit::kQueued);
  // Over the stream's limit, the look for room finds none: nothing queued.
  EXPECT_FALSE(out->Write(std::string(256 << 10, 'f')));
  const std::shared_ptr<const std::string> p4 = part('g', 10);
  EXPECT_EQ(out->WriteSharedIfRoom({&p4, 1}), DetachedStream::Fit::kWaits);
  EXPECT_EQ(p4.use_count(), 1) << "not queued";
  // In all 100 + 3000 + 5000 + 200 + 7000 + 262144 = 277444 bytes. The 'f' bytes belong here
  // although their Write returned false: that told the writer to pause, not that the data was
  // dropped. The 'g' part must not show up.
  const std::string want =
      std::string(100, 'a') + *p1 + *p2 + std::string(200, 'd') + *p3 + std::string(256 << 10, 'f');
  EXPECT_GE(budget->held(), p1->size() + p2->size() + p3->size());
  EXPECT_EQ(p1.use_count(), 2) << "queued by reference";

  std::string got;
  bool ended = false;
  // Widens the stream's window by `n` and reads until that much more has arrived, so the server
  // can send just up to a chosen byte. It returns nothing because ASSERT needs a void function.
  auto take = [&](size_t n) {
    ASSERT_TRUE(c.Write(WindowUpdate(1, static_cast<uint32_t>(n))));
    const size_t until = got.size() + n;
    while (got.size() < until && !ended) {
      auto g = c.Next();
      ASSERT_TRUE(g) << "the connection ended after " << got.size();
      if (g->type != 0x0 || g->stream != 1) continue;
      got += g->payload;
      ended = g->flags & 0x1;
    }
  };
  // Into the middle of the first part: it stays held, whole.
  take(100 + 1000);
  EXPECT_EQ(p1.use_count(), 2);
  // Past it and into the second.
  take(4000);
  // 5100 bytes are out by now. The first part ended at 3100, so 2000 of the second part's 5000
  // have gone and it is still held.
  EXPECT_EQ(p1.use_count(), 1) << "let go once its last byte went";
  EXPECT_EQ(p2.use_count(), 2);
  EXPECT_GE(budget->held(), p2->size() + p3->size());
  take(want.size() - got.size());
  EXPECT_EQ(got, want);
  EXPECT_EQ(p2.use_count(), 1);
  EXPECT_EQ(p3.use_count(), 1);
  EXPECT_LE(budget->held(), sizeof(std::string)) << "a waiting stream keeps no room";
  out->Finish();
  ASSERT_TRUE(c.Write(WindowUpdate(1, 1)));  // for the last, empty frame
  // The end may come on a DATA or a HEADERS frame, so both types are looked at for END_STREAM.
  while (!ended) {
    auto g = c.Next();
    ASSERT_TRUE(g);
    if (g->stream == 1 && (g->type == 0x0 || g->type == 0x1)) ended = g->flags & 0x1;
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace unicorv::base::http
