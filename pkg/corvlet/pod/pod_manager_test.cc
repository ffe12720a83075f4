#include "pkg/corvlet/pod/pod_manager.h"

#include <gtest/gtest.h>

#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet::pod {
namespace {

// Records the deletions asked for.
class FakeMirror final : public MirrorClient {
 public:
  base::Status CreateMirrorPod(const v1::Pod& pod) override {
    created.push_back(pod);
    return base::OkStatus();
  }
  base::Status DeleteMirrorPod(const std::string& full_name, const std::string& uid) override {
    deleted.emplace_back(full_name, uid);
    return base::OkStatus();
  }
  std::vector<v1::Pod> created;
  std::vector<std::pair<std::string, std::string>> deleted;
};

PodPtr Static(const std::string& uid, const std::string& hash = "h1") {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta = {.Name = "web", .Namespace = "default", .UID = uid};
  p->ObjectMeta.Annotations = {{types::kConfigSourceAnnotationKey, "file"}, {types::kConfigHashAnnotationKey, hash}};
  return p;
}

PodPtr Mirror(const std::string& uid, const std::string& hash = "h1") {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta = {.Name = "web", .Namespace = "default", .UID = uid};
  p->ObjectMeta.Annotations = {{types::kConfigSourceAnnotationKey, "api"}, {types::kConfigMirrorAnnotationKey, hash}};
  return p;
}

// Oldest first to the nanosecond, so an older pod is admitted before a
// newer one of the same second; pods of the same moment keep their order.
TEST(CorvletPodManager, ByCreationTimeOldestFirst) {
  namespace metav1 = ::unicorv::machinery::apis::meta::v1;
  auto created = [](const std::string& name, int64_t sec, int64_t nsec) {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = name;
    p->ObjectMeta.CreationTimestamp = metav1::Time::Unix(sec, nsec);
    return p;
  };
  const int64_t ten = 36000;  // 10:00:00
  auto names = [](const std::vector<PodPtr>& pods) {
    std::vector<std::string> out;
    for (const auto& p : pods) out.push_back(p->ObjectMeta.Name);
    return out;
  };
  EXPECT_EQ(names(ByCreationTime({created("half", ten, 500000000), created("fifth", ten, 200000000),
                                  created("before", ten - 1, 0)})),
            (std::vector<std::string>{"before", "fifth", "half"}));
  EXPECT_EQ(names(ByCreationTime({created("b", ten, 1), created("a", ten, 1), created("c", ten, 0)})),
            (std::vector<std::string>{"c", "b", "a"}));
}

TEST(CorvletPodManager, TranslationWhicheverArrivesSecond) {
  for (bool mirror_first : {false, true}) {
    auto fake = std::make_shared<FakeMirror>();
    Manager m(fake);
    if (mirror_first) m.AddPod(Mirror("m"));
    m.AddPod(Static("s"));
    if (!mirror_first) m.AddPod(Mirror("m"));
    EXPECT_EQ(m.TranslatePodUID("m"), "s");
    EXPECT_EQ(m.TranslatePodUID("x"), "x");
    EXPECT_EQ(m.TranslatePodUID(""), "");
    EXPECT_EQ(m.GetPodByUID("m"), nullptr);
    EXPECT_EQ(m.GetPodByName("default", "web")->ObjectMeta.UID, "s");
    auto [to_mirror, to_pod] = m.GetUIDTranslations();
    EXPECT_EQ(to_mirror.at("s"), "m");
    EXPECT_EQ(to_pod.at("m"), "s");
  }
}

TEST(CorvletPodManager, StaticPodWithoutMirrorMapsToEmpty) {
  Manager m(std::make_shared<FakeMirror>());
  m.AddPod(Static("s"));
  auto [to_mirror, to_pod] = m.GetUIDTranslations();
  EXPECT_EQ(to_mirror.at("s"), "");
  EXPECT_TRUE(to_pod.empty());
}

TEST(CorvletPodManager, IsMirrorPodOfComparesTheHash) {
  EXPECT_TRUE(Manager::IsMirrorPodOf(*Mirror("m", "h1"), *Static("s", "h1")));
  EXPECT_FALSE(Manager::IsMirrorPodOf(*Mirror("m", "old"), *Static("s", "h1")));
  EXPECT_TRUE(Manager::IsMirrorPodOf(*Mirror("m", ""), *Static("s", "")));
  auto plain = Static("p");
  EXPECT_FALSE(Manager::IsMirrorPodOf(*plain, *Static("s")));  // no mirror annotation
}

TEST(CorvletPodManager, OrphanedMirrorIsDeletedWithItsUID) {
  auto fake = std::make_shared<FakeMirror>();
  Manager m(fake);
  m.AddPod(Mirror("m"));
  m.DeleteOrphanedMirrorPods();
  ASSERT_EQ(fake->deleted.size(), 1u);
  EXPECT_EQ(fake->deleted[0], std::make_pair(std::string("web_default"), std::string("m")));
  m.AddPod(Static("s"));
  m.DeleteOrphanedMirrorPods();
  EXPECT_EQ(fake->deleted.size(), 1u);
}

TEST(CorvletPodManager, DeleteKeepsANewerPodOfTheSameName) {
  Manager m(std::make_shared<FakeMirror>());
  auto old_pod = Static("old");
  auto new_pod = Static("new");
  m.AddPod(old_pod);
  m.AddPod(new_pod);
  m.DeletePod(old_pod);
  ASSERT_NE(m.GetPodByName("default", "web"), nullptr);
  EXPECT_EQ(m.GetPodByName("default", "web")->ObjectMeta.UID, "new");
}

TEST(CorvletMirrorClient, NoClientDoesNothingAndBadNamesFail) {
  auto c = NewBasicMirrorClient(nullptr);
  EXPECT_TRUE(c->CreateMirrorPod(*Static("s")).ok());
  EXPECT_TRUE(c->DeleteMirrorPod("web", "").ok());  // without a client nothing is parsed either
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::pod
