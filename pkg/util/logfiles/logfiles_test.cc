/*
 * Drives ServeBeneath in process and checks the status, headers and body that a ResponseRecorder
 * collects. Each test builds a fresh temporary tree whose "log" subdirectory is the served root,
 * so a sibling of "log" stands for the rest of the host. Requests go through MakeServerRequest
 * first, and the path it yields loses its "/logs/" prefix before the call. Most tests are tables
 * of requests and expected answers, with the target or a case name attached to failures. Date
 * tests fix modification times on disk, so that expected headers can be computed.
 */
#include "pkg/util/logfiles/logfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/http/ranges.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::logfiles {
namespace {

namespace http = ::unicorv::base::http;
using V = http::bh::verb;
using F = http::bh::field;

// Sends one request and returns what was recorded. The target must begin with "/logs/": substr(6)
// cuts those six characters, so "/logs/pods/" arrives as "pods/" and "/logs/" as the empty path,
// the root itself. A shorter path would make substr throw.
http::ResponseRecorder Serve(const std::string& root, V method, const std::string& target,
                             const std::map<F, std::string>& headers = {}) {
  http::Request msg{method, target, 11};
  for (const auto& [f, v] : headers) msg.set(f, v);
  auto req = http::MakeServerRequest(std::move(msg));
  http::ResponseRecorder rec;
  // EXPECT, not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. The test below therefore guards the dereference, and a request that does not
  // parse yields an untouched recorder.
  EXPECT_TRUE(req.ok()) << target;
  if (req.ok()) ServeBeneath(root, std::string_view(req->path).substr(6), *req, rec);
  return rec;
}

// Sets the modification time of `path` to `t` (seconds).
void SetModified(const std::string& path, std::time_t t) {
  // Access and modification time are both set, with zero nanoseconds: HTTP dates carry whole
  // seconds, so a fraction on disk could not be matched exactly by a date header.
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Covers both ways out of the root, ".." in the request and links on disk, next to links that stay
// inside, which must keep working.
TEST(LogFiles, ServesOnlyBeneathTheRoot) {
  base::testing::TempDir dir;
  std::string root = dir.path() + "/log";
  std::filesystem::create_directories(root + "/pods");
  dir.Write("log/messages", "hello\n");
  // Written beside "log", not in it. Its text is the marker that the loop looks for in each
  // answer.
  dir.Write("secret", "do not serve\n");
  ASSERT_EQ(::symlink((dir.path() + "/secret").c_str(), (root + "/out").c_str()), 0);
  // A relative link is resolved from the directory that holds it: from log/pods, "../../secret"
  // climbs to the temporary directory and finds the secret, while "../messages" below climbs only
  // to log and stays inside.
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
      {"/logs/pods/", 200, "<a href=\"in\">"},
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
    // Checked for each row whatever its status, so an error answer that carried the file's text
    // would fail as well.
    EXPECT_EQ(rec.body.find("do not serve"), std::string::npos) << c.target;
  }
}

// A file's type comes from its name, else from whether its first bytes are
// text; what a browser would run goes out as text.
TEST(LogFiles, TypeByNameThenByContent) {
  base::testing::TempDir dir;
  std::string root = dir.path() + "/log";
  dir.Write("log/syslog", "Jan  2 00:00:00 host kernel: up\n");
  // The length is passed because the data holds zero bytes; built from the bare literal, the
  // string would end at the first of them.
  dir.Write("log/wtmp", std::string("\x07\x00\x00\x00\x01", 5));
  // The same four bytes are stored under two names. "messages.1" has no telling extension and is
  // typed by content as application/x-gzip, while "messages.2.gz" is typed by name as
  // application/gzip, so the two spellings show which route was taken.
  dir.Write("log/messages.1", std::string("\x1f\x8b\x08\x00", 4));
  dir.Write("log/messages.2.gz", std::string("\x1f\x8b\x08\x00", 4));
  // The upper-case extension checks that names are matched without regard to case.
  dir.Write("log/state.JSON", "{}");
  dir.Write("log/report.html", "<script>alert(1)</script>");
  dir.Write("log/trace.svg", "<svg onload=\"alert(1)\"/>");
  dir.Write("log/empty", "");
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/logs/syslog", "text/plain; charset=utf-8"},
      {"/logs/wtmp", "application/octet-stream"},
      {"/logs/messages.1", "application/x-gzip"},
      {"/logs/messages.2.gz", "application/gzip"},
      {"/logs/state.JSON", "application/json"},
      {"/logs/report.html", "text/plain; charset=utf-8"},
      {"/logs/trace.svg", "text/plain; charset=utf-8"},
      {"/logs/empty", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto rec = Serve(root, V::get, c.target);
    EXPECT_EQ(rec.status, 200) << c.target;
    EXPECT_EQ(rec.header[F::content_type], c.type) << c.target;
    // Without nosniff a browser may guess a type from the content, and could then treat the page
    // sent as text/plain as HTML after all.
    EXPECT_EQ(rec.header["X-Content-Type-Options"], "nosniff") << c.target;
  }
}

// Byte ranges of a file and the date preconditions, on a file whose
// modification time is fixed.
TEST(LogFiles, RangesAndDatePreconditions) {
  base::testing::TempDir dir;
  std::string root = dir.path() + "/log";
  const std::string body = "0123456789";
  std::string file = dir.Write("log/app.log", body);
  const std::time_t mtime = 1500000000;
  SetModified(file, mtime);
  // One minute either side of the file's time, far enough apart to differ at the one-second
  // resolution of HTTP dates.
  const std::string at = http::HTTPDate(mtime), before = http::HTTPDate(mtime - 60),
                    after = http::HTTPDate(mtime + 60);
  // Ranges are worked out on ten bytes, offsets 0 to 9. The suffix "-3" starts at 10 - 3 = 7 and
  // gives 7-9; "8-100" is cut to 8-9; "10-" starts past the last byte and gives 416. "0-,0-" asks
  // for 20 bytes, more than the file holds, so the whole file is sent. If-Range needs the file's
  // exact date: an older date or a tag drops the range and gives 200, not an error.
  struct Case {
    const char* what;
    std::map<F, std::string> headers;
    int status;
    std::string body;           // exact, unless several parts
    std::string content_range;  // "" for none
  } cases[] = {
      {"whole", {}, 200, body, ""},
      {"one range", {{F::range, "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"open range", {{F::range, "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{F::range, "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"clipped", {{F::range, "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"past the end", {{F::range, "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"more than the file", {{F::range, "bytes=0-,0-"}}, 200, body, ""},
      {"another unit", {{F::range, "lines=1-2"}}, 200, body, ""},
      {"if-range at the date", {{F::range, "bytes=0-1"}, {F::if_range, at}}, 206, "01", "bytes 0-1/10"},
      {"if-range older", {{F::range, "bytes=0-1"}, {F::if_range, before}}, 200, body, ""},
      {"if-range a tag", {{F::range, "bytes=0-1"}, {F::if_range, "\"abc\""}}, 200, body, ""},
      {"not modified since", {{F::if_modified_since, at}}, 304, "", ""},
      {"modified since", {{F::if_modified_since, before}}, 200, body, ""},
      {"not a date", {{F::if_modified_since, "yesterday"}}, 200, body, ""},
      {"changed since", {{F::if_unmodified_since, before}}, 412, "", ""},
      {"unchanged since", {{F::if_unmodified_since, after}, {F::range, "bytes=0-0"}}, 206, "0", "bytes 0-0/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = Serve(root, V::get, "/logs/app.log", c.headers);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.body);
    // Expected on each row, the 304, 412 and 416 answers included.
    EXPECT_EQ(rec.header[F::last_modified], at);
    EXPECT_EQ(std::string(rec.header[F::content_range]), c.content_range);
    if (c.status == 200 || c.status == 206) EXPECT_EQ(rec.header[F::accept_ranges], "bytes");
  }
  // A HEAD meets the same preconditions.
  EXPECT_EQ(Serve(root, V::head, "/logs/app.log", {{F::if_modified_since, after}}).status, 304);
  // Another method never gets 304: the date only answers reads.
  EXPECT_EQ(Serve(root, V::post, "/logs/app.log", {{F::if_modified_since, after}}).status, 200);
}

// Several ranges: one part per range, in the asked order, each with its
// range and the file's type, between the boundary the answer's type names.
TEST(LogFiles, SeveralRangesAsMultipartParts) {
  base::testing::TempDir dir;
  std::string root = dir.path() + "/log";
  dir.Write("log/app.log", "0123456789");
  // The later range is asked for first, so sorting or merging the ranges would fail the test.
  // Together they are four bytes of ten, below the size at which the whole file is sent instead.
  auto rec = Serve(root, V::get, "/logs/app.log", {{F::range, "bytes=8-,0-1"}});
  ASSERT_EQ(rec.status, 206) << rec.body;
  const std::string type(rec.header[F::content_type]);
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is taken from the header rather than fixed here, so the test holds for whichever
  // one is chosen. The ASSERT above guarantees that the prefix is there to cut.
  const std::string b = type.substr(prefix.size());
  // The line break before a delimiter belongs to the delimiter, not to the part's data, which is
  // why the first one has none. The last delimiter ends in an extra "--".
  EXPECT_EQ(rec.body, "--" + b + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89" +
                          "\r\n--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                          "\r\n--" + b + "--\r\n");
}

// A directory's URL ends in "/" and a file's does not, so that a listing's
// relative links name what is in it; the other form is redirected.
TEST(LogFiles, DirectoriesEndInASlashAndFilesDoNot) {
  base::testing::TempDir dir;
  std::string root = dir.path() + "/log";
  dir.Write("log/pods/app.log", "x");
  // Locations are relative and resolve against the request's URL. "pods/" from /logs/pods gives
  // /logs/pods/, and "../app.log" from /logs/pods/app.log/ gives /logs/pods/app.log. A query
  // survives the redirect.
  struct Case {
    const char* target;
    int status;
    const char* location;  // "" for none
  } cases[] = {
      {"/logs/pods", 301, "pods/"},
      {"/logs/pods?x=1", 301, "pods/?x=1"},
      {"/logs/pods/", 200, ""},
      {"/logs/pods/app.log", 200, ""},
      {"/logs/pods/app.log/", 301, "../app.log"},
      {"/logs/", 200, ""},
  };
  for (const auto& c : cases) {
    auto rec = Serve(root, V::get, c.target);
    EXPECT_EQ(rec.status, c.status) << c.target;
    EXPECT_EQ(std::string(rec.header[F::location]), c.location) << c.target;
  }
}

// A listing carries its directory's modification time and answers 304 when
// it has not changed.
TEST(LogFiles, ListingsCarryTheirDate) {
  base::testing::TempDir dir;
  std::string root = dir.path() + "/log";
  dir.Write("log/app.log", "x");
  // Must follow the Write: creating an entry in a directory updates that directory's own
  // modification time.
  SetModified(root, 1500000000);
  const std::string at = http::HTTPDate(1500000000);
  auto rec = Serve(root, V::get, "/logs/");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.header[F::last_modified], at);
  EXPECT_EQ(Serve(root, V::get, "/logs/", {{F::if_modified_since, at}}).status, 304);
}

}  // namespace
}  // namespace unicorv::pkg::util::logfiles
