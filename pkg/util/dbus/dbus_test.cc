// The bus layer against a private bus daemon: cached connections, method
// calls with their replies and errors, signals delivered to every queue.
#include "pkg/util/dbus/dbus.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "pkg/util/dbus/testing/bus.h"

namespace unicorv::pkg::util::dbus {
namespace {

using std::chrono::seconds;

// The next signal named `name`, waiting at most 30 s.
std::optional<Signal> Next(SignalQueue& q, const std::string& name) {
  // Declared before the timer so that it outlives it: on return the timer thread is stopped and
  // joined first, and it may still use this source until then.
  std::stop_source expired;
  std::jthread timer([&](std::stop_token t) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    // The predicate is constantly false, so the wait lasts until 30 s have passed or the thread is
    // stopped by its destructor. It yields false both ways; after an early return the stop request
    // finds no Pop waiting.
    if (!cv.wait_for(l, t, seconds(30), [] { return false; })) expired.request_stop();
  });
  // Signals of other names and empty entries are taken off the queue and dropped, so a later call
  // cannot find them.
  while (auto got = q.Pop(expired.get_token())) {
    if (*got && (*got)->name == name) return **got;
  }
  ADD_FAILURE() << "no signal " << name << " within 30 s";
  return std::nullopt;
}

// Members are destroyed in reverse order, so the peer leaves while its daemon still runs. A failed
// ASSERT in SetUp keeps the test body from running.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing::PrivateBus::Start();
    ASSERT_TRUE(b.ok()) << b.status().message();
    bus = std::move(*b);
    auto p = testing::Peer::Connect(bus->address());
    ASSERT_TRUE(p.ok()) << p.status().message();
    peer = std::move(*p);
  }
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<testing::Peer> peer;
};

TEST_F(BusTest, CallsRepliesAndErrors) {
  auto d = New({.system = bus->address()});
  auto c1 = d->SystemBus();
  ASSERT_TRUE(c1.ok()) << c1.status().message();
  auto c2 = d->SystemBus();
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(c1->get(), c2->get()) << "the connection is cached";

  ASSERT_TRUE(peer->Own("org.example.Zone").ok());
  std::vector<Value> out;
  auto st = (*c1)->RemoteObject("org.example.Zone", "/org/example/Zone")->CallMethod("org.example.Zone.get", 0, {std::string("a")})->Store(&out);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<std::string>(out[0]), "public");
  // The peer records a call before it sends the reply, so the entry is there once Store has
  // returned.
  EXPECT_EQ(peer->Calls(), std::vector<std::string>{"org.example.Zone.get"});

  // The bus daemon's own object answers; a name no one owns is an error.
  out.clear();
  st = (*c1)->BusObject()->CallMethod("org.freedesktop.DBus.NameHasOwner", 0, {std::string("org.example.Zone")})->Store(&out);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<bool>(out[0]), true);
  EXPECT_FALSE((*c1)->RemoteObject("org.example.Nobody", "/x")->CallMethod("org.example.Nobody.get", 0, {})->Store(nullptr).ok());
  // Without a "." there is no interface to split from the member name, so this has to come back as
  // an error.
  EXPECT_FALSE((*c1)->BusObject()->CallMethod("nodot", 0, {})->Store(nullptr).ok());
}

TEST_F(BusTest, EverySignalReachesEveryQueueUntilRemoved) {
  auto d = New({.system = bus->address()});
  auto c = d->SystemBus();
  ASSERT_TRUE(c.ok()) << c.status().message();
  // The daemon routes a broadcast signal to connections with a matching rule. Flags 0 waits for
  // the reply, so the rule is in place before the peer emits.
  ASSERT_TRUE((*c)->BusObject()->CallMethod("org.freedesktop.DBus.AddMatch", 0,
                                            {std::string("type='signal',interface='org.example.Fw'")})->Store(nullptr).ok());
  auto a = std::make_shared<SignalQueue>(10), b = std::make_shared<SignalQueue>(10);
  (*c)->AddSignalQueue(a);
  (*c)->AddSignalQueue(b);
  ASSERT_TRUE(peer->Emit("/org/example/Fw", "org.example.Fw", "Reloaded", {"x", "y"}).ok());
  for (auto* q : {a.get(), b.get()}) {
    auto s = Next(*q, "org.example.Fw.Reloaded");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->path, "/org/example/Fw");
    EXPECT_FALSE(s->sender.empty());
    ASSERT_EQ(s->body.size(), 2u);
    EXPECT_EQ(std::get<std::string>(s->body[1]), "y");
  }
  // A removed queue gets nothing more, even when it is full: delivery to
  // the others goes on.
  for (int i = 0; i < 10; ++i) b->Push(std::nullopt);
  (*c)->RemoveSignalQueue(b);
  ASSERT_TRUE(peer->Emit("/org/example/Fw", "org.example.Fw", "Again").ok());
  EXPECT_TRUE(Next(*a, "org.example.Fw.Again"));
  // These are still the ten empty entries pushed above.
  EXPECT_EQ(b->Size(), 10u);
}

// Both addresses name a socket that was never created in a fresh directory. The second SystemBus
// call shows that the first failure left nothing in the cache that would pass for a connection.
TEST(Bus, AnUnreachableBusIsAnErrorEachTime) {
  base::testing::TempDir tmp;
  auto d = New({.system = "unix:path=" + tmp.File("none"), .session = "unix:path=" + tmp.File("none")});
  EXPECT_FALSE(d->SystemBus().ok());
  EXPECT_FALSE(d->SystemBus().ok());
  EXPECT_FALSE(d->SessionBus().ok());
}

}  // namespace
}  // namespace unicorv::pkg::util::dbus
