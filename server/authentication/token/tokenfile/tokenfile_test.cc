/*
 * Writes small CSV files to a temporary directory, loads them with NewCSV and checks the users
 * that come back, the warning for a repeated token and the errors that stop a load.
 */
#include "server/authentication/token/tokenfile/tokenfile.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "server/authentication/testing/tempdir.h"

namespace unicorv::server::authentication::token::tokenfile {
namespace {

using authenticator::Response;

Response Check(const TokenAuthenticator& a, std::string_view t) {
  return a.AuthenticateToken(endpoints::request::Context(), t);
}

TEST(TokenFileTest, LoadsUsersGroupsAndLaterDuplicatesWin) {
  testing::TempDir dir;
  // The rows cover a record without groups, a quoted list of two, an empty group column, and a
  // repeated t1 whose fifth column is ignored.
  auto a = NewCSV(dir.Write("tokens.csv",
                            "t1,alice,1\n"
                            "t2,bob,2,\"g1,g2\"\n"
                            "t3,carol,3,\n"
                            "t1,dave,4,x,ignored\n"));
  ASSERT_TRUE(a.ok()) << a.status().message();
  Response r = Check(**a, "t1");
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetName(), "dave");
  EXPECT_EQ(r.user->GetGroups(), std::vector<std::string>{"x"});
  r = Check(**a, "t2");
  EXPECT_EQ(r.user->GetUID(), "2");
  EXPECT_EQ(r.user->GetGroups(), (std::vector<std::string>{"g1", "g2"}));
  // The trailing comma makes a fourth column that is empty, which becomes one group with an empty
  // name.
  EXPECT_EQ(Check(**a, "t3").user->GetGroups(), std::vector<std::string>{""});
  // Tokens are case-sensitive, and an unknown one is not an error.
  r = Check(**a, "T1");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.ok());
}

TEST(TokenFileTest, ADuplicateTokenIsWarnedWithItsRecordNumber) {
  testing::TempDir dir;
  // Must exist before the load, since the warning is logged while the file is read.
  base::testing::LogCapture log;
  const std::string path = dir.Write("tokens.csv", "t1,alice,1\nt1,bob,2\n");
  auto a = NewCSV(path);
  ASSERT_TRUE(a.ok()) << a.status().message();
  // Numbers start at 1, so the second t1 is record 2.
  EXPECT_TRUE(log.Has("duplicate token has been found in token file '" + path + "', record number '2'"));
  EXPECT_EQ(Check(**a, "t1").user->GetName(), "bob");
}

TEST(TokenFileTest, ShortRecordsAndMissingFilesFail) {
  testing::TempDir dir;
  // The first record is valid, yet the two-column one after it fails the load.
  auto bad = NewCSV(dir.Write("short.csv", "t1,alice,1\nt2,bob\n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "token file '" + dir.path() +
                                        "/short.csv' must have at least 3 columns (token, user name, "
                                        "user uid), found 2");
  EXPECT_FALSE(NewCSV(dir.path() + "/absent.csv").ok());
}

}  // namespace
}  // namespace unicorv::server::authentication::token::tokenfile
