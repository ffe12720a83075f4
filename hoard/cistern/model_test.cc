// Randomized model test: random puts, deletes, nested buckets, cursor walks,
// commits, rollbacks and reopens, checked against std::map after every step.
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "hoard/cistern/db.h"
#include "hoard/cistern/testutil.h"

namespace unicorv::hoard::cistern {
namespace {

using Model = std::map<std::string, std::map<std::string, std::string>>;  // bucket -> key -> value

constexpr const char* kNestedPrefix = "nested/";  // bucket names that live inside bucket "b0"

// The 14 letters and two edge bytes make 16 choices, so % 16 never picks the terminating NUL. With
// no 's', 't' or '/' among them, no random key can equal "nested/x", which is a bucket entry
// inside b0. The length is at least 1 because Node::put stops on an empty key.
std::string RandomKey(std::mt19937_64& rng) {
  static const char kAlphabet[] = "abcdefghijklmn\x01\xff";
  // Short keys collide often (replacements, deletes of present keys); some
  // keys are long enough to force overflow pages and splits.
  int len = 1 + static_cast<int>(rng() % 8);
  std::string k;
  for (int i = 0; i < len; ++i) k += kAlphabet[rng() % 16];
  if (rng() % 50 == 0) k += std::string(1000 + rng() % 3000, 'k');
  return k;
}

std::string RandomValue(std::mt19937_64& rng) {
  // One value in five has up to 5999 bytes, the rest up to 63. Length 0 can occur and must come
  // back as a present, empty value, since the walks take an absent value for a nested bucket.
  size_t len = rng() % 5 == 0 ? rng() % 6000 : rng() % 64;
  std::string v(len, '\0');
  for (auto& c : v) c = static_cast<char>(rng());
  return v;
}

Bucket* OpenBucket(Tx& tx, const std::string& name) {
  // rfind with position 0 is a starts-with test. The child is stored under its full name, prefix
  // included, and a missing b0 makes its children missing too.
  if (name.rfind(kNestedPrefix, 0) == 0) {
    Bucket* parent = tx.Bucket("b0");
    return parent ? parent->Child(name) : nullptr;
  }
  return tx.Bucket(name);
}

// Compares one bucket with the model by a forward and a backward cursor walk,
// by Get of every model key and by Seek of a random key.
void ExpectBucketMatches(Bucket* b, const std::map<std::string, std::string>& want, std::mt19937_64& rng,
                         const std::string& name) {
  ASSERT_NE(b, nullptr) << name;
  auto it = want.begin();
  Cursor c = b->Cursor();
  for (Item item = c.First(); item; item = c.Next()) {
    if (!item.value) continue;  // nested bucket entries are checked separately
    ASSERT_NE(it, want.end()) << name << " extra key " << *item.key;
    ASSERT_EQ(*item.key, it->first) << name;
    ASSERT_EQ(*item.value, it->second) << name << " key " << it->first;
    ++it;
  }
  // The message is built only when the check fails, and then it is not end(), so reading it->first
  // is valid.
  ASSERT_EQ(it, want.end()) << name << " missing key " << it->first;
  auto rit = want.rbegin();
  for (Item item = c.Last(); item; item = c.Prev()) {
    if (!item.value) continue;
    ASSERT_NE(rit, want.rend()) << name;
    ASSERT_EQ(*item.key, rit->first) << name;
    ++rit;
  }
  ASSERT_EQ(rit, want.rend()) << name;
  for (const auto& [k, v] : want) {
    auto got = b->Get(k);
    ASSERT_TRUE(got.has_value()) << name << " key " << k;
    ASSERT_EQ(*got, v);
  }
  std::string probe = RandomKey(rng);
  // Seek should land on the first key not below the probe, as lower_bound does. Nested bucket
  // entries are stepped over because the model keeps them as buckets, not as keys of b0.
  Item s = c.Seek(probe);
  while (s && !s.value) s = c.Next();
  auto lb = want.lower_bound(probe);
  if (lb == want.end()) {
    ASSERT_FALSE(s) << name << " seek " << probe;
  } else {
    ASSERT_TRUE(s) << name << " seek " << probe;
    ASSERT_EQ(*s.key, lb->first);
  }
}

// Checks the committed state in a read transaction. The model loop finds missing buckets;
// comparing the two counts finds extra top-level ones, which the loop would not visit.
void ExpectMatches(DB& db, const Model& model, std::mt19937_64& rng) {
  base::Status s = db.View([&](Tx& tx) {
    int top = 0;
    for (const auto& [name, kv] : model) {
      if (name.rfind(kNestedPrefix, 0) != 0) ++top;
      ExpectBucketMatches(OpenBucket(tx, name), kv, rng, name);
    }
    int seen = 0;
    EXPECT_TRUE(tx.ForEach([&](std::string_view, Bucket&) {
      ++seen;
      return base::OkStatus();
    }).ok());
    EXPECT_EQ(seen, top);
    return base::OkStatus();
  });
  ASSERT_TRUE(s.ok()) << s.ToString();
}

TEST(ModelTest, RandomOperationsMatchMap) {
  uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("CISTERN_MODEL_SEED")) seed = std::stoull(env);
  std::cout << "model seed " << seed << " (rerun with CISTERN_MODEL_SEED=" << seed << ")\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  // The checks draw their probe keys from this generator too, so adding or dropping a draw
  // anywhere changes all later operations for a given seed.
  std::mt19937_64 rng(seed);

  testing::TempDir dir;
  std::string path = dir.File("db");
  std::unique_ptr<DB> db;
  // The flags are set on the DB object, so each reopen has to set them again.
  auto open = [&] {
    db = testing::MustOpen(path);
    ASSERT_NE(db, nullptr);
    db->StrictMode = true;  // every commit runs the consistency check
    db->NoSync = true;
  };
  open();
  int64_t splits = 0, rebalances = 0;

  Model committed;
  const std::vector<std::string> names = {"b0", "b1", "b2", "nested/x", "nested/y"};
  for (int round = 0; round < 1000; ++round) {
    // Operations change this copy; it replaces committed only after a successful Commit, so a
    // rollback simply drops it.
    Model work = committed;
    auto begun = db->Begin(true);
    ASSERT_TRUE(begun.ok());
    Tx& tx = **begun;
    int ops = 1 + static_cast<int>(rng() % 80);
    for (int i = 0; i < ops; ++i) {
      const std::string& name = names[rng() % names.size()];
      bool nested = name.rfind(kNestedPrefix, 0) == 0;
      // Out of 100: 0-3 create a bucket, 4 deletes one, 5-77 put, 78-79 advance the sequence and
      // 80-99 delete a key.
      int op = static_cast<int>(rng() % 100);
      // Looked up afresh for every operation, because an earlier one may have deleted the bucket
      // or its parent. Null means the bucket does not exist now.
      Bucket* b = OpenBucket(tx, name);
      if (op < 4) {
        if (nested && !work.count("b0")) continue;
        auto r = nested ? tx.Bucket("b0")->CreateBucketIfNotExists(name) : tx.CreateBucketIfNotExists(name);
        ASSERT_TRUE(r.ok()) << r.status().ToString();
        // operator[] adds an empty bucket when there is none and leaves an existing one alone,
        // just as CreateBucketIfNotExists does.
        work[name];
      } else if (op < 5) {
        if (!b) continue;
        base::Status s = nested ? tx.Bucket("b0")->DeleteBucket(name) : tx.DeleteBucket(name);
        ASSERT_TRUE(s.ok()) << s.ToString();
        work.erase(name);
        // Deleting b0 takes its nested buckets with it, so the model drops them as well.
        if (name == "b0") {
          work.erase("nested/x");
          work.erase("nested/y");
        }
      } else if (op < 78) {
        if (!b) continue;
        std::string k = RandomKey(rng), v = RandomValue(rng);
        ASSERT_TRUE(b->Put(k, v).ok());
        work[name][k] = v;
        // The bucket must hold its own copy: scribble over the caller's buffers.
        std::fill(k.begin(), k.end(), '#');
        std::fill(v.begin(), v.end(), '#');
      } else if (op < 80) {
        if (!b) continue;
        // The model does not track sequence numbers; the later walks show whether the call
        // disturbed the contents.
        ASSERT_TRUE(b->NextSequence().ok());
      } else {
        // The test of b comes first so that work[name] cannot add a bucket that the database
        // lacks.
        if (!b || work[name].empty()) continue;
        auto it = work[name].begin();
        std::advance(it, static_cast<long>(rng() % work[name].size()));
        if (rng() % 2) {
          ASSERT_TRUE(b->Delete(it->first).ok());
        } else {
          Cursor c = b->Cursor();
          Item at = c.Seek(it->first);
          ASSERT_TRUE(at);
          ASSERT_EQ(*at.key, it->first);
          ASSERT_TRUE(c.Delete().ok());
        }
        // Erased last, since both ways of deleting still read it->first.
        work[name].erase(it);
      }
    }
    // The writer sees its own changes before commit.
    for (const auto& [name, kv] : work) ExpectBucketMatches(OpenBucket(tx, name), kv, rng, name);
    // A failed ASSERT in a helper returns from that helper only, so the test has to stop itself
    // here.
    if (::testing::Test::HasFatalFailure()) return;

    int fate = static_cast<int>(rng() % 10);
    if (fate < 7) {
      base::Status s = tx.Commit();
      ASSERT_TRUE(s.ok()) << s.ToString();
      committed = work;
    } else {
      ASSERT_TRUE(tx.Rollback().ok());
    }
    // Destroys the transaction before the database may be closed and reopened; tx dangles from
    // here on.
    begun.value().reset();
    if (rng() % 15 == 0) {
      // Added up before Close, because the counts are read from a DB object that open() replaces.
      splits += db->Stats().TxStats.Split;
      rebalances += db->Stats().TxStats.Rebalance;
      ASSERT_TRUE(db->Close().ok());
      open();
    }
    ExpectMatches(*db, committed, rng);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(testing::CheckDB(*db), "");
  // The run must have exercised the commit-time tree operations.
  splits += db->Stats().TxStats.Split;
  rebalances += db->Stats().TxStats.Rebalance;
  EXPECT_GT(splits, 0);
  EXPECT_GT(rebalances, 0);
}

}  // namespace
}  // namespace unicorv::hoard::cistern
