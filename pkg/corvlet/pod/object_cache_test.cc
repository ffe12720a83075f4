#include "pkg/corvlet/pod/object_cache.h"

#include <gtest/gtest.h>

#include <limits>

namespace unicorv::pkg::corvlet::pod {
namespace {

struct Fetches {
  std::vector<std::string> versions_asked;  // resource version of each call
  std::function<std::pair<v1::Secret, machinery::util::errors::Error>()> answer;
};

ObjectKind<v1::Secret> FakeKind(std::shared_ptr<Fetches> f) {
  return {"secret",
          [](const v1::Pod& p) {
            std::set<std::string> out;
            for (const auto& s : p.Spec.ImagePullSecrets) out.insert(s.Name);
            return out;
          },
          [f](const std::string&, const std::string&, const std::string& rv) {
            f->versions_asked.push_back(rv);
            return f->answer();
          }};
}

v1::Pod PodNaming(const std::string& name, std::vector<std::string> secrets) {
  v1::Pod p;
  p.ObjectMeta.Name = name;
  p.ObjectMeta.Namespace = "ns";
  for (auto& s : secrets) p.Spec.ImagePullSecrets.push_back({s});
  return p;
}

v1::Secret Secret(const std::string& rv) {
  v1::Secret s;
  s.ObjectMeta.ResourceVersion = rv;
  return s;
}

class CorvletObjectCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<Fetches> f_ = std::make_shared<Fetches>();
  base::clock::FakeClock clock_;
  std::optional<std::chrono::seconds> ttl_;
  CachingObjectManager<v1::Secret> m_{FakeKind(f_), [this] { return ttl_; }, &clock_};
};

TEST_F(CorvletObjectCacheTest, ReferenceCountsFollowThePods) {
  f_->answer = [] { return std::pair{Secret("1"), machinery::util::errors::Error()}; };
  EXPECT_EQ(m_.Get("ns", "s").second.Text(), "secret \"ns\"/\"s\" not registered");
  m_.RegisterPod(PodNaming("a", {"s"}));
  m_.RegisterPod(PodNaming("b", {"s"}));
  m_.UnregisterPod(PodNaming("a", {}));
  EXPECT_TRUE(m_.Get("ns", "s").first.has_value());
  // b now names t instead: t is readable, s is not.
  m_.RegisterPod(PodNaming("b", {"t"}));
  EXPECT_TRUE(m_.Get("ns", "t").first.has_value());
  EXPECT_FALSE(m_.Get("ns", "s").first.has_value());
}

// A static pod and its mirror pod have one namespace and name, so they
// share one registration: the later replaces the earlier, and removing
// either releases what the one registered last names.
TEST_F(CorvletObjectCacheTest, AStaticPodAndItsMirrorShareOneRegistration) {
  f_->answer = [] { return std::pair{Secret("1"), machinery::util::errors::Error()}; };
  auto registered = [&](const std::string& name) { return m_.Get("ns", name).first.has_value(); };
  m_.RegisterPod(PodNaming("web", {"s"}));
  m_.RegisterPod(PodNaming("web", {"t"}));  // the mirror pod
  EXPECT_FALSE(registered("s"));
  EXPECT_TRUE(registered("t"));
  m_.UnregisterPod(PodNaming("web", {"s"}));  // the static pod goes
  EXPECT_FALSE(registered("t"));
  EXPECT_FALSE(registered("s"));
  m_.UnregisterPod(PodNaming("web", {"t"}));  // nothing registered: no effect
  m_.RegisterPod(PodNaming("other", {"t"}));
  EXPECT_TRUE(registered("t"));
}

TEST_F(CorvletObjectCacheTest, LifetimeAndRefreshes) {
  f_->answer = [] { return std::pair{Secret("5"), machinery::util::errors::Error()}; };
  m_.RegisterPod(PodNaming("a", {"s"}));
  m_.Get("ns", "s");
  m_.Get("ns", "s");
  EXPECT_EQ(f_->versions_asked, (std::vector<std::string>{""}));  // one call within 60 s
  ttl_ = std::chrono::seconds(5);
  clock_.Step(std::chrono::seconds(6));
  m_.Get("ns", "s");
  EXPECT_EQ(f_->versions_asked.back(), "0");  // a refresh may come from the cache
  // Registering a pod that names it forces the next read to fetch afresh.
  m_.RegisterPod(PodNaming("b", {"s"}));
  m_.Get("ns", "s");
  EXPECT_EQ(f_->versions_asked.size(), 3u);
  EXPECT_EQ(f_->versions_asked.back(), "");
  // An older answer never replaces a newer one.
  clock_.Step(std::chrono::seconds(6));
  f_->answer = [] { return std::pair{Secret("4"), machinery::util::errors::Error()}; };
  EXPECT_EQ(m_.Get("ns", "s").first->ObjectMeta.ResourceVersion, "5");
  ttl_ = std::chrono::seconds(0);
  m_.Get("ns", "s");
  EXPECT_EQ(f_->versions_asked.size(), 5u);  // lifetime 0: every read fetches
  // The largest lifetime a node can name keeps the copy, whatever its size.
  ttl_ = std::chrono::seconds(std::numeric_limits<int64_t>::max());
  clock_.Step(std::chrono::hours(24));
  m_.Get("ns", "s");
  ttl_ = std::chrono::seconds(std::numeric_limits<int64_t>::min());
  m_.Get("ns", "s");
  EXPECT_EQ(f_->versions_asked.size(), 6u);  // only the second fetched
}

// Whether a fetched copy replaces the cached one, by their resource
// versions read as numbers: one that is no number reads as 0.
TEST_F(CorvletObjectCacheTest, AnOlderVersionNeverReplacesTheCachedOne) {
  struct Case {
    const char* cached;
    const char* fetched;
    bool replaces;
  } cases[] = {
      {"5", "6", true},
      {"5", "5", true},
      {"5", "4", false},
      {"5", "", false},
      {"5", "12abc", false},  // not 12
      {"abc", "1", true},
      {"5", "99999999999999999999", true},  // beyond the range: the largest
  };
  ttl_ = std::chrono::seconds(0);
  m_.RegisterPod(PodNaming("a", {"s"}));
  for (const auto& c : cases) {
    std::string version = c.cached;
    f_->answer = [&version] { return std::pair{Secret(version), machinery::util::errors::Error()}; };
    ASSERT_EQ(m_.Get("ns", "s").first->ObjectMeta.ResourceVersion, c.cached);
    version = c.fetched;
    EXPECT_EQ(m_.Get("ns", "s").first->ObjectMeta.ResourceVersion, c.replaces ? c.fetched : c.cached)
        << c.cached << " then " << c.fetched;
    m_.RegisterPod(PodNaming("a", {"s"}));  // a fresh record for the next case
  }
}

TEST_F(CorvletObjectCacheTest, FirstFailureIsNotStoredLaterOnesServeTheLastResult) {
  f_->answer = [] { return std::pair{v1::Secret(), machinery::util::errors::Error(base::Unavailable("down"))}; };
  m_.RegisterPod(PodNaming("a", {"s"}));
  EXPECT_EQ(m_.Get("ns", "s").second.Text(), "down");
  f_->answer = [] { return std::pair{Secret("1"), machinery::util::errors::Error()}; };
  EXPECT_TRUE(m_.Get("ns", "s").first.has_value());
  clock_.Step(std::chrono::seconds(61));
  f_->answer = [] { return std::pair{v1::Secret(), machinery::util::errors::Error(base::Unavailable("down"))}; };
  auto [got, err] = m_.Get("ns", "s");
  EXPECT_TRUE(got.has_value());
  EXPECT_TRUE(err.IsNull());
}

// A deleted object: its NotFound is kept and answered, and each read asks
// the server afresh (no "0": the watch cache may still hold the object),
// within the lifetime too, until the object is there again.
TEST_F(CorvletObjectCacheTest, ADeletedObjectIsNotFoundUntilItIsBack) {
  using machinery::util::errors::Error;
  namespace apierrors = ::unicorv::machinery::api::errors;
  f_->answer = [] { return std::pair{Secret("3"), Error()}; };
  m_.RegisterPod(PodNaming("a", {"s"}));
  EXPECT_TRUE(m_.Get("ns", "s").first.has_value());
  clock_.Step(std::chrono::seconds(61));
  f_->answer = [] { return std::pair{v1::Secret(), Error(apierrors::NewNotFound({"", "secrets"}, "s"))}; };
  for (int read = 0; read < 2; ++read) {
    auto [got, err] = m_.Get("ns", "s");
    EXPECT_FALSE(got.has_value()) << "read " << read;
    EXPECT_TRUE(apierrors::IsNotFound(err)) << "read " << read << ": " << err.Text();
  }
  EXPECT_EQ(f_->versions_asked, (std::vector<std::string>{"", "0", ""}));
  f_->answer = [] { return std::pair{Secret("9"), Error()}; };
  auto [back, err] = m_.Get("ns", "s");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(err.IsNull());
  EXPECT_EQ(back->ObjectMeta.ResourceVersion, "9");
  EXPECT_EQ(f_->versions_asked.back(), "");
  m_.Get("ns", "s");
  EXPECT_EQ(f_->versions_asked.size(), 4u);  // fresh again: no call
}

TEST(CorvletObjectTTL, FromTheNodesAnnotation) {
  std::shared_ptr<v1::Node> node;
  auto ttl = GetObjectTTLFromNodeFunc([&] { return node; });
  EXPECT_FALSE(ttl());
  node = std::make_shared<v1::Node>();
  node->ObjectMeta.Annotations[kObjectTTLAnnotationKey] = "5";
  EXPECT_EQ(*ttl(), std::chrono::seconds(5));
  node->ObjectMeta.Annotations[kObjectTTLAnnotationKey] = "-1";
  EXPECT_EQ(*ttl(), std::chrono::seconds(-1));
  node->ObjectMeta.Annotations[kObjectTTLAnnotationKey] = "+7";
  EXPECT_EQ(*ttl(), std::chrono::seconds(7));
  for (const char* bad : {"soon", "5s", "+", "+-5", ""}) {
    node->ObjectMeta.Annotations[kObjectTTLAnnotationKey] = bad;
    EXPECT_FALSE(ttl()) << bad;
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::pod
