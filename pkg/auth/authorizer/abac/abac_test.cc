/*
 * Runs the authorizer on policy files written to a temporary directory. One test loads a mixed
 * file and puts a table of requests through Authorize; the others check loading itself: the errors
 * for absent, malformed and foreign content, and the single warning for rules without a version.
 * Res and Path build the two kinds of request the matcher tells apart.
 */
#include "pkg/auth/authorizer/abac/abac.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing/log_capture.h"
#include "server/authentication/testing/tempdir.h"

namespace unicorv::pkg::auth::authorizer::abac {
namespace {

namespace user = server::authentication::user;

authz::AttributesRecord Res(std::string name, std::vector<std::string> groups, std::string verb, std::string ns,
                            std::string resource, std::string group = "") {
  authz::AttributesRecord r;
  r.User = user::MakeInfo(std::move(name), "", std::move(groups));
  r.Verb = std::move(verb);
  r.Namespace = std::move(ns);
  r.Resource = std::move(resource);
  r.APIGroup = std::move(group);
  r.ResourceRequest = true;
  return r;
}

// ResourceRequest is left at its default, so rules are judged by their path and not by their
// resource fields.
authz::AttributesRecord Path(std::string name, std::string path) {
  authz::AttributesRecord r;
  r.User = user::MakeInfo(std::move(name), "", std::vector<std::string>{"system:authenticated"});
  r.Verb = "get";
  r.Path = std::move(path);
  return r;
}

TEST(ABACTest, PolicyFileRules) {
  server::authentication::testing::TempDir dir;
  // An object left open after "spec": each versioned rule below appends its spec and the brace
  // that closes the line.
  const std::string v1 = R"({"apiVersion":"abac.authorization.corvane.internal/v1beta1","kind":"Policy","spec":)";
  auto a = NewFromFile(dir.Write("policy.jsonl",
                                 "# comment\n\n" + v1 + R"({"user":"alice","namespace":"*","resource":"*","apiGroup":"*"}})" + "\n" +
                                     v1 + R"({"group":"readers","readonly":true,"namespace":"ns1","resource":"pods","apiGroup":""}})" + "\n" +
                                     v1 + R"({"user":"*","nonResourcePath":"/version"}})" + "\n" +
                                     v1 + R"({"user":"ops","nonResourcePath":"/logs/*"}})" + "\n" +
                                     R"({"user":"legacy","resource":"nodes"})" + "\n"));
  ASSERT_TRUE(a.ok()) << a.status().message();
  // Seven lines come before the final newline, but the comment and the blank line hold no rule:
  // four versioned rules and the legacy one remain.
  EXPECT_EQ((*a)->Policies().size(), 5u);
  struct Case {
    const char* label;
    authz::AttributesRecord attrs;
    bool allowed;
  } cases[] = {
      {"alice anything", Res("alice", {}, "delete", "", "nodes"), true},
      {"reader reads pods in ns1", Res("r", {"readers"}, "list", "ns1", "pods"), true},
      {"reader may not write", Res("r", {"readers"}, "create", "ns1", "pods"), false},
      {"reader other namespace", Res("r", {"readers"}, "get", "ns2", "pods"), false},
      {"reader other group's pods", Res("r", {"readers"}, "get", "ns1", "pods", "metrics"), false},
      {"everyone reads /version", Path("bob", "/version"), true},
      {"not /versions", Path("bob", "/versions"), false},
      {"ops under /logs", Path("ops", "/logs/a/b"), true},
      {"ops not /logsx", Path("ops", "/logsx"), false},
      {"legacy v0 rule", Res("legacy", {}, "get", "", "nodes"), true},
      {"legacy only nodes", Res("legacy", {}, "get", "", "pods"), false},
      {"no user", authz::AttributesRecord{}, false},
  };
  for (const Case& c : cases) {
    authz::Decision d = (*a)->Authorize(server::endpoints::request::Context(), c.attrs);
    EXPECT_EQ(d.allowed, c.allowed) << c.label;
    // A refusal is an ordinary decision; the error stays OK for denied requests too.
    EXPECT_TRUE(d.error.ok()) << c.label;
  }
}

TEST(ABACTest, BadFilesFail) {
  server::authentication::testing::TempDir dir;
  auto absent = NewFromFile(dir.path() + "/absent");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.status().code(), base::Code::kNotFound) << absent.status().ToString();
  EXPECT_NE(absent.status().message().find(dir.path() + "/absent"), std::string::npos) << absent.status().message();

  // The bad line is named by file and number, after a good line.
  const std::string path = dir.Write("bad.jsonl", "{\"user\":\"a\"}\nnot json\n");
  auto bad = NewFromFile(path);
  ASSERT_FALSE(bad.ok());
  // With position 0, rfind can match only at the start, so this tests for a prefix and leaves the
  // decoder's own wording open.
  EXPECT_EQ(bad.status().message().rfind("policy file " + path + ", line 2: ", 0), 0u) << bad.status().message();
}

// Rules without a version still load; the file is named in one warning so
// its owner can bring it up to date.
TEST(ABACTest, UnversionedRulesAreWarnedAboutOnce) {
  server::authentication::testing::TempDir dir;
  const std::string warning_of = " contained unversioned rules. See docs/admin/authorization.md#abac-mode for ABAC "
                                 "file format details.";
  // Created before the loads, so it sees the log lines of both.
  base::testing::LogCapture log;
  // A value that reads "apiVersion" names no version.
  const std::string legacy =
      dir.Write("legacy.jsonl", "{\"user\":\"a\"}\n{\"user\":\"b\",\"group\":\"apiVersion\"}\n");
  ASSERT_TRUE(NewFromFile(legacy).ok());
  const std::string current = dir.Write(
      "current.jsonl",
      R"({"apiVersion":"abac.authorization.corvane.internal/v1beta1","kind":"Policy","spec":{"user":"a"}})"
      "\n");
  ASSERT_TRUE(NewFromFile(current).ok());
  auto lines = log.Lines();
  // The file has two rules without a version, yet the count must be one: the warning is per file,
  // not per rule.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Policy file " + legacy + warning_of), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Policy file " + current + warning_of), 0);
}

// A line of another kind fails the load at that line.
TEST(ABACTest, OtherKindsAreRefused) {
  server::authentication::testing::TempDir dir;
  const std::string path =
      dir.Write("other.jsonl", R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"x"}})"
                               "\n");
  // The kind is unknown to the policy codecs, so the line is tried again as v0; the Pod's own
  // version and kind win over that default, and the message names them.
  auto r = NewFromFile(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "policy file " + path + ", line 1: no kind \"Pod\" is registered for version \"v1\"");
}

}  // namespace
}  // namespace unicorv::pkg::auth::authorizer::abac
