/*
 * Exercises the loading rules and the path functions against real files in a temporary directory,
 * with HOME and CORVCONFIG replaced for the tests that build the default rules. Most loading tests
 * write small documents, fill in the rules and check the merged result through MustLoad; those
 * that expect a failure call Load directly and look at the status. The Relativize tests work on
 * path text alone and need no files.
 */
#include "client/tools/clientcmd/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "client/tools/clientcmd/test_dir.h"

namespace unicorv::client::tools::clientcmd {
namespace {

using testing::ScopedEnv;
using testing::TestDir;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The configuration
// is returned even if the load failed, so the caller's checks still run.
api::Config MustLoad(const ClientConfigLoadingRules& rules) {
  api::Config c;
  base::Status s = rules.Load(&c);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return c;
}

TEST(LoadingRulesTest, EnvironmentListKeepsEmptyItemsAndDefaultsToFirst) {
  TestDir dir;
  std::string a = dir.File("a"), b = dir.File("b");
  ScopedEnv env("CORVCONFIG", (a + "::" + b).c_str());
  // The default rules include a migration under HOME, so HOME has to point into the test directory
  // or loading would touch the real one.
  ScopedEnv home("HOME", dir.path().c_str());
  auto rules = NewDefaultClientConfigLoadingRules();
  EXPECT_EQ(rules->Precedence, (std::vector<std::string>{a, "", b}));
  EXPECT_EQ(rules->GetDefaultFilename(), a);  // nothing exists yet
  dir.Write("b", "current-context: from-b\n");
  EXPECT_EQ(rules->GetDefaultFilename(), b);  // the first that exists
  // Loading passes over both the missing file "a" and the empty item before it reads "b".
  EXPECT_EQ(MustLoad(*rules).CurrentContext, "from-b");
}

TEST(LoadingRulesTest, HomeFileIsReadWithoutEnvironmentList) {
  TestDir dir;
  ScopedEnv env("CORVCONFIG", nullptr);
  // Must come before the rules are built, because the default path is computed from HOME at that
  // moment and stored in Precedence.
  ScopedEnv home("HOME", dir.path().c_str());
  dir.Write(".corv/config", "current-context: home\n");
  auto rules = NewDefaultClientConfigLoadingRules();
  EXPECT_EQ(rules->Precedence, (std::vector<std::string>{dir.File(".corv/config")}));
  EXPECT_EQ(MustLoad(*rules).CurrentContext, "home");
}

TEST(LoadingRulesTest, EmptyHomeGivesRelativeDefault) {
  using Rules = std::map<std::string, std::string>;
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(DefaultConfigFile(), ".corv/config");
    // The old file's path keeps its leading slash when there is no home.
    EXPECT_EQ(CurrentMigrationRules(), (Rules{{".corv/config", "/.corv/.corvconfig"}}));
  }
  ScopedEnv home("HOME", "/home/u");  // read again, not remembered
  EXPECT_EQ(CurrentMigrationRules(), (Rules{{"/home/u/.corv/config", "/home/u/.corv/.corvconfig"}}));
}

TEST(LoadingRulesTest, EnvironmentListHidesHomeFileButMigrationStillRuns) {
  TestDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  std::string listed = dir.Write("listed", "current-context: listed\n");
  ScopedEnv env("CORVCONFIG", listed.c_str());
  // The old file exists and the new one does not, which is the one state in which Migrate copies.
  // The load result comes from the listed file alone, so the copy can only be seen on disk.
  dir.Write(".corv/.corvconfig", "current-context: old\n");
  auto rules = NewDefaultClientConfigLoadingRules();
  EXPECT_EQ(MustLoad(*rules).CurrentContext, "listed");
  EXPECT_EQ(TestDir::Read(dir.File(".corv/config")), "current-context: old\n");
  EXPECT_EQ(TestDir::Read(dir.File(".corv/.corvconfig")), "current-context: old\n");  // source stays
}

TEST(LoadingRulesTest, MigratedFileIsOwnerOnlyUnderAnOpenUmask) {
  TestDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv env("CORVCONFIG", nullptr);
  // The source gets mode 0644 below, so a copy that took over the source's mode would fail the
  // last check.
  std::string old = dir.Write(".corv/.corvconfig", "current-context: old\n");
  ::chmod(old.c_str(), 0644);
  // With a umask of 0 the mode given to open reaches the file unchanged. The umask belongs to the
  // whole process, so it is restored right after the load and before the first ASSERT that could
  // leave the test.
  mode_t saved = ::umask(0);
  api::Config c = MustLoad(*NewDefaultClientConfigLoadingRules());
  ::umask(saved);
  EXPECT_EQ(c.CurrentContext, "old");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File(".corv/config").c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, so the comparison is
  // exact.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LoadingRulesTest, MigratingFromADirectoryFails) {
  TestDir dir;
  std::filesystem::create_directories(dir.File("old"));
  ClientConfigLoadingRules rules;
  // The destination "new" is absent and the source is a directory, which gets past both stat
  // checks. No files are listed, so the message can only come from the migration.
  rules.MigrationRules = {{dir.File("new"), dir.File("old")}};
  api::Config c;
  base::Status s = rules.Load(&c);
  EXPECT_EQ(s.message(), "cannot migrate " + dir.File("old") + " to " + dir.File("new") + " because it is a directory");
}

TEST(LoadingRulesTest, ExplicitPathMustExistListedFilesNeedNot) {
  TestDir dir;
  ClientConfigLoadingRules rules;
  rules.ExplicitPath = dir.File("missing");
  api::Config c;
  base::Status s = rules.Load(&c);
  EXPECT_TRUE(IsNotExist(s)) << s.ToString();
  // The same rules that make Load fail give an empty configuration here, because GetStartingConfig
  // turns the not-found status into a fresh start.
  EXPECT_TRUE(rules.GetStartingConfig().ok());  // a missing file starts empty

  ClientConfigLoadingRules listed;
  // A listed file that is missing and one that is empty are both accepted, the first by being
  // skipped and the second by loading as an empty document.
  listed.Precedence = {dir.File("missing"), dir.Write("empty", "")};
  api::Config loaded = MustLoad(listed);
  EXPECT_TRUE(loaded.Clusters.empty());
  EXPECT_EQ(loaded.CurrentContext, "");
}

TEST(LoadingRulesTest, ExplicitPathIsTheOnlyFileRead) {
  TestDir dir;
  ClientConfigLoadingRules rules;
  rules.ExplicitPath = dir.Write("x", "current-context: x\n");
  // This file would add cluster "c" if it were read, so the empty cluster table below shows that
  // Precedence was ignored.
  rules.Precedence = {dir.Write("p", "current-context: p\nclusters: [{name: c, cluster: {server: s}}]\n")};
  api::Config c = MustLoad(rules);
  EXPECT_EQ(c.CurrentContext, "x");
  EXPECT_TRUE(c.Clusters.empty());
}

// The merge rules over two files: first file wins for whole entries and for
// single values; flags turn on from any file.
TEST(LoadingRulesTest, MergeRules) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    std::function<void(const api::Config&)> check;
  } cases[] = {
      {"entry of the first file is taken whole",
       "clusters: [{name: x, cluster: {certificate-authority-data: QQ==}}]\n",
       "clusters: [{name: x, cluster: {server: https://b}}]\n",
       [](const api::Config& c) {
         EXPECT_EQ(c.Clusters.at("x")->Server, "");
         EXPECT_EQ(c.Clusters.at("x")->CertificateAuthorityData, "A");
       }},
      {"entries of both files join",
       "users: [{name: u, user: {token: a}}]\n", "users: [{name: v, user: {token: b}}]\n",
       [](const api::Config& c) {
         EXPECT_EQ(c.AuthInfos.at("u")->Token, "a");
         EXPECT_EQ(c.AuthInfos.at("v")->Token, "b");
       }},
      {"empty current context gives way to the next file", "current-context: \"\"\n", "current-context: c2\n",
       [](const api::Config& c) { EXPECT_EQ(c.CurrentContext, "c2"); }},
      {"first current context wins", "current-context: c1\n", "current-context: c2\n",
       [](const api::Config& c) { EXPECT_EQ(c.CurrentContext, "c1"); }},
      {"colors on in any file", "preferences: {}\n", "preferences: {colors: true}\n",
       [](const api::Config& c) { EXPECT_TRUE(c.Preferences.Colors); }},
      {"extensions: first file wins", "extensions: [{name: e, extension: 1}]\n",
       "extensions: [{name: e, extension: 2}, {name: f, extension: 3}]\n",
       [](const api::Config& c) {
         // Key "e" is in both files and keeps the first value, 1, while "f" exists only in the
         // second and is added.
         EXPECT_EQ(c.Extensions.at("e")->Raw.data, "1");
         EXPECT_EQ(c.Extensions.at("f")->Raw.data, "3");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestDir dir;
    ClientConfigLoadingRules rules;
    // "a" is listed before "b", so `first` has the higher precedence. Each case gets its own
    // directory and rules.
    rules.Precedence = {dir.Write("a", tc.first), dir.Write("b", tc.second)};
    tc.check(MustLoad(rules));
  }
}

TEST(LoadingRulesTest, BrokenFileIsReportedAndTheRestMerged) {
  TestDir dir;
  ClientConfigLoadingRules rules;
  std::string bad = dir.Write("bad", "clusters: {unclosed");
  // The broken file comes first, so reaching "good" shows that a failure does not stop the loop.
  rules.Precedence = {bad, dir.Write("good", "current-context: good\n")};
  api::Config c;
  base::Status s = rules.Load(&c);
  // rfind with position 0 tests for a prefix. What follows it is the decoder's own wording, which
  // the test does not pin down.
  EXPECT_EQ(s.message().rfind("Error loading config file \"" + bad + "\": ", 0), 0u) << s.message();
  EXPECT_EQ(c.CurrentContext, "good");
}

TEST(LoadingRulesTest, RelativePathsResolveAgainstTheirFile) {
  TestDir dir;
  std::string doc =
      "clusters: [{name: rel, cluster: {server: s, certificate-authority: ca.crt}},"
      " {name: abs, cluster: {server: s, certificate-authority: /etc/ca.crt}}]\n"
      "users: [{name: u, user: {client-certificate: c.crt, client-key: sub/c.key, tokenFile: ../tok}}]\n";
  ClientConfigLoadingRules rules;
  // The file sits two levels down so that "../tok" leads to home/tok, still inside the test
  // directory.
  rules.Precedence = {dir.Write("home/.corv/config", doc)};
  api::Config c = MustLoad(rules);
  std::string base = dir.File("home/.corv");
  EXPECT_EQ(c.Clusters.at("rel")->CertificateAuthority, base + "/ca.crt");
  EXPECT_EQ(c.Clusters.at("abs")->CertificateAuthority, "/etc/ca.crt");
  EXPECT_EQ(c.AuthInfos.at("u")->ClientCertificate, base + "/c.crt");
  EXPECT_EQ(c.AuthInfos.at("u")->ClientKey, base + "/sub/c.key");
  EXPECT_EQ(c.AuthInfos.at("u")->TokenFile, dir.File("home/tok"));
  // The origin is the path exactly as it was listed, not the directory used for resolving.
  EXPECT_EQ(c.Clusters.at("rel")->LocationOfOrigin, rules.Precedence[0]);

  rules.DoNotResolvePaths = true;
  // Load reads the file again, so the earlier resolved values do not carry over and the path
  // appears as written.
  EXPECT_EQ(MustLoad(rules).Clusters.at("rel")->CertificateAuthority, "ca.crt");
}

TEST(RelativizeTest, PathsWithoutBacksteps) {
  // `want` is the path after the call and equals the input wherever an error is expected. "c/x"
  // against "a/b" works out as "../../c/x", which is refused because the path is not absolute;
  // "/a/c/x" also needs backsteps but may stay as it is.
  struct Case {
    std::string path, base, want, error;
  } cases[] = {
      {"/a/b/ca.crt", "/a/b", "ca.crt", ""},
      {"/a/c/x", "/a/b", "/a/c/x", ""},
      {"c/x", "/a/b", "c/x", "Rel: can't make c/x relative to /a/b"},
      {"c/x", "a/b", "c/x", "c/x requires backsteps and is not absolute"},
      {"a/b/c", "a/b", "c", ""},
      {"", "/a", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " against " + tc.base);
    std::string p = tc.path;
    base::Status s = RelativizePathWithNoBacksteps({&p}, tc.base);
    // An expected error of "" stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(s.message(), tc.error);
    EXPECT_EQ(p, tc.want);
  }
}

TEST(RelativizeTest, EntriesNeedAnOriginAndNeverShowSecrets) {
  api::Cluster c{.Server = "https://s"};
  EXPECT_EQ(RelativizeClusterLocalPaths(c).message(), "no location of origin for https://s");
  api::AuthInfo u{.Token = "secret", .Username = "bob", .Password = "pw"};
  EXPECT_EQ(RelativizeAuthInfoLocalPaths(u).message(), "no location of origin for bob");

  // The base directory is "/h/.corv". It need not exist, since the conversion only handles text.
  api::AuthInfo rel{.LocationOfOrigin = "/h/.corv/config", .ClientCertificate = "/h/.corv/c.crt",
                    .ClientKey = "k.key", .TokenFile = "/elsewhere/tok"};
  ASSERT_TRUE(RelativizeAuthInfoLocalPaths(rel).ok());
  EXPECT_EQ(rel.ClientCertificate, "c.crt");
  // "k.key" is first made into "/h/.corv/k.key" and then shortened again, so a path that was
  // already relative comes back the same.
  EXPECT_EQ(rel.ClientKey, "k.key");
  EXPECT_EQ(rel.TokenFile, "/elsewhere/tok");
}

}  // namespace
}  // namespace unicorv::client::tools::clientcmd
