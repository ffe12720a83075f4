#include "pkg/util/logfiles/logfiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::logfiles {
namespace {

namespace http = ::unicorv::base::http;
using V = http::bh::verb;

TEST(LogFiles, ServesOnlyBeneathTheRoot) {
  base::testing::TempDir dir;
  std::string root = dir.path() + "/log";
  std::filesystem::create_directories(root + "/pods");
  dir.Write("log/messages", "hello\n");
  dir.Write("secret", "do not serve\n");
  ASSERT_EQ(::symlink((dir.path() + "/secret").c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("../../secret", (root + "/pods/up").c_str()), 0);
  ASSERT_EQ(::symlink("../messages", (root + "/pods/in").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/messages").c_str(), (root + "/abs-in").c_str()), 0);
  struct Case {
    const char* target;
    int status;
    const char* piece;
  } cases[] = {
      {"/logs/messages", 200, "hello"},
      {"/logs/pods/in", 200, "hello"},           // a link that stays inside
      {"/logs/", 200, "<a href=\"messages\">"},  // the listing
      {"/logs/pods", 200, "<a href=\"in\">"},
      {"/logs/abs-in", 200, "hello"},  // an absolute link that stays inside
      {"/logs/../secret", 400, "invalid URL path"},
      {"/logs/pods/..%2F..%2Fsecret", 400, "invalid URL path"},
      {"/logs/out", 404, ""},      // an absolute link out
      {"/logs/pods/up", 404, ""},  // a relative link out
      {"/logs/absent", 404, ""},
  };
  for (const auto& c : cases) {
    auto req = http::MakeServerRequest(http::Request{V::get, c.target, 11});
    ASSERT_TRUE(req.ok()) << c.target;
    http::ResponseRecorder rec;
    ServeBeneath(root, std::string_view(req->path).substr(6), *req, rec);
    EXPECT_EQ(rec.status, c.status) << c.target << ": " << rec.body;
    EXPECT_NE(rec.body.find(c.piece), std::string::npos) << c.target << ": " << rec.body;
    EXPECT_EQ(rec.body.find("do not serve"), std::string::npos) << c.target;
  }
}

}  // namespace
}  // namespace unicorv::pkg::util::logfiles
