/*
 * Checks how registry credentials are parsed, searched for on disk and fetched by URL. Parsing
 * cases hand JSON text straight to the readers; search cases write files below a temporary
 * directory; the URL case runs a loopback server and looks at the header it received. User names
 * differ by source ("two", "json", "pref", "url"), so a matching name shows which source was read.
 * The preferred search path outlives a single call, so the case that sets it must also clear it.
 */
#include "pkg/credentialprovider/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/http/http.h"
#include "base/http/test_util.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::credentialprovider {
namespace {

// Parent directories come first because an output stream does not create them and would fail
// silently. The temporary stream closes at the end of its statement, so the text is flushed before
// the caller reads the file.
void Write(const std::filesystem::path& p, const std::string& s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

TEST(ConfigTest, AuthFieldWinsAndKeepsFurtherColons) {
  std::string auth = EncodeDockerConfigFieldAuth("user", "pa:ss");
  // The entry has a user name and password of its own ("x" and "y"), so the checks below hold only
  // if "auth" overrides them. The unknown member "extra" must not fail the parse.
  auto cfg = ReadDockercfgBytes(R"({"reg.io":{"USERNAME":"x","Password":"y","email":"e","auth":")" + auth +
                                R"(","extra":1}})");
  ASSERT_TRUE(cfg.ok()) << cfg.status().ToString();
  const auto& e = cfg->at("reg.io");
  EXPECT_EQ(e.Username, "user");
  // The decoded text is "user:pa:ss" and is cut at its first colon; a cut at the last would give
  // "user:pa" and "ss".
  EXPECT_EQ(e.Password, "pa:ss");
  EXPECT_EQ(e.Email, "e");

  EXPECT_FALSE(ReadDockercfgBytes(R"({"r":{"auth":"bm9jb2xvbg=="}})").ok());  // "nocolon"
  // '!' lies outside the base64 alphabet, so this one fails at decoding, while the entry above
  // decodes and fails for want of a colon.
  EXPECT_FALSE(ReadDockercfgBytes(R"({"r":{"auth":"!!"}})").ok());
  auto d = DecodeDockerConfigFieldAuth(EncodeDockerConfigFieldAuth("a", "b:c"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->second, "b:c");
}

// A member of the wrong type fails the whole file or secret: nothing is
// filed with the member left empty (a registry's credentials without their
// user name, or a map of registries read as none).
TEST(ConfigTest, AMemberOfTheWrongTypeFailsTheWhole) {
  const char* entries[] = {
      R"({"username":5,"password":"p"})",
      R"({"password":["p"]})",
      R"({"email":{}})",
      R"({"auth":true})",
      R"("user:pass")",
  };
  for (const char* e : entries) {
    SCOPED_TRACE(e);
    // The sound entry "ok.io" comes before the bad one, so a reader that returned what it had
    // gathered so far would be caught.
    EXPECT_FALSE(ReadDockercfgBytes(std::string(R"({"ok.io":{"username":"u"},"r.io":)") + e + "}").ok());
    EXPECT_FALSE(ReadDockerConfigJsonBytes(std::string(R"({"auths":{"ok.io":{"username":"u"},"r.io":)") + e + "}}").ok());
  }
  EXPECT_FALSE(ReadDockerConfigJsonBytes(R"({"auths":["r.io"]})").ok());
  EXPECT_FALSE(ReadDockercfgBytes(R"(["r.io"])").ok());
  // Null is an absent member.
  auto cfg = ReadDockercfgBytes(R"({"r.io":{"username":"u","password":null}})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->at("r.io").Password, "");
}

TEST(ConfigTest, EntryJSONLeavesEmptyMembersOut) {
  // The empty email is dropped, while "auth" is added from the user name and password though the
  // entry has no such field.
  EXPECT_EQ(MarshalEntryJSON({"u", "p", "", nullptr}),
            R"({"username":"u","password":"p","auth":")" + EncodeDockerConfigFieldAuth("u", "p") + R"("})");
}

TEST(ConfigTest, ConfigJsonFormWithHeaders) {
  auto cfg = ReadDockerConfigJsonBytes(R"({"auths":{"a.io":{"username":"u"}},"HttpHeaders":{"X":"y"}})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->at("a.io").Username, "u");
}

// Pull secrets come from users: a value nested half a million deep is read
// (and found to hold no credentials) without running off the stack.
TEST(ConfigTest, DeeplyNestedValueIsReadWithoutRecursion) {
  // A reader that recursed with even 64 bytes of stack a level would need about 32 MB here.
  const size_t depth = 500000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_FALSE(ReadDockercfgBytes(R"({"r":)" + nested + "}").ok());
  EXPECT_FALSE(ReadDockerConfigJsonBytes(R"({"auths":{"r":)" + nested + "}}").ok());
  // Without closing brackets the text ends at full depth, so the error path has to cope with the
  // nesting too.
  EXPECT_FALSE(ReadDockercfgBytes(std::string(depth, '[')).ok());
}

TEST(ConfigTest, SearchSkipsUnreadableFilesAndNamesTheDirectoriesSearched) {
  base::testing::TempDir dir;
  auto first = std::filesystem::path(dir.path()) / "first";
  auto second = std::filesystem::path(dir.path()) / "second";
  // Both files in the first directory are malformed, so each search has to go on to the second
  // after a parse failure, not just after a missing file.
  Write(first / ".dockercfg", "not json");
  Write(second / ".dockercfg", R"({"reg.io":{"username":"two"}})");
  Write(second / "config.json", R"({"auths":{"reg.io":{"username":"json"}}})");
  Write(first / "config.json", "{bad");

  auto legacy = ReadDockercfgFile({first.string(), second.string()});
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->at("reg.io").Username, "two");
  auto json = ReadDockerConfigJSONFile({first.string(), second.string()});
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->at("reg.io").Username, "json");

  auto none = ReadDockercfgFile({(std::filesystem::path(dir.path()) / "nothing").string()});
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.status().message().find("couldn't find valid .dockercfg after checking in ["), std::string::npos);
}

TEST(ConfigTest, PreferredDirectoryIsSearchedFirst) {
  base::testing::TempDir dir;
  // Must precede the calls below, which take no directory and rely on the default paths.
  SetPreferredDockercfgPath(dir.path());
  Write(std::filesystem::path(dir.path()) / "config.json", R"({"auths":{"p.io":{"username":"pref"}}})");
  EXPECT_EQ(DefaultDockercfgPaths()[0], dir.path());
  EXPECT_EQ(DefaultDockerConfigJSONPaths()[0], dir.path());
  auto cfg = ReadDockerConfigFile();
  // Cleared before the assertions: a failing ASSERT leaves the test at once, and later tests would
  // then search a deleted directory.
  SetPreferredDockercfgPath("");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->at("p.io").Username, "pref");
}

TEST(ConfigTest, ReadUrlSendsExactlyTheGivenHeadersAndRefusesNon200) {
  // Declared before the server, whose handler holds a reference to it, so it is destroyed after
  // the server.
  std::string seen_flavor;
  base::http::testing::TestServer srv([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    seen_flavor = std::string(r.msg["Metadata-Flavor"]);
    if (r.path == "/missing") {
      (void)w.Send(base::http::testing::Text(404, "nope"));
      return;
    }
    (void)w.Send(base::http::testing::Text(200, R"({"reg.io":{"username":"url"}})"));
  });
  ASSERT_TRUE(srv.error.ok());
  base::http::Client client;
  HeaderSet h{{"Metadata-Flavor", "Google"}};
  auto cfg = ReadDockerConfigFileFromUrl(srv.Url("/cfg"), client, &h);
  ASSERT_TRUE(cfg.ok()) << cfg.status().ToString();
  EXPECT_EQ(cfg->at("reg.io").Username, "url");
  EXPECT_EQ(seen_flavor, "Google");

  // This request overwrites seen_flavor as well, which is why the header is checked above.
  auto missing = ReadUrl(srv.Url("/missing"), client, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.status(), kErrHttpStatus));
  EXPECT_EQ(missing.status().message(), "http status code: 404 while fetching url " + srv.Url("/missing"));
}

}  // namespace
}  // namespace unicorv::pkg::credentialprovider
