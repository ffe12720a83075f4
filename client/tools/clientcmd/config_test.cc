#include "client/tools/clientcmd/config.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "client/tools/clientcmd/test_dir.h"

namespace unicorv::client::tools::clientcmd {
namespace {

using testing::TestDir;

class WriteBackTest : public ::testing::Test {
 protected:
  // Two listed files: a holds cluster ca and the current context, b holds
  // cluster cb and user u with an auth provider.
  void SetUp() override {
    a_ = dir_.Write("a", "current-context: ctx\nclusters: [{name: ca, cluster: {server: https://a}}]\n"
                         "contexts: [{name: ctx, context: {cluster: ca, user: u}}]\n");
    b_ = dir_.Write("b", "clusters: [{name: cb, cluster: {server: https://b, certificate-authority: ca.crt}}]\n"
                         "users: [{name: u, user: {auth-provider: {name: oidc, config: {id-token: old}}}}]\n");
    rules_ = std::make_shared<ClientConfigLoadingRules>();
    rules_->Precedence = {b_, a_};  // not in sorted order on purpose
  }

  api::Config Start() {
    auto c = rules_->GetStartingConfig();
    EXPECT_TRUE(c.ok()) << c.status().ToString();
    return c.ok() ? *c : api::NewConfig();
  }
  static api::Config FileOf(const std::string& path) {
    auto c = LoadFromFile(path);
    EXPECT_TRUE(c.ok()) << c.status().ToString();
    return c.ok() ? *c : api::NewConfig();
  }

  TestDir dir_;
  std::string a_, b_;
  std::shared_ptr<ClientConfigLoadingRules> rules_;
};

TEST_F(WriteBackTest, ChangedEntriesGoBackToTheirOwnFile) {
  api::Config c = Start();
  c.Clusters["cb"] = std::make_shared<api::Cluster>(*c.Clusters["cb"]);
  c.Clusters["cb"]->Server = "https://b2";
  std::string a_before = TestDir::Read(a_);
  ASSERT_TRUE(ModifyConfig(*rules_, c, true).ok());
  EXPECT_EQ(TestDir::Read(a_), a_before);
  api::Config b = FileOf(b_);
  EXPECT_EQ(b.Clusters.at("cb")->Server, "https://b2");
  EXPECT_EQ(b.Clusters.at("cb")->CertificateAuthority, "ca.crt");  // relative again
  EXPECT_FALSE(std::filesystem::exists(a_ + ".lock"));
  EXPECT_FALSE(std::filesystem::exists(b_ + ".lock"));
  // The loader's order is untouched: b still comes first.
  EXPECT_EQ(rules_->Precedence, (std::vector<std::string>{b_, a_}));
}

TEST_F(WriteBackTest, NewAndRemovedEntries) {
  api::Config c = Start();
  c.Clusters["new"] = std::make_shared<api::Cluster>(api::Cluster{.Server = "https://n"});
  c.Clusters.erase("ca");
  ASSERT_TRUE(ModifyConfig(*rules_, c, false).ok());
  api::Config b = FileOf(b_);  // the default file: the first listed file that exists
  EXPECT_EQ(b.Clusters.at("new")->Server, "https://n");
  api::Config a = FileOf(a_);
  EXPECT_FALSE(a.Clusters.contains("ca"));
  EXPECT_TRUE(a.Contexts.contains("ctx"));
  EXPECT_EQ(Start().Clusters.size(), 2u);
}

TEST_F(WriteBackTest, CurrentContextAndPreferences) {
  api::Config c = Start();
  c.CurrentContext = "other";
  ASSERT_TRUE(ModifyConfig(*rules_, c, false).ok());
  EXPECT_EQ(FileOf(b_).CurrentContext, "other");  // into the default file
  EXPECT_EQ(Start().CurrentContext, "other");

  c.CurrentContext = "";
  ASSERT_TRUE(ModifyConfig(*rules_, c, false).ok());
  EXPECT_EQ(FileOf(b_).CurrentContext, "");  // the first listed file that sets one
  EXPECT_EQ(FileOf(a_).CurrentContext, "ctx");

  c = Start();
  c.Preferences.Colors = true;
  ASSERT_TRUE(ModifyConfig(*rules_, c, false).ok());
  EXPECT_TRUE(FileOf(b_).Preferences.Colors);

  ClientConfigLoadingRules nothing;
  api::Config want = api::NewConfig();
  want.Preferences.Colors = true;
  EXPECT_EQ(ModifyConfig(nothing, want, false).message(), "no config found to write preferences");
  api::Config clear = api::NewConfig();
  ClientConfigLoadingRules none_set;
  none_set.Precedence = {dir_.Write("plain", "")};
  // Nothing sets a current context, and none is asked for: nothing to do.
  EXPECT_TRUE(ModifyConfig(none_set, clear, false).ok());
}

TEST_F(WriteBackTest, PreferencesSkipAnEmptyListItem) {
  // b already holds the new preferences and a turns colours on; the empty
  // item between them (as "a::b" in the environment gives) names no file,
  // so the preferences go to a instead of failing on a file named "".
  b_ = dir_.Write("b", "preferences: {extensions: [{name: e, extension: 1}]}\n");
  a_ = dir_.Write("a", "preferences: {colors: true}\n");
  rules_->Precedence = {b_, "", a_};
  api::Config c = Start();
  ASSERT_TRUE(c.Preferences.Colors);
  c.Preferences.Colors = false;
  std::string b_before = TestDir::Read(b_);
  ASSERT_TRUE(ModifyConfig(*rules_, c, false).ok());
  EXPECT_EQ(TestDir::Read(b_), b_before);
  api::Config a = FileOf(a_);
  EXPECT_FALSE(a.Preferences.Colors);
  EXPECT_TRUE(a.Preferences.Extensions.contains("e"));
}

TEST_F(WriteBackTest, ExplicitFileTakesNoLock) {
  ClientConfigLoadingRules rules;
  rules.ExplicitPath = a_;
  // A lock held on the explicit file does not matter: it is not listed.
  dir_.Write("a.lock", "");
  api::Config c = *rules.GetStartingConfig();
  c.CurrentContext = "x";
  ASSERT_TRUE(ModifyConfig(rules, c, false).ok());
  EXPECT_EQ(FileOf(a_).CurrentContext, "x");
}

TEST_F(WriteBackTest, HeldLockTimesOutAndStaleLockIsTakenOver) {
  dir_.Write("a.lock", "");
  api::Config c = Start();
  c.CurrentContext = "x";
  LockOptions quick{.wait = std::chrono::milliseconds(0)};
  base::Status s = ModifyConfig(*rules_, c, false, quick);
  EXPECT_TRUE(base::Is(s, kErrLockTimeout)) << s.ToString();
  EXPECT_FALSE(std::filesystem::exists(b_ + ".lock"));  // released after the failure

  // The same lock left long ago by a writer that died.
  struct utimbuf old = {.actime = 1000, .modtime = 1000};
  ASSERT_EQ(::utime((a_ + ".lock").c_str(), &old), 0);
  ASSERT_TRUE(ModifyConfig(*rules_, c, false, quick).ok());
  EXPECT_EQ(Start().CurrentContext, "x");
  EXPECT_FALSE(std::filesystem::exists(a_ + ".lock"));
}

TEST_F(WriteBackTest, StaleLockThatCannotBeRemovedIsWaitedFor) {
  // Old enough to be taken over, but no unlink removes a directory.
  ASSERT_TRUE(std::filesystem::create_directory(a_ + ".lock"));
  struct utimbuf old = {.actime = 1000, .modtime = 1000};
  ASSERT_EQ(::utime((a_ + ".lock").c_str(), &old), 0);
  api::Config c = Start();
  c.CurrentContext = "x";
  base::Status s = ModifyConfig(*rules_, c, false, LockOptions{.wait = std::chrono::milliseconds(0)});
  EXPECT_TRUE(base::Is(s, kErrLockTimeout)) << s.ToString();
  EXPECT_EQ(Start().CurrentContext, "ctx");
  EXPECT_FALSE(std::filesystem::exists(b_ + ".lock"));
}

TEST_F(WriteBackTest, PersistWritesSettingsAndReportsFailure) {
  auto persister = NewPersister(rules_, "u", LockOptions{.wait = std::chrono::milliseconds(0)});
  ASSERT_TRUE(persister->Persist({{"id-token", "new"}}).ok());
  EXPECT_EQ(FileOf(b_).AuthInfos.at("u")->AuthProvider->Config,
            (std::map<std::string, std::string>{{"id-token", "new"}}));

  // A user without a provider, or an unknown user: nothing to write.
  std::string before = TestDir::Read(b_);
  EXPECT_TRUE(NewPersister(rules_, "nobody")->Persist({{"k", "v"}}).ok());
  EXPECT_EQ(TestDir::Read(b_), before);

  // A write that cannot happen is returned, not reported as success.
  dir_.Write("b.lock", "");
  base::Status s = persister->Persist({{"id-token", "newer"}});
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message().find("newer"), std::string::npos);
  EXPECT_EQ(TestDir::Read(b_), before);
}

TEST(WriteToFileTest, ModesAndRoundTrip) {
  TestDir dir;
  api::Config c = api::NewConfig();
  c.CurrentContext = "x";
  c.Clusters["k"] = std::make_shared<api::Cluster>(api::Cluster{.Server = "https://k"});
  std::string path = dir.File("new/dir/config");
  ASSERT_TRUE(WriteToFile(c, path).ok());
  EXPECT_EQ(TestDir::Mode(path), 0600);
  EXPECT_EQ(TestDir::Mode(dir.File("new/dir")), 0755);
  auto back = LoadFromFile(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->CurrentContext, "x");
  EXPECT_EQ(back->Clusters.at("k")->Server, "https://k");
  EXPECT_EQ(back->Clusters.at("k")->LocationOfOrigin, path);

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteToFile(c, path).ok());
  EXPECT_EQ(TestDir::Mode(path), 0640);  // an existing file keeps its mode
  for (const auto& e : std::filesystem::directory_iterator(dir.File("new/dir"))) {
    EXPECT_EQ(e.path().filename(), "config");  // no temporary file left
  }
}

TEST(WriteToFileTest, LinkedFileIsWrittenThroughTheLink) {
  TestDir dir;
  std::string real = dir.Write("dotfiles/config", "current-context: old\n");
  std::string link = dir.File("config");
  std::filesystem::create_symlink("dotfiles/config", link);
  api::Config c = api::NewConfig();
  c.CurrentContext = "new";
  ASSERT_TRUE(WriteToFile(c, link).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(LoadFromFile(real)->CurrentContext, "new");
}

TEST(CodecEdgeTest, CommentOnlyFileIsEmpty) {
  TestDir dir;
  auto c = LoadFromFile(dir.Write("c", "# nothing here\n"));
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  EXPECT_TRUE(c->Clusters.empty());
}

TEST(WriteToFileTest, FailedWriteIsReturnedAndOldContentKept) {
  TestDir dir;
  std::string blocker = dir.Write("file", "x");
  api::Config c = api::NewConfig();
  EXPECT_FALSE(WriteToFile(c, blocker + "/config").ok());  // a file where a directory must be

  // A listed file whose directory cannot be made: ModifyConfig says so.
  ClientConfigLoadingRules rules;
  rules.Precedence = {blocker + "/config"};
  c.CurrentContext = "y";
  EXPECT_FALSE(ModifyConfig(rules, c, false).ok());
  EXPECT_EQ(TestDir::Read(blocker), "x");
}

}  // namespace
}  // namespace unicorv::client::tools::clientcmd
