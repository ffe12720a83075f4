#include "pkg/volume/git_repo/git_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "pkg/volume/empty_dir/empty_dir.h"
#include "pkg/volume/testing/fake_host.h"

namespace unicorv::pkg::volume::git_repo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(GitRepo, RepositoryProtocols) {
  const std::set<std::string> allowed{"https", "http", "ssh", "git"};
  for (const char* ok : {"https://example.invalid/r.git", "HTTP://h/r", "ssh://git@h/r", "git://h/r",
                         "git@host.example:team/repo.git"}) {
    EXPECT_TRUE(ValidateRepository(ok, allowed).ok()) << ok;
  }
  for (const char* bad : {"file:///srv/repo", "/srv/repo.git", "./repo", "repo", "-uhttps://x", "ext::sh -c id",
                          "", "ftp://h/r", "a b:c"}) {
    EXPECT_FALSE(ValidateRepository(bad, allowed).ok()) << bad;
  }
}

class GitRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_dir_.path();
    // A bare repository with two commits: "v1" tagged, then the head.
    const std::string work = root_ + "/work";
    fs::create_directories(work);
    Git(work, "init -q -b main .");
    std::ofstream(work + "/README") << "one";
    Git(work, "add README");
    Git(work, "-c user.name=t -c user.email=t@t commit -q -m one");
    Git(work, "tag v1");
    std::ofstream(work + "/README") << "two";
    Git(work, "-c user.name=t -c user.email=t@t commit -q -am two");
    Git(root_, "clone -q --bare work repo.git");
    host_ = std::make_unique<testing::FakeVolumeHost>(root_ + "/corvlet", nullptr);
    Settings settings;
    settings.allowed_protocols.insert("file");  // no server here: the test clones a local repository
    settings.command_timeout = std::chrono::seconds(60);
    ASSERT_TRUE(host_->InitPlugins({empty_dir::ProbeVolumePlugin(), ProbeVolumePlugin(settings)}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
    pod_ = std::make_shared<v1::Pod>();
    pod_->ObjectMeta.UID = "uid-9";
  }
  void Git(const std::string& dir, const std::string& args) {
    ASSERT_EQ(std::system(("cd '" + dir + "' && git " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
  std::unique_ptr<Mounter> MounterFor(const std::string& repo, const std::string& rev, const std::string& dir) {
    v1::Volume v;
    v.Name = "src";
    v.VolumeSource.GitRepo = v1::GitRepoVolumeSource{repo, rev, dir};
    return std::move(*plugin_->NewMounter(NewSpecFromVolume(v), pod_, {}));
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  base::testing::TempDir temp_dir_{"git_repo_test"};
  std::string root_;
  std::unique_ptr<testing::FakeVolumeHost> host_;
  std::shared_ptr<VolumePlugin> plugin_;
  std::shared_ptr<v1::Pod> pod_;
};

TEST_F(GitRepoTest, ClonesAtRevisionOnce) {
  auto m = MounterFor("file://" + root_ + "/repo.git", "v1", "");
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_EQ(Read(m->GetPath() + "/repo/README"), "one");
  fs::remove_all(m->GetPath() + "/repo");  // a second set-up runs no git command
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_FALSE(fs::exists(m->GetPath() + "/repo"));
  ASSERT_TRUE((*plugin_->NewUnmounter("src", "uid-9"))->TearDown().ok());
  EXPECT_FALSE(fs::exists(m->GetPath()));
}

TEST_F(GitRepoTest, DotDirectoryClonesIntoTheVolume) {
  auto m = MounterFor("file://" + root_ + "/repo.git", "", ".");
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_EQ(Read(m->GetPath() + "/README"), "two");
}

// A revision is checked out only in a tree it can tell: the volume itself
// for ".", else the clone's one entry. Beside a leftover entry it cannot
// tell which is the clone, so it checks out nothing and is not ready.
TEST_F(GitRepoTest, ARevisionBesideALeftoverEntryChecksOutNothing) {
  auto m = MounterFor("file://" + root_ + "/repo.git", "v1", "");
  fs::create_directories(m->GetPath());
  std::ofstream(m->GetPath() + "/leftover") << "x";
  auto st = m->SetUp(std::nullopt);
  EXPECT_THAT(st.message(), HasSubstr("unexpected directory contents: ["));
  EXPECT_THAT(st.message(), HasSubstr("leftover"));
  EXPECT_EQ(Read(m->GetPath() + "/repo/README"), "two");  // the clone stays at its head
  // Not ready: once the leftover is gone the next set-up clones again.
  fs::remove_all(m->GetPath() + "/repo");
  fs::remove(m->GetPath() + "/leftover");
  ASSERT_TRUE(m->SetUp(std::nullopt).ok());
  EXPECT_EQ(Read(m->GetPath() + "/repo/README"), "one");
}

// The pod's file-system group is applied only after a checkout; a plain
// clone keeps the ownership git gave it.
TEST_F(GitRepoTest, FileSystemGroupFollowsACheckoutOnly) {
  const gid_t own = getegid();
  const gid_t group = own == 4321 ? 4322 : 4321;
  struct Case {
    std::string rev;
    gid_t want;
  } cases[] = {{"v1", group}, {"", own}};
  for (const auto& c : cases) {
    pod_->ObjectMeta.UID = "uid-rev-" + c.rev;  // a pod each: a volume is set up once per pod
    auto m = MounterFor("file://" + root_ + "/repo.git", c.rev, "");
    ASSERT_TRUE(m->SetUp(static_cast<int64_t>(group)).ok()) << c.rev;
    struct stat st {};
    ASSERT_EQ(stat((m->GetPath() + "/repo/README").c_str(), &st), 0) << c.rev;
    EXPECT_EQ(st.st_gid, c.want) << "revision " << c.rev;
  }
}

TEST_F(GitRepoTest, TearDownOfAGoneDirectorySucceeds) {
  auto u = *plugin_->NewUnmounter("src", "uid-9");
  ASSERT_FALSE(fs::exists(u->GetPath()));
  EXPECT_TRUE(u->TearDown().ok());
}

TEST_F(GitRepoTest, RefusalsRunNoGit) {
  struct Case {
    std::string repo, rev, dir, error;
  } cases[] = {
      {root_ + "/repo.git", "", "", "protocol \"file\" is not allowed"},
      {"https://example.invalid/r.git", "", "../escape", "must be a relative path without '..'"},
      {"https://example.invalid/r.git", "", "/abs", "must be a relative path without '..'"},
      {"https://example.invalid/r.git", "--upload-pack=touch", "", "may not begin with '-'"},
      // The refused value is quoted with escapes: a bell by its name, a
      // code point that does not print by its number.
      {"https://example.invalid/r.git", "-\a\u200b", "", "git-repo revision \"-\\a\\u200b\" may not begin with '-'"},
      {"https://example.invalid/r.git", "", "../\a", "git-repo directory \"../\\a\" must be a relative path"},
  };
  Settings strict;
  strict.runner = nullptr;
  testing::FakeVolumeHost host(root_ + "/strict", nullptr);
  ASSERT_TRUE(host.InitPlugins({empty_dir::ProbeVolumePlugin(), ProbeVolumePlugin(strict)}).ok());
  auto plugin = *host.plugins().FindPluginByName(kPluginName);
  for (const auto& c : cases) {
    v1::Volume v;
    v.Name = "src";
    v.VolumeSource.GitRepo = v1::GitRepoVolumeSource{c.repo, c.rev, c.dir};
    auto m = *plugin->NewMounter(NewSpecFromVolume(v), pod_, {});
    EXPECT_THAT(m->SetUp(std::nullopt).message(), HasSubstr(c.error)) << c.repo << " " << c.dir;
    EXPECT_FALSE(fs::exists(m->GetPath())) << "nothing made for " << c.repo;
  }
  EXPECT_FALSE(fs::exists(root_ + "/escape"));
}

TEST_F(GitRepoTest, CloneFailureNamesTheArguments) {
  auto m = MounterFor("file://" + root_ + "/missing.git", "", "d");
  auto st = m->SetUp(std::nullopt);
  EXPECT_THAT(st.message(), HasSubstr("failed to exec 'git clone -- file://" + root_ + "/missing.git d': "));
}

}  // namespace
}  // namespace unicorv::pkg::volume::git_repo
