// The version-3 store against the real embedded store.
#include "server/storage/hoard3/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/mutex.h"
#include "base/strings/text.h"
#include "base/testing/log_capture.h"
#include "pkg/api/types.h"
#include "server/storage/known_revision.h"
#include "server/storage/stored_list.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::storage::hoard3 {
namespace {

namespace api = ::unicorv::pkg::api;
namespace request = ::unicorv::server::endpoints::request;

ObjectPtr NewPod(std::string ns, std::string name, std::map<std::string, std::string> labels = {}) {
  api::Pod p;
  p.ObjectMeta.Namespace = std::move(ns);
  p.ObjectMeta.Name = std::move(name);
  p.ObjectMeta.UID = "uid-" + p.ObjectMeta.Name;
  p.ObjectMeta.Labels = std::move(labels);
  p.Spec.NodeName = "node-1";
  return runtime::MakeObject(std::move(p));
}
ObjectPtr EmptyPod() { return runtime::MakeObject(api::Pod{}); }
api::Pod& P(const ObjectPtr& o) { return *o->As<api::Pod>(); }
int64_t RV(const ObjectPtr& o) { return P(o).ObjectMeta.ResourceVersion.empty() ? 0 : std::stoll(P(o).ObjectMeta.ResourceVersion); }

SelectionPredicate PodPredicate(std::string label, std::string field) {
  SelectionPredicate p;
  p.Label = *labels::Parse(label);
  p.Field = *fields::ParseSelector(field);
  p.GetAttrs = [](runtime::Object& o) -> base::Result<Attrs> {
    auto* pod = o.As<api::Pod>();
    return Attrs{pod->ObjectMeta.Labels,
                 {{"metadata.name", pod->ObjectMeta.Name}, {"spec.nodeName", pod->Spec.NodeName}},
                 false};
  };
  return p;
}

// Marks everything it reads stale, or refuses values holding "bad".
class TestTransformer final : public value::Transformer {
 public:
  bool stale = false;
  base::Result<value::FromStorageResult> TransformFromStorage(std::string_view data,
                                                              const value::Context&) const override {
    if (data.find("bad") != std::string_view::npos) return base::InvalidArgument("refused");
    return value::FromStorageResult{std::string(data), stale};
  }
  base::Result<std::string> TransformToStorage(std::string_view data, const value::Context&) const override {
    return std::string(data);
  }
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.Started().ok()) << hoard_.Started().ToString();
    client_ = hoard_.NewClient();
    ASSERT_NE(client_, nullptr);
    transformer_ = std::make_shared<TestTransformer>();
    store_ = New(client_, testing::CoreProtobufCodec(), "/registry", transformer_);
  }
  void TearDown() override {
    store_.reset();
    if (local_) (void)local_->Close();
    if (client_) (void)client_->Close();
  }
  // A store whose client reaches the member of this process without the
  // connection.
  std::unique_ptr<Interface> InProcess() {
    hoard_.ServeLocally();
    local_ = hoard_.NewClient();
    EXPECT_NE(local_, nullptr);
    return New(local_, testing::CoreProtobufCodec(), "/registry", transformer_);
  }
  // The raw value and lease of a store key.
  std::pair<std::string, int64_t> Raw(const std::string& key) {
    auto r = client_->kv().Get(clientv3::Context(), key);
    EXPECT_TRUE(r.ok());
    if (!r.ok() || r->kvs_size() == 0) return {"", -1};
    return {r->kvs(0).value(), r->kvs(0).lease()};
  }
  int64_t CurrentRev() {
    auto r = client_->kv().Get(clientv3::Context(), "/");
    return r.ok() ? r->header().revision() : -1;
  }

  testing::EmbeddedStore hoard_;
  std::shared_ptr<clientv3::Client> client_, local_;
  std::shared_ptr<TestTransformer> transformer_;
  std::unique_ptr<Interface> store_;
  Context ctx_;
};

TEST_F(StoreTest, CreateGetDeleteWithPreconditions) {
  auto out = EmptyPod();
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/a", NewPod("ns", "a"), out, 0));
  EXPECT_EQ(RV(out), CurrentRev());
  EXPECT_EQ(P(out).ObjectMeta.Name, "a");

  // Stored as the protobuf envelope, without a resource version, no lease.
  auto [raw, lease] = Raw("/registry/pods/ns/a");
  EXPECT_EQ(raw.substr(0, 4), std::string("cvz\0", 4));
  EXPECT_EQ(lease, 0);

  Error again = store_->Create(ctx_, "pods/ns/a", NewPod("ns", "a"), nullptr, 0);
  ASSERT_TRUE(IsKeyExists(again)) << again.Text();
  EXPECT_EQ(again.As<StorageError>()->Key, "/registry/pods/ns/a");

  auto with_rv = NewPod("ns", "b");
  P(with_rv).ObjectMeta.ResourceVersion = "5";
  EXPECT_EQ(store_->Create(ctx_, "pods/ns/b", with_rv, nullptr, 0).Text(),
            "resourceVersion should not be set on objects to be created");

  auto got = EmptyPod();
  ASSERT_FALSE(store_->Get(ctx_, "pods/ns/a", "", got, false));
  EXPECT_EQ(RV(got), RV(out));
  EXPECT_EQ(P(got).Spec.NodeName, "node-1");

  auto missing = NewPod("x", "y");
  EXPECT_TRUE(IsKeyNotFound(store_->Get(ctx_, "pods/ns/none", "", missing, false)));
  ASSERT_FALSE(store_->Get(ctx_, "pods/ns/none", "", missing, true));
  EXPECT_EQ(P(missing), api::Pod{});

  Preconditions wrong{std::string("other")};
  auto deleted = EmptyPod();
  Error refused = store_->Delete(ctx_, "pods/ns/a", deleted, &wrong);
  EXPECT_TRUE(IsInvalidObject(refused)) << refused.Text();
  EXPECT_NE(Raw("/registry/pods/ns/a").first, "");

  Preconditions right{std::string("uid-a")};
  int64_t before = CurrentRev();
  ASSERT_FALSE(store_->Delete(ctx_, "pods/ns/a", deleted, &right));
  // The last state, with the version of its last write, not of the delete.
  EXPECT_EQ(RV(deleted), RV(out));
  EXPECT_EQ(CurrentRev(), before + 1);
  EXPECT_TRUE(IsKeyNotFound(store_->Delete(ctx_, "pods/ns/a", deleted, nullptr)));

  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/c", NewPod("ns", "c"), nullptr, 0));
  ASSERT_FALSE(store_->Delete(ctx_, "pods/ns/c", deleted, nullptr));
  EXPECT_EQ(P(deleted).ObjectMeta.Name, "c");
}

// A read whose answer the caller holds (its mod revision) is not decoded
// and makes no object; any other revision, or none, answers as Get does
// into the one object it makes.
TEST_F(StoreTest, AKnownRevisionMakesNoObject) {
  auto* known = dynamic_cast<KnownRevisionGetter*>(store_.get());
  ASSERT_NE(known, nullptr);
  auto created = EmptyPod();
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/a", NewPod("ns", "a"), created, 0));
  const auto rev = static_cast<uint64_t>(RV(created));
  int made = 0;
  auto make = [&] {
    ++made;
    return NewPod("x", "y");
  };

  ObjectPtr untouched;
  bool same = false;
  ASSERT_FALSE(known->GetUnlessRevision(ctx_, "pods/ns/a", rev, make, &untouched, &same));
  EXPECT_TRUE(same);
  EXPECT_EQ(made, 0);
  EXPECT_EQ(untouched, nullptr);

  for (uint64_t other : {uint64_t{0}, rev - 1, rev + 1}) {
    SCOPED_TRACE(other);
    made = 0;
    ObjectPtr got;
    ASSERT_FALSE(known->GetUnlessRevision(ctx_, "pods/ns/a", other, make, &got, &same));
    EXPECT_FALSE(same);
    EXPECT_EQ(made, 1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(P(got).ObjectMeta.Name, "a");
    EXPECT_EQ(RV(got), RV(created));
  }
  ObjectPtr missing;
  same = true;
  made = 0;
  EXPECT_TRUE(IsKeyNotFound(known->GetUnlessRevision(ctx_, "pods/ns/none", rev, make, &missing, &same)));
  EXPECT_FALSE(same);
  EXPECT_EQ(made, 0);
}

TEST_F(StoreTest, TimeToLiveThroughLeases) {
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/t", NewPod("ns", "t"), nullptr, 30));
  int64_t lease = Raw("/registry/pods/ns/t").second;
  ASSERT_NE(lease, 0);
  auto ttl = client_->lease().TimeToLive(clientv3::Context(), lease);
  ASSERT_TRUE(ttl.ok());
  EXPECT_EQ(ttl->grantedttl(), 30);
  EXPECT_GT(ttl->ttl(), 0);

  // An update that returns a TTL binds the new value to a new lease; one
  // without a TTL writes without expiry.
  auto out = EmptyPod();
  auto relabel = [](std::string v, std::optional<uint64_t> ttl) {
    return UpdateFunc([v, ttl](ObjectPtr cur, const ResponseMeta&) {
      P(cur).ObjectMeta.Labels["v"] = v;
      return UpdateResult{cur, ttl, {}};
    });
  };
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/t", out, false, nullptr, relabel("1", 60), nullptr));
  int64_t second = Raw("/registry/pods/ns/t").second;
  EXPECT_NE(second, 0);
  EXPECT_NE(second, lease);
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/t", out, false, nullptr, relabel("2", std::nullopt), nullptr));
  EXPECT_EQ(Raw("/registry/pods/ns/t").second, 0);
}

TEST_F(StoreTest, GuaranteedUpdateNoOpCreateAndStale) {
  auto out = EmptyPod();
  int calls = 0;
  UpdateFunc unchanged = [&](ObjectPtr cur, const ResponseMeta& meta) {
    ++calls;
    EXPECT_EQ(meta.ResourceVersion, static_cast<uint64_t>(RV(cur)));
    return UpdateResult{cur, std::nullopt, {}};
  };
  // A missing key: an error without the flag, create-on-update with it.
  EXPECT_TRUE(IsKeyNotFound(store_->GuaranteedUpdate(ctx_, "pods/ns/u", out, false, nullptr, unchanged, nullptr)));
  UpdateFunc create = [&](ObjectPtr cur, const ResponseMeta& meta) {
    EXPECT_EQ(meta.ResourceVersion, 0u);
    EXPECT_EQ(P(cur), api::Pod{});
    return UpdateResult{NewPod("ns", "u"), std::nullopt, {}};
  };
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/u", out, true, nullptr, create, nullptr));
  EXPECT_EQ(RV(out), CurrentRev());

  // No change: nothing written, the stored object with its version. (The
  // first pass may store the defaults the decoder filled in.)
  auto out2 = EmptyPod();
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/u", out2, false, nullptr, unchanged, nullptr));
  int64_t created = CurrentRev();
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/u", out2, false, nullptr, unchanged, nullptr));
  EXPECT_EQ(CurrentRev(), created);
  EXPECT_EQ(RV(out2), created);

  // A value the transformer calls stale is rewritten even so.
  transformer_->stale = true;
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/u", out2, false, nullptr, unchanged, nullptr));
  EXPECT_EQ(CurrentRev(), created + 1);
  EXPECT_EQ(RV(out2), created + 1);
  transformer_->stale = false;

  // The update function's error ends the update unchanged.
  UpdateFunc failing = [](ObjectPtr, const ResponseMeta&) {
    return UpdateResult{nullptr, std::nullopt, Error(base::Aborted("no thanks"))};
  };
  EXPECT_EQ(store_->GuaranteedUpdate(ctx_, "pods/ns/u", out2, false, nullptr, failing, nullptr).Text(), "no thanks");
  Preconditions wrong{std::string("nope")};
  EXPECT_TRUE(IsInvalidObject(store_->GuaranteedUpdate(ctx_, "pods/ns/u", out2, false, &wrong, unchanged, nullptr)));
}

// The new object's own resource version is never stored: the value is
// written without it and the output carries the write's revision. An update
// function that hands back no object writes nothing.
TEST_F(StoreTest, WhatTheUpdateFunctionHandsBack) {
  auto out = EmptyPod();
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/v", NewPod("ns", "v"), out, 0));
  UpdateFunc versioned = [](ObjectPtr cur, const ResponseMeta&) {
    auto next = std::make_shared<runtime::Object>(*cur);
    P(next).ObjectMeta.ResourceVersion = "987654321";
    P(next).Spec.NodeName = "node-2";
    return UpdateResult{next, std::nullopt, {}};
  };
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/v", out, false, nullptr, versioned, nullptr));
  EXPECT_EQ(RV(out), CurrentRev());
  EXPECT_EQ(P(out).Spec.NodeName, "node-2");
  auto [raw, lease] = Raw("/registry/pods/ns/v");
  EXPECT_NE(raw.find("node-2"), std::string::npos);
  EXPECT_EQ(raw.find("987654321"), std::string::npos);

  const int64_t before = CurrentRev();
  UpdateFunc nothing = [](ObjectPtr, const ResponseMeta&) { return UpdateResult{nullptr, std::nullopt, {}}; };
  Error err = store_->GuaranteedUpdate(ctx_, "pods/ns/v", out, false, nullptr, nothing, nullptr);
  EXPECT_EQ(err.Text(), "update function returned no object");
  EXPECT_EQ(CurrentRev(), before);
}

// An update that took 500 ms or more is logged with the steps of each
// attempt, a retry after a lost transaction too; a quicker one is not.
TEST_F(StoreTest, SlowUpdatesAreTracedWithTheirSteps) {
  using std::chrono::milliseconds;
  base::clock::FakeClock clock;
  auto store = New(client_, testing::CoreProtobufCodec(), "/registry", transformer_, &clock);
  ASSERT_FALSE(store->Create(ctx_, "pods/ns/t", NewPod("ns", "t"), nullptr, 0));
  const std::vector<std::string> once = {"initial value restored", "Transaction prepared", "Transaction committed"};
  std::vector<std::string> twice = once;
  for (const char* s : {"Retry value restored", "Transaction prepared", "Transaction committed"}) twice.push_back(s);
  struct Case {
    const char* name;
    milliseconds took;
    bool conflict;  // another writer changes the key during the first attempt
    std::vector<std::string> steps;  // empty: no trace logged
  };
  for (const Case& c : std::vector<Case>{{"quick", milliseconds(499), false, {}},
                                         {"slow", milliseconds(500), false, once},
                                         {"slow, after a conflict", milliseconds(500), true, twice}}) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log;
    int calls = 0;
    UpdateFunc label = [&](ObjectPtr cur, const ResponseMeta&) {
      if (calls++ == 0) {
        clock.Step(c.took);
        if (c.conflict) {
          auto [raw, lease] = Raw("/registry/pods/ns/t");
          EXPECT_TRUE(client_->kv().Put(clientv3::Context(), "/registry/pods/ns/t", raw).ok());
        }
      }
      P(cur).ObjectMeta.Labels["try"] = std::to_string(calls) + c.name;
      return UpdateResult{cur, std::nullopt, {}};
    };
    auto out = EmptyPod();
    Error err = store->GuaranteedUpdate(ctx_, "pods/ns/t", out, false, nullptr, label, nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(calls, c.conflict ? 2 : 1);
    std::vector<std::string> steps;
    bool traced = false;
    for (const std::string& line : log.Lines()) {
      if (line.find("Trace \"GuaranteedUpdate hoard3: ") != 0) continue;
      traced = true;
      // "[since start] [since the step before] step", one per line.
      for (std::string_view l : base::strings::Split(line, '\n')) {
        if (!l.starts_with("[")) continue;
        steps.emplace_back(l.substr(l.rfind("] ") + 2));
      }
    }
    EXPECT_EQ(traced, !c.steps.empty());
    EXPECT_EQ(steps, c.steps);
  }
}

// Objects past the store's request limit are the client's: the member's own
// refusal and, far larger, its gRPC message limit both read as too large.
TEST_F(StoreTest, AnObjectTooLargeForTheStoreIsRefusedAsTooLarge) {
  for (size_t bytes : {size_t{1600} << 10, size_t{3} << 20}) {
    SCOPED_TRACE(bytes);
    auto big = NewPod("ns", "big");
    P(big).ObjectMeta.Annotations["a"] = std::string(bytes, 'x');
    Error created = store_->Create(ctx_, "pods/ns/big", big, nullptr, 0);
    ASSERT_NE(created.status(), nullptr) << created.Text();
    EXPECT_TRUE(base::Is(*created.status(), kErrRequestTooLarge)) << created.Text();
    EXPECT_NE(created.Text().find("at most 1572864 bytes"), std::string::npos) << created.Text();

    ASSERT_FALSE(store_->Create(ctx_, "pods/ns/small", NewPod("ns", "small"), nullptr, 0));
    auto out = EmptyPod();
    UpdateFunc grow = [&](ObjectPtr, const ResponseMeta&) { return UpdateResult{big, std::nullopt, {}}; };
    Error updated = store_->GuaranteedUpdate(ctx_, "pods/ns/small", out, false, nullptr, grow, nullptr);
    ASSERT_NE(updated.status(), nullptr) << updated.Text();
    EXPECT_TRUE(base::Is(*updated.status(), kErrRequestTooLarge)) << updated.Text();
    ASSERT_FALSE(store_->Delete(ctx_, "pods/ns/small", out, nullptr));
  }
}

TEST_F(StoreTest, NoOpAgainstAStaleSuggestionReadsTheStore) {
  auto v1 = EmptyPod();
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/s", NewPod("ns", "s"), v1, 0));
  auto v2 = EmptyPod();
  UpdateFunc relabel = [](ObjectPtr cur, const ResponseMeta&) {
    P(cur).ObjectMeta.Labels["x"] = "y";
    return UpdateResult{cur, std::nullopt, {}};
  };
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/s", v2, false, nullptr, relabel, nullptr));
  ASSERT_GT(RV(v2), RV(v1));

  // The cached copy still says v1; an update that changes nothing must not
  // report v1 as the stored state.
  std::vector<uint64_t> seen;
  UpdateFunc unchanged = [&](ObjectPtr cur, const ResponseMeta& meta) {
    seen.push_back(meta.ResourceVersion);
    return UpdateResult{cur, std::nullopt, {}};
  };
  auto out = EmptyPod();
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/s", out, false, nullptr, unchanged, v1));
  EXPECT_EQ(RV(out), RV(v2));
  EXPECT_EQ(P(out).ObjectMeta.Labels.at("x"), "y");
  EXPECT_EQ(seen, (std::vector<uint64_t>{static_cast<uint64_t>(RV(v1)), static_cast<uint64_t>(RV(v2))}));
  // The suggestion itself was left as it was.
  EXPECT_EQ(P(v1).ObjectMeta.ResourceVersion, std::to_string(RV(v1)));

  // A suggestion that changes something is written through a transaction on
  // its version: stale, it loses once and the update runs on the fresh state.
  seen.clear();
  UpdateFunc relabel2 = [&](ObjectPtr cur, const ResponseMeta& meta) {
    seen.push_back(meta.ResourceVersion);
    P(cur).ObjectMeta.Labels["z"] = "1";
    return UpdateResult{cur, std::nullopt, {}};
  };
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/s", out, false, nullptr, relabel2, v1));
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(P(out).ObjectMeta.Labels.at("x"), "y");
  EXPECT_EQ(P(out).ObjectMeta.Labels.at("z"), "1");
}

TEST_F(StoreTest, RefusalOfAStaleSuggestionIsJudgedOnTheStore) {
  auto v1 = EmptyPod();
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/r", NewPod("ns", "r"), v1, 0));
  auto v2 = EmptyPod();
  UpdateFunc relabel = [](ObjectPtr cur, const ResponseMeta&) {
    P(cur).ObjectMeta.Labels["x"] = "y";
    return UpdateResult{cur, std::nullopt, {}};
  };
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/r", v2, false, nullptr, relabel, nullptr));
  // A writer that knows v2 refuses anything older; the cache still says v1.
  const uint64_t want = RV(v2);
  UpdateFunc at_v2 = [&](ObjectPtr cur, const ResponseMeta& meta) {
    if (meta.ResourceVersion != want) return UpdateResult{nullptr, std::nullopt, Error(base::Aborted("stale"))};
    P(cur).ObjectMeta.Labels["z"] = "1";
    return UpdateResult{cur, std::nullopt, {}};
  };
  auto out = EmptyPod();
  ASSERT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/r", out, false, nullptr, at_v2, v1));
  EXPECT_EQ(P(out).ObjectMeta.Labels.at("z"), "1");
  // Preconditions too are checked against the store, not the suggestion.
  auto stale = runtime::MakeObject(P(v1));
  P(stale).ObjectMeta.UID = "old-uid";
  Preconditions uid{P(out).ObjectMeta.UID};
  EXPECT_FALSE(store_->GuaranteedUpdate(ctx_, "pods/ns/r", out, false, &uid, relabel, stale));
  // The store's own refusal still ends the update.
  EXPECT_EQ(store_->GuaranteedUpdate(ctx_, "pods/ns/r", out, false, nullptr, at_v2, v1).Text(), "stale");
}

TEST_F(StoreTest, ConcurrentWritersLoseNoIncrement) {
  auto cm = [](int n) {
    api::ConfigMap c;
    c.ObjectMeta.Namespace = "ns";
    c.ObjectMeta.Name = "counter";
    c.Data["n"] = std::to_string(n);
    return runtime::MakeObject(std::move(c));
  };
  ASSERT_FALSE(store_->Create(ctx_, "configmaps/ns/counter", cm(0), nullptr, 0));
  constexpr int kWriters = 16, kIncrements = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        auto out = runtime::MakeObject(api::ConfigMap{});
        Error err = store_->GuaranteedUpdate(
            ctx_, "configmaps/ns/counter", out, false, nullptr,
            [](ObjectPtr cur, const ResponseMeta&) {
              auto* c = cur->As<api::ConfigMap>();
              c->Data["n"] = std::to_string(std::stoi(c->Data["n"]) + 1);
              return UpdateResult{cur, std::nullopt, {}};
            },
            nullptr);
        if (err) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto out = runtime::MakeObject(api::ConfigMap{});
  ASSERT_FALSE(store_->Get(ctx_, "configmaps/ns/counter", "", out, false));
  EXPECT_EQ(out->As<api::ConfigMap>()->Data.at("n"), std::to_string(kWriters * kIncrements));
}

TEST_F(StoreTest, ListsWithSelectorsAndPrefixBounds) {
  ASSERT_FALSE(store_->Create(ctx_, "pods/default/a", NewPod("default", "a", {{"app", "web"}}), nullptr, 0));
  ASSERT_FALSE(store_->Create(ctx_, "pods/default/b", NewPod("default", "b", {{"app", "db"}}), nullptr, 0));
  ASSERT_FALSE(store_->Create(ctx_, "pods/default-2/c", NewPod("default-2", "c", {{"app", "web"}}), nullptr, 0));

  auto names = [](const ObjectPtr& list) {
    std::vector<std::string> out;
    for (const auto& p : list->As<api::PodList>()->Items) out.push_back(p.ObjectMeta.Name);
    return out;
  };
  auto list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "pods/default", "", EverythingPredicate(), list));
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list->As<api::PodList>()->ListMeta.ResourceVersion, std::to_string(CurrentRev()));
  for (const auto& p : list->As<api::PodList>()->Items) EXPECT_FALSE(p.ObjectMeta.ResourceVersion.empty());

  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "pods", "", PodPredicate("app=web", ""), list));
  // Key order: "default-2/" sorts before "default/".
  EXPECT_EQ(names(list), (std::vector<std::string>{"c", "a"}));
  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "pods", "", PodPredicate("", "metadata.name=b,spec.nodeName=node-1"), list));
  EXPECT_EQ(names(list), (std::vector<std::string>{"b"}));

  // An empty prefix: no items, the read's revision.
  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "pods/none", "", EverythingPredicate(), list));
  EXPECT_TRUE(names(list).empty());
  EXPECT_EQ(list->As<api::PodList>()->ListMeta.ResourceVersion, std::to_string(CurrentRev()));

  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->GetToList(ctx_, "pods/default/a", "", PodPredicate("app=web", ""), list));
  EXPECT_EQ(names(list), (std::vector<std::string>{"a"}));
  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->GetToList(ctx_, "pods/default/zz", "", EverythingPredicate(), list));
  EXPECT_TRUE(names(list).empty());
  EXPECT_EQ(list->As<api::PodList>()->ListMeta.ResourceVersion, "");

  // A value the transformer refuses is left out of a list and fails a get.
  ASSERT_TRUE(client_->kv().Put(clientv3::Context(), "/registry/pods/default/bad", "bad").ok());
  list = runtime::MakeObject(api::PodList{});
  ASSERT_FALSE(store_->List(ctx_, "pods/default", "", EverythingPredicate(), list));
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(IsInternalError(store_->Get(ctx_, "pods/default/bad", "", EmptyPod(), false)));
}

// The store's items as (name, bytes, mod revision), left-out ones dropped.
using Listed = std::vector<std::tuple<std::string, std::string, uint64_t>>;
Listed Items(const std::vector<StoredItem>& items) {
  Listed out;
  for (const auto& i : items) {
    if (!i.Left) out.emplace_back(i.Name, i.Data, i.Revision);
  }
  return out;
}

// The index read and the read of the values at its revision give the plain
// list's items, whatever was changed, deleted or added between the two
// steps; a few items and many take the two ways of the second step; a
// compacted revision fails it; without the member in the process there is
// no index read.
TEST_F(StoreTest, IndexThenValuesAtItsRevisionIsThePlainList) {
  hoard_.ServeLocally();
  auto local = hoard_.NewClient();
  ASSERT_NE(local, nullptr);
  auto in_process = New(local, testing::CoreProtobufCodec(), "/registry", transformer_);
  auto* lister = dynamic_cast<StoredLister*>(in_process.get());
  ASSERT_NE(lister, nullptr);
  for (int i = 0; i < 40; ++i) {
    const std::string name = fmt::format("p{:02}", i);
    ASSERT_FALSE(in_process->Create(ctx_, "pods/ns/" + name, NewPod("ns", name), nullptr, 0));
  }
  ASSERT_FALSE(in_process->Create(ctx_, "pods/ns-2/q", NewPod("ns-2", "q"), nullptr, 0));
  ASSERT_TRUE(local->kv().Put(clientv3::Context(), "/registry/pods/ns/p20-bad", "bad").ok());

  std::vector<StoredItem> plain;
  uint64_t plain_rev = 0;
  ASSERT_FALSE(lister->ListStored(ctx_, "pods/ns", &plain, &plain_rev));
  ASSERT_EQ(plain.size(), 40u);
  StoredNames names;
  uint64_t rev = 0;
  bool indexed = false;
  ASSERT_FALSE(lister->ListStoredIndex(ctx_, "pods/ns", &names, &rev, &indexed));
  ASSERT_TRUE(indexed);
  EXPECT_EQ(rev, plain_rev);
  ASSERT_EQ(names.size(), 41u);
  ASSERT_EQ(names.Revisions.size(), 41u);
  // The plain list's names and revisions, with the refused item among them.
  std::vector<StoredItem> index;
  for (size_t i = 0; i < names.size(); ++i) {
    index.push_back({std::string(names.Name(i)), {}, static_cast<uint64_t>(names.Revisions[i])});
  }
  for (size_t i = 0, j = 0; i < index.size(); ++i) {
    if (index[i].Name == "p20-bad") continue;
    ASSERT_LT(j, plain.size());
    EXPECT_EQ(index[i].Name, plain[j].Name);
    EXPECT_EQ(index[i].Revision, plain[j].Revision);
    ++j;
  }

  // Between the steps: one item changed, one deleted, one added, one in
  // the other namespace changed.
  auto changed = NewPod("ns", "p03", {{"changed", "yes"}});
  ASSERT_FALSE(in_process->GuaranteedUpdate(
      ctx_, "pods/ns/p03", EmptyPod(), false, nullptr,
      SimpleUpdate([&](ObjectPtr) { return std::pair<ObjectPtr, Error>{changed, {}}; }), nullptr));
  ASSERT_FALSE(in_process->Delete(ctx_, "pods/ns/p30", EmptyPod(), nullptr));
  ASSERT_FALSE(in_process->Create(ctx_, "pods/ns/p99", NewPod("ns", "p99"), nullptr, 0));

  // A few: read one by one.
  std::vector<StoredItem> few = index;
  std::vector<StoredItem*> want = {&few[3], &few[21], &few[31]};
  ASSERT_EQ(few[21].Name, "p20-bad");
  ASSERT_FALSE(lister->ReadStoredAt(ctx_, "pods/ns", rev, want));
  EXPECT_TRUE(few[21].Left);
  EXPECT_EQ(Items({few[3], few[31]}), Items({plain[3], plain[30]}));
  // Many: read with the list at the revision.
  std::vector<StoredItem> many = index;
  want.clear();
  for (auto& i : many) want.push_back(&i);
  ASSERT_FALSE(lister->ReadStoredAt(ctx_, "pods/ns", rev, want));
  EXPECT_EQ(Items(many), Items(plain));
  EXPECT_TRUE(many[21].Left);

  // The revision compacted away: the second step fails, either way.
  ASSERT_TRUE(local->kv().Compact(clientv3::Context(), CurrentRev()).ok());
  std::vector<StoredItem> late = index;
  EXPECT_TRUE(lister->ReadStoredAt(ctx_, "pods/ns", rev, {&late[0]}));
  want.clear();
  for (auto& i : late) want.push_back(&i);
  EXPECT_TRUE(lister->ReadStoredAt(ctx_, "pods/ns", rev, want));

  // Over the connection.
  auto* remote = dynamic_cast<StoredLister*>(store_.get());
  ASSERT_NE(remote, nullptr);
  ASSERT_FALSE(remote->ListStoredIndex(ctx_, "pods/ns", &names, &rev, &indexed));
  EXPECT_FALSE(indexed);
  EXPECT_EQ(names.size(), 0u);
  (void)local->Close();
}

// Holds what is posted to it until the test runs it.
class HeldExecutor final : public base::Executor {
 public:
  void Post(std::function<void()> f) override {
    base::MutexLock l(mu_);
    posted_.push_back(std::move(f));
    ++posts_;
    cv_.NotifyAll();
  }
  // Waits for the next task and runs it here.
  void RunNext() {
    std::function<void()> f;
    {
      base::MutexLock l(mu_);
      cv_.Wait(l, [&]() REQUIRES(mu_) { return !posted_.empty(); });
      f = std::move(posted_.front());
      posted_.pop_front();
    }
    f();
  }
  size_t held() {
    base::MutexLock l(mu_);
    return posted_.size();
  }
  // Everything ever posted.
  size_t posts() {
    base::MutexLock l(mu_);
    return posts_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> posted_ GUARDED_BY(mu_);
  size_t posts_ GUARDED_BY(mu_) = 0;
};

// A create without waiting answers what Create answers, its answer handed
// to the executor it is given once the store answered (never run on the
// member's thread), its lease granted without waiting too; what is refused
// before any store call answers on the caller's thread. Each store call's
// answer takes one post: the member in this process makes a write's answer
// there, and what it reaches goes on in that post.
TEST_F(StoreTest, CreateWithoutWaitingAnswersAsCreate) {
  auto in_process = InProcess();
  ASSERT_NE(in_process, nullptr);
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/taken", NewPod("ns", "taken"), nullptr, 0));
  auto with_rv = NewPod("ns", "rv");
  P(with_rv).ObjectMeta.ResourceVersion = "5";
  auto [ended, cancel] = request::WithCancel(Context());
  cancel();
  const struct {
    const char* name;
    Context ctx;
    std::string key;
    ObjectPtr obj;
    uint64_t ttl;
    bool posted;
    size_t posts;
  } cases[] = {
      {"a new object", ctx_, "pods/ns/new", NewPod("ns", "new"), 0, true, 1},
      {"a taken name", ctx_, "pods/ns/taken", NewPod("ns", "taken"), 0, true, 1},
      {"an ended context", ended, "pods/ns/ended", NewPod("ns", "ended"), 0, true, 1},
      {"a resource version", ctx_, "pods/ns/rv", with_rv, 0, false, 0},
      {"a time to live", ctx_, "pods/ns/ttl", NewPod("ns", "ttl"), 60, true, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto then = std::make_shared<HeldExecutor>();
    auto out = EmptyPod();
    std::optional<Error> answer;
    in_process->CreateAsync(tc.ctx, tc.key, tc.obj, out, tc.ttl, then, [&](Error e) { answer = std::move(e); });
    if (tc.posted) {
      EXPECT_FALSE(answer) << "answered before its executor ran";
      for (int i = 0; i < 4 && !answer; ++i) then->RunNext();  // the lease's answer, then the commit's
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(then->held(), 0u);
    EXPECT_EQ(then->posts(), tc.posts);
    // The same create again, by Create, on a name of its own where the
    // first one took it.
    const bool taken = tc.key == "pods/ns/taken";
    auto sync_out = EmptyPod();
    Error sync = store_->Create(tc.ctx, taken ? tc.key : tc.key + "-sync", tc.obj, sync_out, tc.ttl);
    EXPECT_EQ(answer->Text().empty(), sync.Text().empty()) << answer->Text() << " / " << sync.Text();
    EXPECT_EQ(IsKeyExists(*answer), IsKeyExists(sync));
    if (*answer) continue;
    EXPECT_EQ(P(out).ObjectMeta.Name, P(tc.obj).ObjectMeta.Name);
    auto got = EmptyPod();
    ASSERT_FALSE(store_->Get(ctx_, tc.key, "", got, false)) << "the answered create is not seen";
    EXPECT_EQ(RV(got), RV(out));
    EXPECT_EQ(Raw("/registry/" + tc.key).second != 0, tc.ttl != 0);
  }
}

// An update and a delete without waiting answer what their waiting forms
// answer: every step after a store call runs on the executor they are
// given (never on the member's thread), the update's function again on
// the fresh state after a conflict, the preconditions checked on the
// stored state; one post a store call, the member making a write's answer
// in it.
TEST_F(StoreTest, UpdateAndDeleteWithoutWaitingRunTheirStepsOnTheirExecutor) {
  auto in_process = InProcess();
  ASSERT_NE(in_process, nullptr);
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/u", NewPod("ns", "u"), nullptr, 0));
  const std::thread::id test_thread = std::this_thread::get_id();
  auto then = std::make_shared<HeldExecutor>();
  // Runs posted steps until `answer` is set; every step is posted.
  auto run = [&](const std::optional<Error>& answer) {
    for (int i = 0; i < 10 && !answer; ++i) then->RunNext();
  };

  // The first try meets another writer: the second try runs on the state
  // that writer left.
  std::vector<std::string> seen;
  UpdateFunc relabel = [&](ObjectPtr cur, const ResponseMeta&) {
    EXPECT_EQ(std::this_thread::get_id(), test_thread);
    seen.push_back(P(cur).ObjectMeta.Labels["by"]);
    if (seen.size() == 1) {
      EXPECT_FALSE(store_->GuaranteedUpdate(
          ctx_, "pods/ns/u", EmptyPod(), false, nullptr,
          [](ObjectPtr c, const ResponseMeta&) {
            P(c).ObjectMeta.Labels["by"] = "other";
            return UpdateResult{c, std::nullopt, {}};
          },
          nullptr));
    }
    P(cur).ObjectMeta.Labels["v"] = "mine";
    return UpdateResult{cur, std::nullopt, {}};
  };
  auto out = EmptyPod();
  std::optional<Error> answer;
  in_process->GuaranteedUpdateAsync(ctx_, "pods/ns/u", out, false, std::nullopt, relabel, nullptr, then,
                                    [&](Error e) { answer = std::move(e); });
  EXPECT_FALSE(answer) << "answered before its executor ran";
  EXPECT_TRUE(seen.empty()) << "updated before the store's read came back";
  run(answer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(then->posts(), 3u) << "the read, the transaction that met the other writer, the one that wrote";
  ASSERT_FALSE(*answer) << answer->Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"", "other"}));
  EXPECT_EQ(P(out).ObjectMeta.Labels["by"], "other");
  EXPECT_EQ(P(out).ObjectMeta.Labels["v"], "mine");
  EXPECT_EQ(RV(out), CurrentRev());

  // Refusals, as GuaranteedUpdate's and Delete's.
  Preconditions wrong{std::string("nope")};
  answer.reset();
  in_process->GuaranteedUpdateAsync(ctx_, "pods/ns/u", EmptyPod(), false, wrong, relabel, nullptr, then,
                                    [&](Error e) { answer = std::move(e); });
  run(answer);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(IsInvalidObject(*answer)) << answer->Text();
  answer.reset();
  in_process->GuaranteedUpdateAsync(ctx_, "pods/ns/none", EmptyPod(), false, std::nullopt, relabel, nullptr, then,
                                    [&](Error e) { answer = std::move(e); });
  run(answer);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(IsKeyNotFound(*answer)) << answer->Text();
  answer.reset();
  in_process->DeleteAsync(ctx_, "pods/ns/u", EmptyPod(), wrong, then, [&](Error e) { answer = std::move(e); });
  run(answer);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(IsInvalidObject(*answer)) << answer->Text();

  // Deleted, with and without preconditions: the last stored state.
  ASSERT_FALSE(store_->Create(ctx_, "pods/ns/plain", NewPod("ns", "plain"), nullptr, 0));
  for (const auto& [key, pre] : {std::pair<std::string, std::optional<Preconditions>>{"pods/ns/u", Preconditions{std::string("uid-u")}},
                                 {"pods/ns/plain", std::nullopt}}) {
    SCOPED_TRACE(key);
    auto gone = EmptyPod();
    answer.reset();
    size_t posts = then->posts();
    in_process->DeleteAsync(ctx_, key, gone, pre, then, [&](Error e) { answer = std::move(e); });
    EXPECT_FALSE(answer) << "answered before its executor ran";
    run(answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(then->posts() - posts, pre ? 2u : 1u) << "a read before a conditional delete, or the delete alone";
    ASSERT_FALSE(*answer) << answer->Text();
    EXPECT_EQ(P(gone).ObjectMeta.Namespace + "/" + P(gone).ObjectMeta.Name, key.substr(5));
    EXPECT_EQ(Raw("/registry/" + key).second, -1) << "still stored";
    answer.reset();
    in_process->DeleteAsync(ctx_, key, EmptyPod(), pre, then, [&](Error e) { answer = std::move(e); });
    run(answer);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(IsKeyNotFound(*answer)) << answer->Text();
  }
  EXPECT_EQ(then->held(), 0u);
}

TEST_F(StoreTest, EndedContextEndsTheCall) {
  auto [ctx, cancel] = request::WithCancel(Context());
  cancel();
  Error err = store_->Get(ctx, "pods/ns/a", "", EmptyPod(), true);
  ASSERT_TRUE(err);
  ASSERT_NE(err.status(), nullptr);
  EXPECT_TRUE(base::Is(*err.status(), request::kCanceled)) << err.Text();

  auto [dctx, dcancel] = request::WithTimeout(Context(), std::chrono::milliseconds(1));
  while (dctx.Err().ok()) std::this_thread::yield();
  err = store_->Create(dctx, "pods/ns/a", NewPod("ns", "a"), nullptr, 0);
  ASSERT_NE(err.status(), nullptr);
  EXPECT_TRUE(base::Is(*err.status(), request::kDeadlineExceeded)) << err.Text();
}

TEST(PathPrefixTest, Cleaning) {
  EXPECT_EQ(PathPrefix("/registry"), "/registry");
  EXPECT_EQ(PathPrefix("registry/"), "/registry");
  EXPECT_EQ(PathPrefix(""), "/");
}

}  // namespace
}  // namespace unicorv::server::storage::hoard3
