/*
 * Checks where a client's REST configuration comes from when a pod's service account,
 * configuration files, overrides and flags compete. FakePod plays the pod, with real files in a
 * temporary directory and a map in place of the process environment. Tests change those files or
 * variables, resolve again and tell the winning source mostly by the host in the result. Env()
 * copies the variables but only names the directory, so a changed variable needs a new Env() call
 * while a changed file does not.
 */
#include "client/tools/clientcmd/merged_client_builder.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/http/test_util.h"
#include "base/testing/log_capture.h"
#include "client/tools/clientcmd/test_dir.h"
#include "client/tools/clientcmd/validation.h"

namespace unicorv::client::tools::clientcmd {
namespace {

using testing::TestDir;

// A CA certificate as a pod's service account holds it (the in-cluster
// configuration takes a CA file only when it holds a certificate).
const std::string& CaPem() {
  // A static local is built on the first call only, so the pods share one certificate. The text is
  // copied out of the file, and nothing needs the key set once the lambda has returned.
  static const std::string pem = [] {
    base::http::testing::TestPki pki;
    return *base::ReadFile(pki.ca.cert_file);
  }();
  return pem;
}

// A pod's service-account directory and environment, under a test's root.
struct FakePod {
  TestDir dir;
  std::map<std::string, std::string> vars = {{"CORVANE_SERVICE_HOST", "10.0.0.1"}, {"CORVANE_SERVICE_PORT", "443"}};

  FakePod() {
    // The newline is deliberate: the resolved token is expected without it.
    dir.Write("sa/token", "pod-token\n");
    dir.Write("sa/ca.crt", CaPem());
  }
  InClusterEnvironment Env() const {
    InClusterEnvironment env;
    env.root = dir.File("sa");
    // A snapshot taken by value: the function stays usable after the pod is gone, and later
    // changes to vars do not reach an environment already handed out.
    auto copy = vars;
    env.getenv = [copy](const std::string& n) {
      auto it = copy.find(n);
      return it == copy.end() ? std::string() : it->second;
    };
    return env;
  }
};

constexpr char kFile[] =
    "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
    "clusters: [{name: k, cluster: {server: \"https://file:6443\"}}]\nusers: [{name: u, user: {token: t}}]\n";

TEST(InClusterTest, ConfigFromTheServiceAccount) {
  FakePod pod;
  auto rc = InClusterConfig(pod.Env());
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  EXPECT_EQ(rc->Host, "https://10.0.0.1:443");
  EXPECT_EQ(rc->BearerToken, "pod-token");
  EXPECT_EQ(rc->CAFile, pod.dir.File("sa/ca.crt"));

  pod.vars["CORVANE_SERVICE_PORT"] = "";
  EXPECT_EQ(InClusterConfig(pod.Env()).status().message(),
            "unable to load in-cluster configuration, CORVANE_SERVICE_HOST and CORVANE_SERVICE_PORT must be defined");
}

TEST(InClusterTest, Possible) {
  FakePod pod;
  EXPECT_TRUE(InClusterClientConfig(nullptr, pod.Env()).Possible());
  const std::string port = pod.vars["CORVANE_SERVICE_PORT"];
  pod.vars["CORVANE_SERVICE_PORT"] = "";
  EXPECT_FALSE(InClusterClientConfig(nullptr, pod.Env()).Possible());
  pod.vars["CORVANE_SERVICE_PORT"] = port;
  // A directory in the token's place: the path exists, yet the pod must not count as possible. The
  // port is restored first so that only the token can be the cause.
  std::filesystem::remove(pod.dir.File("sa/token"));
  std::filesystem::create_directories(pod.dir.File("sa/token"));
  EXPECT_FALSE(InClusterClientConfig(nullptr, pod.Env()).Possible());
}

TEST(InClusterTest, Namespace) {
  FakePod pod;
  // Three sources in rising order of priority: with neither file nor variable the answer is
  // "default", then the trimmed file gives "ns1", then POD_NAMESPACE wins although the file is
  // still there.
  EXPECT_EQ(InClusterClientConfig(nullptr, pod.Env()).Namespace()->Namespace, "default");
  pod.dir.Write("sa/namespace", "  ns1\n");
  auto ns = InClusterClientConfig(nullptr, pod.Env()).Namespace();
  EXPECT_EQ(ns->Namespace, "ns1");
  EXPECT_FALSE(ns->Explicit);
  pod.vars["POD_NAMESPACE"] = "env-ns";
  EXPECT_EQ(InClusterClientConfig(nullptr, pod.Env()).Namespace()->Namespace, "env-ns");
}

TEST(InClusterTest, OverridesApply) {
  FakePod pod;
  auto o = std::make_shared<ConfigOverrides>();
  o->ClusterInfo.Server = "https://elsewhere";
  o->AuthInfo.Token = "other";
  // Nothing is written at this path, so the override is expected to replace the CA file's name
  // without the file being opened.
  o->ClusterInfo.CertificateAuthority = "/elsewhere/ca.crt";
  // Only the server, the token and the CA file of the overrides apply.
  o->AuthInfo.Username = "someone";
  o->ClusterInfo.InsecureSkipTLSVerify = true;
  InClusterClientConfig icc(o, pod.Env());
  auto rc = icc.ToRestConfig();
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(rc->Host, "https://elsewhere");
  EXPECT_EQ(rc->BearerToken, "other");
  EXPECT_EQ(rc->CAFile, "/elsewhere/ca.crt");
  EXPECT_EQ(rc->Username, "");
  EXPECT_FALSE(rc->Insecure);

  // There is no file behind it to show.
  EXPECT_EQ(icc.RawConfig().status().message(), "inCluster environment config doesn't support multiple clusters");
}

TEST(DeferredTest, FallsBackToInClusterOnlyWhenFilesSayNothing) {
  FakePod pod;
  TestDir dir;
  auto rules = std::make_shared<ClientConfigLoadingRules>();
  // Nothing exists at this path yet. A missing file in Precedence counts as saying nothing,
  // whereas a missing ExplicitPath is an error, as LoadsAgainAfterAFailureAndNeverAfterASuccess
  // shows.
  rules->Precedence = {dir.File("config")};
  auto overrides = std::make_shared<ConfigOverrides>();
  auto icc = std::make_shared<InClusterClientConfig>(overrides, pod.Env());

  DeferredLoadingClientConfig empty(rules, overrides, icc);
  auto rc = empty.ToRestConfig();
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  EXPECT_EQ(rc->Host, "https://10.0.0.1:443");

  dir.Write("config", kFile);
  // A new object for each state of the file, because one that has loaded successfully keeps its
  // result.
  DeferredLoadingClientConfig from_file(rules, overrides, icc);
  EXPECT_EQ(from_file.ToRestConfig()->Host, "https://file:6443");

  // A broken file is not "nothing": its error comes back.
  dir.Write("config", "current-context: gone\n");
  // The pod could still serve here, so a failure proves that the fallback does not hide the file's
  // error.
  DeferredLoadingClientConfig broken(rules, overrides, icc);
  EXPECT_FALSE(broken.ToRestConfig().ok());
}

TEST(DeferredTest, ResultEqualToTheDefaultsFallsBackToo) {
  FakePod pod;
  testing::ScopedEnv master("CORVANE_MASTER", nullptr);
  TestDir dir;
  auto rules = std::make_shared<ClientConfigLoadingRules>();
  rules->Precedence = {dir.File("config")};
  rules->DefaultClientConfig = NewDefaultClientConfig();
  auto overrides = std::make_shared<ConfigOverrides>();
  // The rules and the overrides carry the same default server, so with no file the loaded result
  // is not empty but equals the defaults. That too has to count as nothing configured.
  overrides->ClusterDefaults.Server = GetDefaultServer();
  auto icc = std::make_shared<InClusterClientConfig>(overrides, pod.Env());
  EXPECT_EQ(DeferredLoadingClientConfig(rules, overrides, icc).ToRestConfig()->Host, "https://10.0.0.1:443");

  FakePod nowhere;
  nowhere.vars.clear();
  auto no_icc = std::make_shared<InClusterClientConfig>(overrides, nowhere.Env());
  EXPECT_EQ(DeferredLoadingClientConfig(rules, overrides, no_icc).ToRestConfig()->Host, "http://localhost:8080");
}

TEST(DeferredTest, LoadsAgainAfterAFailureAndNeverAfterASuccess) {
  TestDir dir;
  auto rules = std::make_shared<ClientConfigLoadingRules>();
  rules->ExplicitPath = dir.File("config");
  // The pod is a temporary and dies with this statement; the environment keeps its own copies of
  // the root and the variables.
  DeferredLoadingClientConfig deferred(rules, nullptr, std::make_shared<InClusterClientConfig>(nullptr, FakePod().Env()));
  EXPECT_TRUE(IsNotExist(deferred.RawConfig().status()));
  dir.Write("config", kFile);
  EXPECT_EQ(deferred.ToRestConfig()->Host, "https://file:6443");
  // Emptying the file would make a new load lose the server, so the unchanged host shows that the
  // first success is kept.
  dir.Write("config", "");
  EXPECT_EQ(deferred.ToRestConfig()->Host, "https://file:6443");
}

TEST(DeferredTest, NamespaceDefaultInFileWinsOverInCluster) {
  FakePod pod;
  pod.dir.Write("sa/namespace", "pod-ns");
  TestDir dir;
  auto rules = std::make_shared<ClientConfigLoadingRules>();
  rules->Precedence = {dir.Write("config", std::string(kFile) + "")};
  auto icc = std::make_shared<InClusterClientConfig>(nullptr, pod.Env());
  EXPECT_EQ(DeferredLoadingClientConfig(rules, nullptr, icc).Namespace()->Namespace, "pod-ns");

  dir.Write("config",
            "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u, namespace: default}}]\n"
            "clusters: [{name: k, cluster: {server: \"https://file:6443\"}}]\nusers: [{name: u, user: {token: t}}]\n");
  // The file now states "default" itself and beats the pod's "pod-ns". What counts is whether the
  // file states a namespace, not whether the value differs from the default.
  EXPECT_EQ(DeferredLoadingClientConfig(rules, nullptr, icc).Namespace()->Namespace, "default");
}

TEST(BuildConfigFromFlagsTest, Precedence) {
  FakePod pod;
  TestDir dir;
  std::string file = dir.Write("config", kFile);

  EXPECT_EQ(BuildConfigFromFlags("", file, pod.Env())->Host, "https://file:6443");
  EXPECT_EQ(BuildConfigFromFlags("https://flag", file, pod.Env())->Host, "https://flag");
  EXPECT_EQ(BuildConfigFromFlags("", "", pod.Env())->Host, "https://10.0.0.1:443");
  // A file that was asked for and is missing is an error, even though this pod could serve.
  EXPECT_TRUE(IsNotExist(BuildConfigFromFlags("", dir.File("missing"), pod.Env()).status()));

  FakePod nowhere;
  nowhere.vars.clear();
  base::Status s = BuildConfigFromFlags("", "", nowhere.Env()).status();
  EXPECT_TRUE(IsEmptyConfig(s)) << s.ToString();
  EXPECT_EQ(s.message(), "invalid configuration: no configuration has been provided");
}

// With neither a server nor a file the operator is warned twice: once that
// the pod's environment is tried, once more with why it failed before the
// defaults are used. A given file or server warns of nothing.
TEST(BuildConfigFromFlagsTest, WarnsWhenNeitherIsGiven) {
  constexpr std::string_view kTrying =
      "Neither --corvconfig nor --master was specified.  Using the inClusterConfig.  This might not work.";
  constexpr std::string_view kFallingBack = "error creating inClusterConfig, falling back to default config: ";
  // The reason after the prefix varies, so only the prefix is matched, and the line must be longer
  // than it to prove that a reason was given.
  auto falling_back = [&](base::testing::LogCapture& log) {
    for (const std::string& l : log.Lines()) {
      if (l.starts_with(kFallingBack) && l.size() > kFallingBack.size()) return true;
    }
    return false;
  };
  TestDir dir;
  std::string file = dir.Write("config", kFile);
  FakePod nowhere;
  nowhere.vars.clear();
  {
    base::testing::LogCapture log;
    EXPECT_FALSE(BuildConfigFromFlags("", "", nowhere.Env()).ok());
    EXPECT_TRUE(log.Has(kTrying));
    EXPECT_TRUE(falling_back(log));
  }
  {
    FakePod pod;
    base::testing::LogCapture log;
    ASSERT_TRUE(BuildConfigFromFlags("", "", pod.Env()).ok());
    EXPECT_TRUE(log.Has(kTrying));
    EXPECT_FALSE(falling_back(log));  // the pod's environment served
  }
  {
    base::testing::LogCapture log;
    ASSERT_TRUE(BuildConfigFromFlags("", file, nowhere.Env()).ok());
    ASSERT_TRUE(BuildConfigFromFlags("https://flag", "", nowhere.Env()).ok());
    EXPECT_FALSE(log.Has(kTrying));
    EXPECT_FALSE(falling_back(log));
  }
}

}  // namespace
}  // namespace unicorv::client::tools::clientcmd
