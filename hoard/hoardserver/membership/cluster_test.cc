#include "hoard/hoardserver/membership/cluster.h"

#include <gtest/gtest.h>

#include "hoard/mvcc/backend/engine.h"

namespace unicorv::hoard::hoardserver::membership {
namespace {

TEST(MemberTest, IdDependsOnSortedUrlsAndToken) {
  auto a = NewMember("a", {"http://b:2", "http://a:1"}, "tok");
  auto b = NewMember("a", {"http://a:1", "http://b:2"}, "tok");
  EXPECT_EQ(a.id(), b.id());
  EXPECT_EQ(a.peerurls(0), "http://a:1");
  EXPECT_NE(a.id(), NewMember("a", {"http://a:1", "http://b:2"}, "other").id());
  EXPECT_NE(ComputeMemberID({"http://a:1"}, "tok"), ComputeMemberID({"http://a:1"}, "tok", 1));
}

TEST(RaftClusterTest, MembersAndVersionSurviveInTheBackend) {
  auto env = mvcc::backend::NewMemEngineEnv();
  auto c = RaftCluster::FromURLsMap("hoard-cluster", {{"default", {"http://localhost:2380"}}});
  ASSERT_TRUE(c.ok());
  auto be = std::make_unique<mvcc::backend::Backend>(env, "db");
  (*c)->SetBackend(be.get());
  uint64_t id = (*c)->MemberIDs().at(0);
  EXPECT_EQ((*c)->ID(), ComputeClusterID({id}));
  (*c)->AddMember(*(*c)->MemberByID(id));
  (*c)->UpdateAttributes(id, "default", {"http://localhost:2379"});
  (*c)->SetVersion(*version::SemVer::Parse("3.1.0"));
  ASSERT_TRUE(be->Close().ok());

  auto be2 = std::make_unique<mvcc::backend::Backend>(env, "db");
  RaftCluster back;
  back.SetBackend(be2.get());
  ASSERT_TRUE(back.Recover().ok());
  auto m = back.MemberByID(id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->clienturls(0), "http://localhost:2379");
  EXPECT_EQ(back.Version()->String(), "3.1.0");
  ASSERT_TRUE(be2->Close().ok());
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::membership
