#include "pkg/corvlet/corvruntime/log_stream.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/http/detach_testing.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/testing/process_threads.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {

using base::http::testing::FakeStream;

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "2026-01-01T00:00:01Z stdout line " + std::to_string(i) + "\n";
  return s;
}
std::string Texts(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

std::unique_ptr<LogCursor> Open(const std::string& path, bool follow) {
  v1::PodLogOptions o;
  o.Follow = follow;
  auto c = LogCursor::Open(path, o);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return std::move(*c);
}

// A client that reads nothing holds a bounded buffer and no thread: the copy
// stops once the stream is over its limit and goes on as room comes, to the
// whole file and the end of the answer.
TEST(StreamLogs, WaitsForRoomWithoutAThread) {
  base::testing::TempDir dir;
  const std::string path = dir.path() + "/c.log";
  std::ofstream(path) << Lines(0, 20000);
  const int before = base::testing::ProcessThreads();
  std::vector<std::shared_ptr<FakeStream>> idle;
  for (int i = 0; i < 300; ++i) {
    auto out = std::make_shared<FakeStream>();
    out->set_limit(16 << 10);
    StreamLogs(Open(path, false), out, [] { return base::Result<bool>(true); }, nullptr);
    idle.push_back(out);
  }
  for (auto& out : idle) {
    std::string got = out->WaitBody(16 << 10);
    EXPECT_LT(got.size(), (16u << 10) + 64) << "the copy went on past the stream's limit";
    EXPECT_FALSE(out->finished());
  }
  // The shared pools and loops only (the delivery pool has at most 64).
  EXPECT_LE(base::testing::ProcessThreads(), before + 120) << "the streams took threads of their own";
  // One reader takes what comes until the end.
  auto& out = idle.front();
  const std::string want = Texts(0, 20000);
  while (!out->finished()) {
    size_t had = out->body().size();
    out->GiveRoom();
    if (had == want.size()) break;
    out->WaitBody(std::min(want.size(), had + 1));
  }
  ASSERT_TRUE(out->WaitFinished());
  EXPECT_EQ(out->body(), want);
  for (auto& o : idle) o->Finish();  // the other clients go
}

// A follow copies what the container writes, ends when the container
// stops (with what it wrote last), and stops at once when the client goes,
// giving back what it held.
TEST(StreamLogs, FollowsUntilTheContainerStopsOrTheClientGoes) {
  base::testing::TempDir dir;
  const std::string path = dir.path() + "/c.log";
  std::ofstream(path) << Lines(0, 3);
  std::atomic<bool> running = true;
  LogStreamOptions o{.poll = std::chrono::milliseconds(10), .running_check = std::chrono::milliseconds(0)};
  auto out = std::make_shared<FakeStream>();
  auto hold = std::make_shared<int>(0);
  std::weak_ptr<int> held = hold;
  StreamLogs(Open(path, true), out, [&] { return base::Result<bool>(running.load()); }, std::move(hold), o);
  // Ends run in the order they were asked for: this one after the copy's.
  base::Notification ended;
  out->OnEnd([&] { ended.Notify(); });
  EXPECT_EQ(out->WaitBody(Texts(0, 3).size()), Texts(0, 3));
  std::ofstream(path, std::ios::app) << Lines(3, 5);
  EXPECT_EQ(out->WaitBody(Texts(0, 5).size()), Texts(0, 5));
  EXPECT_FALSE(out->finished());
  std::ofstream(path, std::ios::app) << Lines(5, 6);
  running = false;
  ended.Wait();
  EXPECT_EQ(out->body(), Texts(0, 6));
  EXPECT_TRUE(held.expired());

  // The client gone: the follow ends with it.
  auto gone = std::make_shared<FakeStream>();
  auto hold2 = std::make_shared<int>(0);
  std::weak_ptr<int> held2 = hold2;
  StreamLogs(Open(path, true), gone, [] { return base::Result<bool>(true); }, std::move(hold2), o);
  gone->WaitBody(1);
  gone->Finish();
  EXPECT_TRUE(held2.expired());
}

// A runtime that keeps every ask whether a followed container runs waiting
// holds at most the asks' own pool's threads, never one of the waiting
// pool the process's watches and lists share: twelve follows, each of a
// user of its own, ask, at most as many at a time as the pool has threads,
// the rest queued; once the runtime answers, each follow ends with what it
// copied.
TEST(StreamLogs, RunningChecksTheRuntimeKeepsWaitingQueueWithinTheirPool) {
  base::testing::TempDir dir;
  const std::string path = dir.path() + "/c.log";
  std::ofstream(path) << Lines(0, 1);
  struct Asks {
    base::Mutex mu;
    base::CondVar cv;
    int in GUARDED_BY(mu) = 0, most GUARDED_BY(mu) = 0, entered GUARDED_BY(mu) = 0;
    bool go GUARDED_BY(mu) = false;
    std::set<std::string> threads GUARDED_BY(mu);  // the names of those that asked
  };
  auto asks = std::make_shared<Asks>();
  auto running = [asks]() -> base::Result<bool> {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    base::MutexLock l(asks->mu);
    asks->threads.insert(name);
    ++asks->entered;
    asks->most = std::max(asks->most, ++asks->in);
    asks->cv.NotifyAll();
    asks->cv.Wait(l, [&]() REQUIRES(asks->mu) { return asks->go; });
    --asks->in;
    return false;  // it stopped
  };
  constexpr int kFollows = 12;
  LogStreamOptions o{.poll = std::chrono::milliseconds(10), .running_check = std::chrono::milliseconds(0)};
  std::vector<std::shared_ptr<FakeStream>> outs;
  for (int i = 0; i < kFollows; ++i) {
    outs.push_back(std::make_shared<FakeStream>());
    o.owner = {"user-" + std::to_string(i)};
    StreamLogs(Open(path, true), outs.back(), running, nullptr, o);
  }
  for (auto& out : outs) EXPECT_EQ(out->WaitBody(Texts(0, 1).size()), Texts(0, 1));
  {
    base::MutexLock l(asks->mu);
    EXPECT_TRUE(asks->cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(asks->mu) { return asks->entered >= 4; }))
        << "the asks did not come";
    asks->go = true;
    asks->cv.NotifyAll();
  }
  for (auto& out : outs) {
    ASSERT_TRUE(out->WaitFinished()) << "a follow did not end once its container stopped";
    EXPECT_EQ(out->body(), Texts(0, 1));
  }
  base::MutexLock l(asks->mu);
  EXPECT_EQ(asks->entered, kFollows);
  EXPECT_LE(asks->most, static_cast<int>(kRunningCheckTurns))
      << "the runtime kept more asks waiting at once than their pool has threads";
  EXPECT_FALSE(asks->threads.contains("waiting")) << "an ask held a thread of the waiting pool";
}

// The threads of this process named `name`.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(e.path() / "comm"), comm);
    n += comm == name;
  }
  return n;
}

// The asks' turns are shared out by whom a follow is for. Four users whose
// asks the runtime keeps waiting, three follows each, hold a turn each; the
// asks of their other follows wait holding no thread (the pool starts none
// past its turns), and a fifth user's ask and an administrator's still run.
// A follow that ends while its ask waits leaves the queue at once: nothing
// keeps it (nor its runtime's handle) until a turn comes.
TEST(StreamLogs, RunningChecksAreSharedOutByWhomTheFollowIsFor) {
  base::testing::TempDir dir;
  const std::string path = dir.path() + "/c.log";
  std::ofstream(path) << Lines(0, 1);
  struct Asks {
    base::Mutex mu;
    base::CondVar cv;
    std::map<std::string, int> in GUARDED_BY(mu), most GUARDED_BY(mu), entered GUARDED_BY(mu);
    bool go GUARDED_BY(mu) = false;
  };
  auto asks = std::make_shared<Asks>();
  // A held user's asks wait for `go`; the others' answer at once.
  auto running_of = [asks](const std::string& user, bool held, std::shared_ptr<int> token) {
    return [asks, user, held, token]() -> base::Result<bool> {
      base::MutexLock l(asks->mu);
      ++asks->entered[user];
      asks->most[user] = std::max(asks->most[user], ++asks->in[user]);
      asks->cv.NotifyAll();
      if (held) asks->cv.Wait(l, [&]() REQUIRES(asks->mu) { return asks->go; });
      --asks->in[user];
      return !held;
    };
  };
  auto entered = [&](const std::string& user, int n) {
    base::MutexLock l(asks->mu);
    return asks->cv.WaitFor(l, std::chrono::seconds(30),
                            [&]() REQUIRES(asks->mu) { return asks->entered[user] >= n; });
  };
  LogStreamOptions o{.poll = std::chrono::milliseconds(10), .running_check = std::chrono::milliseconds(0)};
  constexpr int kHeldUsers = 4, kFollowsEach = 3;
  std::vector<std::shared_ptr<FakeStream>> held_outs;
  std::vector<std::weak_ptr<int>> held_tokens;
  for (int u = 0; u < kHeldUsers; ++u) {
    const std::string user = "user-" + std::to_string(u);
    o.owner = {user};
    for (int f = 0; f < kFollowsEach; ++f) {
      auto token = std::make_shared<int>(0);
      held_tokens.push_back(token);
      held_outs.push_back(std::make_shared<FakeStream>());
      StreamLogs(Open(path, true), held_outs.back(), running_of(user, true, token), nullptr, o);
      // The first follow's ask holds the user's turn; the others' wait.
      if (f == 0) ASSERT_TRUE(entered(user, 1)) << user << "'s first ask never ran";
    }
  }
  const struct {
    base::ShareOwner owner;
  } others[] = {{{"a-fifth-user"}}, {{"system:admin", true}}};
  std::vector<std::shared_ptr<FakeStream>> other_outs;
  for (const auto& c : others) {
    o.owner = c.owner;
    other_outs.push_back(std::make_shared<FakeStream>());
    StreamLogs(Open(path, true), other_outs.back(), running_of(c.owner.name, false, nullptr), nullptr, o);
    EXPECT_TRUE(entered(c.owner.name, 2)) << c.owner.name << "'s asks waited behind the held users' follows";
  }
  // A thread of the pool that idled out may still be leaving as another starts.
  auto within_turns = [] { return ThreadsNamed("log-check") <= static_cast<int>(kRunningCheckTurns); };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !within_turns() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(within_turns()) << "the pool started threads past its turns: " << ThreadsNamed("log-check");

  // One held user's follows that wait for their turn end now.
  // A copy's turn may be under way as the follow ends; nothing else keeps it.
  held_outs[1]->Finish();
  held_outs[2]->Finish();
  auto gone = [&] { return held_tokens[1].expired() && held_tokens[2].expired(); };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !gone() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(gone()) << "an ended follow was kept while its ask waited for a turn";

  {
    base::MutexLock l(asks->mu);
    asks->go = true;
    asks->cv.NotifyAll();
  }
  for (size_t i = 0; i < held_outs.size(); ++i) {
    if (i == 1 || i == 2) continue;
    ASSERT_TRUE(held_outs[i]->WaitFinished()) << "a follow did not end once its container stopped";
  }
  for (auto& out : other_outs) out->Finish();
  base::MutexLock l(asks->mu);
  for (int u = 0; u < kHeldUsers; ++u) {
    const std::string user = "user-" + std::to_string(u);
    EXPECT_EQ(asks->most[user], 1) << user << " held more than its turn";
  }
  EXPECT_EQ(asks->entered["user-0"], 1) << "an ended follow's ask still ran";
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::corvruntime
