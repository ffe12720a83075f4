// Random operation sequences over a small key space, checked against the
// tree's own invariants: each success raises the index by one and reaches a
// recursive stream watcher exactly once, failures change nothing, the
// expiry heap covers every key with a TTL, and snapshots read back exactly.
#include <gtest/gtest.h>

#include <random>

#include "hoard/store/store.h"
#include "base/clock/clock.h"

namespace unicorv::hoard::store {
namespace {

using namespace std::chrono_literals;

// The test clock starts at 2023-11-14T22:13:20Z.
using base::clock::FakeClock;
const base::clock::Time kStart{std::chrono::seconds(1'700'000'000)};

// Every node of a recursive listing, depth first.
void Collect(const NodeExtern& n, std::vector<const NodeExtern*>* out) {
  out->push_back(&n);
  for (const auto& c : n.Nodes) Collect(c, out);
}

TEST(StoreRandomTest, InvariantsHold) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };

  FakeClock clock{kStart};
  auto s = New({"/0", "/1"}, &clock);
  auto w = s->Watch("/1", true, true, 0);
  ASSERT_TRUE(w.ok());
  const char* paths[] = {"/1/a", "/1/a/b", "/1/a/b/c", "/1/c", "/1/c/d", "/1/e", "/1"};

  uint64_t index = 0;
  for (int step = 0; step < 3000; ++step) {
    const std::string path = paths[pick(7)];
    const std::string value = "v" + std::to_string(pick(3));
    TTLOptionSet ttl;
    if (pick(3) == 0) ttl.ExpireTime = clock.Now() + std::chrono::milliseconds(100 + pick(5000));
    if (ttl.ExpireTime && pick(4) == 0) ttl.Refresh = true;

    std::optional<ErrorOr<EventPtr>> r;
    switch (pick(8)) {
      case 0: r = s->Create(path, pick(2) == 0, value, pick(4) == 0, ttl); break;
      case 1: r = s->Set(path, pick(3) == 0, value, ttl); break;
      case 2: r = s->Update(path, pick(2) ? value : "", ttl); break;
      case 3: r = s->CompareAndSwap(path, pick(2) ? value : "", pick(2) ? index : 0, value, ttl); break;
      case 4: r = s->CompareAndDelete(path, pick(2) ? value : "", 0); break;
      case 5: r = s->Delete(path, pick(2) == 0, pick(2) == 0); break;
      case 6: r = s->Get(path, pick(2) == 0, true); break;
      default: {
        clock.Step(std::chrono::milliseconds(pick(2000)));
        const uint64_t before = s->Index();
        s->DeleteExpiredKeys(clock.Now());
        while (auto e = (*w)->EventChan().TryReceive()) {
          ASSERT_EQ((*e)->Action, kExpire);
          ASSERT_EQ((*e)->Index(), ++index);
        }
        ASSERT_EQ(s->Index(), index);
        ASSERT_GE(index, before);
        // Nothing that has expired may survive a sweep.
        auto all = s->Get("/", true, false);
        ASSERT_TRUE(all.ok());
        std::vector<const NodeExtern*> nodes;
        Collect(*(*all)->Node, &nodes);
        for (const auto* n : nodes) {
          if (n->Expiration) {
            ASSERT_GT(*n->Expiration, clock.Now()) << n->Key;
          }
        }
        continue;
      }
    }
    const bool write = (*r).ok() && (**r)->Action != kGet;
    if (write) ++index;
    ASSERT_EQ(s->Index(), index) << path;
    auto e = (*w)->EventChan().TryReceive();
    if (write && !(**r)->Refresh) {
      ASSERT_TRUE(e.has_value()) << (**r)->Action << " " << path;
      ASSERT_EQ((*e)->Index(), index);
      ASSERT_EQ(e->get(), r->value().get());
    }
    ASSERT_FALSE((*w)->EventChan().TryReceive().has_value());

    if (step % 300 == 0) {
      auto saved = s->Save();
      ASSERT_TRUE(saved.ok());
      auto t = New({"/0", "/1"}, &clock);
      ASSERT_TRUE(t->Recovery(*saved).ok());
      ASSERT_EQ(*t->Save(), *saved);
    }
  }

  s->DeleteExpiredKeys(Time::max());
  EXPECT_FALSE(s->HasTTLKeys());
  (*w)->Remove();
}

}  // namespace
}  // namespace unicorv::hoard::store
