// The server's periodic compactor: started with the server when a retention
// is set, driven here through the compactor's clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "hoard/compactor/fake_clock_for_test.h"
#include "hoard/hoardserver/lone_member_test.h"
#include "hoard/hoardserver/server.h"

namespace unicorv::hoard::hoardserver {
namespace {

namespace fs = std::filesystem;

class AutoCompactionTest : public ::testing::Test {
 protected:
  ServerConfig Config(int retention_hours) {
    ServerConfig c = LoneMemberConfig(dir_);
    c.auto_compaction_retention = retention_hours;
    c.compactor_clock = &clock_;
    return c;
  }
  static std::unique_ptr<HoardServer> Start(ServerConfig c) {
    auto s = HoardServer::New(std::move(c));
    EXPECT_TRUE(s.ok()) << s.status().ToString();
    if (!s.ok()) return nullptr;
    EXPECT_TRUE((*s)->Start().ok());
    EXPECT_TRUE((*s)->ReadyNotify().WaitFor(std::chrono::seconds(60)));
    return std::move(*s);
  }
  static Context Ctx() { return Context::WithTimeout(std::chrono::seconds(30)); }

  ::unicorv::base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
  compactor::FakeClock clock_;
};

TEST_F(AutoCompactionTest, CompactsAtTheRevisionOfOneRetentionAgoAlsoWithAuthOn) {
  {
    // History first, and authentication on, so the compactor's requests
    // carry no user's token.
    auto s = Start(Config(0));
    ASSERT_TRUE(s);
    for (const char* v : {"v0", "v1", "v2"}) {
      pb::PutRequest p;
      p.set_key("k");
      p.set_value(v);
      ASSERT_TRUE(s->Put(Ctx(), p).ok());
    }
    pb::AuthUserAddRequest u;
    u.set_name("root");
    u.set_password("pw");
    ASSERT_TRUE(s->UserAdd(Ctx(), u).ok());
    pb::AuthUserGrantRoleRequest g;
    g.set_user("root");
    g.set_role("root");
    ASSERT_TRUE(s->UserGrantRole(Ctx(), g).ok());
    ASSERT_TRUE(s->AuthEnable(Ctx(), {}).ok());
    EXPECT_TRUE(s->Stop().ok());
  }
  auto s = Start(Config(1));
  ASSERT_TRUE(s);
  const int64_t start_rev = s->KV().Rev();  // sampled when the server started
  ASSERT_GE(start_rev, 4);
  const int64_t before = s->KV().FirstRev();
  // A later write: the compaction point is the older sample, not the head.
  pb::AuthenticateRequest login;
  login.set_name("root");
  login.set_password("pw");
  auto token = s->Authenticate(Ctx(), login);
  ASSERT_TRUE(token.ok()) << token.status().ToString();
  pb::PutRequest p;
  p.set_key("k");
  p.set_value("v3");
  ASSERT_TRUE(s->Put(Context::WithTimeout(std::chrono::seconds(30), token->token()), p).ok());
  ASSERT_GT(s->KV().Rev(), start_rev);
  // One sample per 5-minute check; an hour passes at the twelfth.
  for (int i = 0; i < 11; ++i) clock_.Tick();
  EXPECT_EQ(s->KV().FirstRev(), before);
  clock_.Tick();
  EXPECT_EQ(s->KV().FirstRev(), start_rev);
  EXPECT_TRUE(s->Stop().ok());
}

TEST_F(AutoCompactionTest, NegativeRetentionIsRefused) {
  EXPECT_EQ(HoardServer::New(Config(-1)).status().code(), base::Code::kInvalidArgument);
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
