// Lists without a resource version read the store; each item the watch
// cache holds at the item's mod revision is written from the cache's kept
// bytes and every other one is decoded. Every answer must be byte for byte
// the one decoding and encoding every item gives: each case lists a real
// store behind a watch cache twice, through the registry store and through
// a lister that only lists, and counts the storage's decodes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "machinery/runtime/codec.h"
#include "server/endpoints/handlers/cached_store_testing.h"
#include "server/storage/hoard3/store.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::endpoints::handlers {
namespace {

using namespace cachedtest;  // NOLINT(build/namespaces)

// The storage's codec, counting what it decodes.
class CountingCodec final : public runtime::Codec {
 public:
  explicit CountingCodec(std::shared_ptr<const runtime::Codec> inner) : inner_(std::move(inner)) {}
  base::Status Encode(const runtime::Object& obj, std::string* out) const override { return inner_->Encode(obj, out); }
  base::Result<runtime::DecodeResult> Decode(std::string_view data, const runtime::GroupVersionKind* defaults,
                                             const ObjectPtr& into) const override {
    decodes.fetch_add(1);
    return inner_->Decode(data, defaults, into);
  }
  mutable std::atomic<int> decodes{0};

 private:
  std::shared_ptr<const runtime::Codec> inner_;
};

// A registry store over a watch cache over the real store; `in_process`:
// reached as the API server reaches it, without the connection (the store's
// lists then read its key index first).
class StoredEnv {
 public:
  explicit StoredEnv(bool in_process) : codec_(std::make_shared<CountingCodec>(storage::testing::CoreProtobufCodec())) {
    EXPECT_TRUE(hoard_.Started().ok()) << hoard_.Started().ToString();
    if (in_process) hoard_.ServeLocally();
    client_ = hoard_.NewClient();
    env_ = std::make_unique<Env>(Pods(), std::shared_ptr<storage::Interface>(storage::hoard3::New(
                                             client_, codec_, "/registry", storage::value::IdentityTransformer())));
  }
  ~StoredEnv() {
    env_.reset();
    if (client_) (void)client_->Close();
  }

  // Stores bytes under a pod's key as another writer left them, and waits
  // until the cache has them (unless they do not decode).
  void PutBytes(const std::string& ns, const std::string& name, const std::string& bytes, bool wait = true) {
    auto put = client_->kv().Put(hoard::clientv3::Context(), "/registry/pods/" + ns + "/" + name, bytes);
    ASSERT_TRUE(put.ok()) << put.status().ToString();
    if (!wait) return;
    ASSERT_TRUE(env_->cache().watch_cache().WaitFreshFor(static_cast<uint64_t>(put->header().revision()),
                                                         std::chrono::seconds(30), {}));
  }
  // What the storage's codec writes for `obj` as it is (no defaults added).
  std::string Encoded(const ObjectPtr& obj) {
    std::string bytes;
    EXPECT_TRUE(codec_->Encode(*obj, &bytes).ok());
    return bytes;
  }

  Env& env() { return *env_; }
  int decodes() const { return codec_->decodes.load(); }

 private:
  storage::testing::EmbeddedStore hoard_;
  std::shared_ptr<hoard::clientv3::Client> client_;
  std::shared_ptr<CountingCodec> codec_;
  std::unique_ptr<Env> env_;
};

struct Case {
  std::string target;
  std::string accept;
  int decodes;  // by the store's path; -1: not counted
  int status = 200;
};

void ExpectSameAnswers(StoredEnv& s, const std::vector<Case>& cases) {
  const RequestScope scope = testing::PodScope();
  auto shared = ListResource(s.env().store(), nullptr, scope, false, std::chrono::seconds(0));
  auto whole = ListResource(std::make_shared<WholeLister>(s.env().store()), nullptr, scope, false,
                            std::chrono::seconds(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.accept);
    const testing::Req r{.target = c.target, .accept = c.accept};
    auto want = Serve(whole, r);
    const int before = s.decodes();
    auto got = Serve(shared, r);
    if (c.decodes >= 0) EXPECT_EQ(s.decodes() - before, c.decodes);
    EXPECT_EQ(want.status, c.status) << want.body;
    EXPECT_EQ(got.status, want.status) << got.body;
    EXPECT_EQ(got.header[http::bh::field::content_type], want.header[http::bh::field::content_type]);
    EXPECT_EQ(got.body, want.body);
    // Again, now from the bytes the first list kept.
    EXPECT_EQ(Serve(shared, r).body, want.body);
  }
}

// A pod as another writer stored it: none of the defaults a decode adds,
// a stale link and version of its own.
ObjectPtr Undefaulted(const std::string& ns, const std::string& name) {
  api::Pod p;
  p.ObjectMeta.Namespace = ns;
  p.ObjectMeta.Name = name;
  p.ObjectMeta.SelfLink = "/stale/link";
  p.ObjectMeta.ResourceVersion = "7";
  p.ObjectMeta.Labels = {{"app", "web"}};
  api::Container c;
  c.Name = "app";
  c.Image = "busybox";
  p.Spec.Containers.push_back(c);
  return runtime::MakeObject(std::move(p));
}

// Each case over the connection (false) and in the process (true).
class ListStoredTest : public ::testing::TestWithParam<bool> {};

TEST_P(ListStoredTest, ItemsHeldAtTheirRevisionAreSplicedTheRestDecoded) {
  StoredEnv s(GetParam());
  Env& env = s.env();
  env.Put(Pod("ns", "a", "n1", {{"app", "web"}}));
  env.Put(Pod("ns", "b", "n2", {{"app", "db"}}));
  env.Put(Pod("ns", "c", "", {{"app", "web"}}));
  env.Put(Pod("other", "d", "n1"));
  s.PutBytes("ns", "e", s.Encoded(Undefaulted("ns", "e")));
  env.Put(Pod("ns", "b", "n3", {{"app", "db"}}), true);
  const std::string pb = kProtobuf;
  // Every item is held at its revision: no decode, in every form.
  ExpectSameAnswers(s, {
                           {"/api/v1/namespaces/ns/pods", "", 0},
                           {"/api/v1/namespaces/ns/pods", pb, 0},
                           {"/api/v1/namespaces/ns/pods", "application/json;pretty=1", 0},
                           {"/api/v1/namespaces/ns/pods?pretty=1", "", 0},
                           {"/api/v1/namespaces/ns/pods", "*/*", 0},
                           {"/api/v1/namespaces/ns/pods?labelSelector=app%3Dweb", pb, 0},
                           {"/api/v1/namespaces/ns/pods?fieldSelector=spec.nodeName%3Dn1", "", 0},
                           {"/api/v1/namespaces/ns/pods?limit=1", pb, 0},
                           {"/api/v1/namespaces/none/pods", pb, 0},
                           {"/api/v1/namespaces/none/pods", "", 0},
                           {"/api/v1/pods", pb, 0},
                           {"/api/v1/pods", "", 0},
                       });
  // Not spliced (another form, a version): the usual path, decoding as it does.
  ExpectSameAnswers(s, {
                           {"/api/v1/namespaces/ns/pods", "application/yaml", 4},
                           {"/api/v1/namespaces/ns/pods?resourceVersion=0", pb, 0},
                       });
}

TEST_P(ListStoredTest, ItemsTheCacheDoesNotHoldAtTheStoresRevisionAreDecoded) {
  StoredEnv s(GetParam());
  Env& env = s.env();
  env.Put(Pod("ns", "a", "", {{"app", "web"}}));
  auto [before_bind, err] = env.cache().watch_cache().WaitUntilFreshAndList(0, {});
  ASSERT_FALSE(err) << err.Text();
  env.Put(Pod("ns", "a", "n1", {{"app", "web"}}), true);
  env.Put(Pod("ns", "b", "n2", {{"app", "db"}}));
  env.Put(Pod("ns", "c", "n2", {{"app", "web"}}));
  s.PutBytes("ns", "e", s.Encoded(Undefaulted("ns", "e")));
  auto [now, now_err] = env.cache().watch_cache().WaitUntilFreshAndList(0, {});
  ASSERT_FALSE(now_err) << now_err.Text();
  ASSERT_EQ(now.Items.size(), 4u);
  // The cache as a lagging one would be: `a` before its bind, `c` and the
  // other writer's `e` not yet there; `b` as stored.
  ASSERT_TRUE(env.cache()
                  .watch_cache()
                  .Replace({before_bind.Items[0].Object, now.Items[1].Object}, std::to_string(1))
                  .ok());
  const std::string pb = kProtobuf;
  ExpectSameAnswers(s, {
                           {"/api/v1/namespaces/ns/pods", pb, 3},
                           {"/api/v1/namespaces/ns/pods", "", 3},
                           {"/api/v1/namespaces/ns/pods", "application/json;pretty=1", 3},
                           {"/api/v1/namespaces/ns/pods?labelSelector=app%3Dweb", pb, 3},
                           {"/api/v1/namespaces/ns/pods?fieldSelector=spec.nodeName%3Dn2", "", 3},
                       });
}

TEST_P(ListStoredTest, AnItemThatDoesNotDecodeFailsTheListAsDecodingFailsIt) {
  StoredEnv s(GetParam());
  Env& env = s.env();
  env.Put(Pod("bad", "a", "n1"));
  env.Put(Pod("good", "a", "n1"));
  std::string cut = s.Encoded(Pod("bad", "b", "n1"));
  cut.resize(cut.size() / 2);
  // The cache's own watch fails on it too and may list again meanwhile: its
  // decodes are not counted.
  s.PutBytes("bad", "b", cut, false);
  const std::string pb = kProtobuf;
  ExpectSameAnswers(s, {
                           {"/api/v1/namespaces/bad/pods", pb, -1, 500},
                           {"/api/v1/namespaces/bad/pods", "", -1, 500},
                           {"/api/v1/namespaces/good/pods", pb, -1},
                       });
}

INSTANTIATE_TEST_SUITE_P(Reads, ListStoredTest, ::testing::Bool());

}  // namespace
}  // namespace unicorv::server::endpoints::handlers
