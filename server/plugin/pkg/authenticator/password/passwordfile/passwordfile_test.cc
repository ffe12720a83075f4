/*
 * Writes small CSV files to a temporary directory, loads them with NewCSV and checks logins,
 * duplicate handling and refused files. One test goes through the basic-auth request layer to show
 * how a rejected password looks to a client.
 */
#include "server/plugin/pkg/authenticator/password/passwordfile/passwordfile.h"

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/testing/log_capture.h"
#include "hoard/pkg/bcrypt/bcrypt.h"
#include "server/authentication/request/basicauth/basicauth.h"
#include "server/authentication/testing/tempdir.h"

namespace unicorv::server::plugin::pkg::authenticator::password::passwordfile {
namespace {

namespace bcrypt = hoard::pkg::bcrypt;

// The lowest cost keeps the tests quick, as each step up doubles bcrypt's work. A failed hash is
// not handled, since the result is dereferenced directly.
std::string Hash(std::string_view pw) { return *bcrypt::Hash(pw, bcrypt::kMinCost); }

TEST(PasswordFileTest, ChecksHashesAndKeepsGroups) {
  authentication::testing::TempDir dir;
  // The groups column is quoted because it contains the CSV separator itself; bob's record has no
  // fourth column at all.
  auto a = NewCSV(dir.Write("users.csv", Hash("s3cret") + ",alice,1,\"admins,devs\"\n" +
                                             Hash("other") + ",bob,2\n"));
  ASSERT_TRUE(a.ok()) << a.status().message();
  endpoints::request::Context ctx;
  auto r = (*a)->AuthenticatePassword(ctx, "alice", "s3cret");
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetUID(), "1");
  EXPECT_EQ(r.user->GetGroups(), (std::vector<std::string>{"admins", "devs"}));
  // Covers a wrong password, an empty one, an unknown name with a password valid for someone else,
  // and a known name with another user's password. Each is a plain refusal: ok is false while
  // error stays empty.
  for (auto [u, p] : {std::pair{"alice", "wrong"}, {"alice", ""}, {"nobody", "s3cret"},
                      {"bob", "s3cret"}}) {
    r = (*a)->AuthenticatePassword(ctx, u, p);
    EXPECT_FALSE(r.ok) << u << "/" << p;
    EXPECT_TRUE(r.error.ok());
  }
}

TEST(PasswordFileTest, ADuplicateUserIsWarnedWithItsRecordNumberAndTheLaterWins) {
  authentication::testing::TempDir dir;
  base::testing::LogCapture log;
  // Both hashes are valid, so the load succeeds and the repeated name only earns a warning,
  // numbered after the second record.
  const std::string path = dir.Write("users.csv", Hash("first") + ",alice,1\n" + Hash("second") + ",alice,2\n");
  auto a = NewCSV(path);
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_TRUE(log.Has("duplicate username 'alice' has been found in password file '" + path + "', record number '2'"));
  endpoints::request::Context ctx;
  EXPECT_FALSE((*a)->AuthenticatePassword(ctx, "alice", "first").ok);
  auto r = (*a)->AuthenticatePassword(ctx, "alice", "second");
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetUID(), "2");
}

TEST(PasswordFileTest, WrongPasswordReadsAsInvalidCombinationThroughBasicAuth) {
  authentication::testing::TempDir dir;
  auto a = NewCSV(dir.Write("users.csv", Hash("s3cret") + ",alice,1\n"));
  ASSERT_TRUE(a.ok());
  auto basic = authentication::request::basicauth::New(*a);
  base::http::ServerRequest req;
  req.msg.set(base::http::bh::field::authorization, "Basic YWxpY2U6d3Jvbmc=");  // alice:wrong
  auto r = basic->AuthenticateRequest(endpoints::request::Context(), req);
  // The password file refuses without an error of its own, so this text is supplied by the
  // basic-auth layer.
  EXPECT_EQ(r.error.message(), "invalid username/password combination");
}

TEST(PasswordFileTest, ClearTextPasswordsAndShortRecordsFailTheLoad) {
  authentication::testing::TempDir dir;
  auto clear = NewCSV(dir.Write("clear.csv", "s3cret,alice,1\n"));
  ASSERT_FALSE(clear.ok());
  EXPECT_NE(clear.status().message().find("must be a bcrypt hash"), std::string::npos);
  // The hash is valid here, so only the missing UID column can fail the load: two columns found,
  // three needed.
  auto shortrec = NewCSV(dir.Write("short.csv", Hash("x") + ",alice\n"));
  ASSERT_FALSE(shortrec.ok());
  EXPECT_NE(shortrec.status().message().find("must have at least 3 columns (password, user name, "
                                             "user uid), found 2"),
            std::string::npos);
}

}  // namespace
}  // namespace unicorv::server::plugin::pkg::authenticator::password::passwordfile
