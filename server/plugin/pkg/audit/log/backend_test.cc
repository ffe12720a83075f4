/*
 * Checks the log backend together with the rotating file by writing real files in a temporary
 * directory and reading them back. A shared helper builds one request's audit event, and tests
 * change its stage or ID before passing it on. The rotation tests use a fake clock, because backup
 * names are made from the time. The last test swaps the file for a writer that fails once.
 */
#include "server/plugin/pkg/audit/log/backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/metrics/metrics.h"
#include "server/audit/format.h"
#include "server/audit/request.h"

namespace unicorv::server::plugin::pkg::audit::log {
namespace {

namespace fs = std::filesystem;
namespace auditinternal = apis::audit;
namespace metav1 = machinery::apis::meta::v1;

class LogBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep tests that run at the same time out of each other's
    // directories; anything left under the same name is removed first.
    dir_ = fs::temp_directory_path() / ("audit-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The event of GET /api/v1/namespaces/team/pods/web by alice.
  std::shared_ptr<auditinternal::Event> RequestEvent() {
    base::http::Request msg(base::http::bh::verb::get, "/api/v1/namespaces/team/pods/web?pretty=1", 11);
    msg.insert("Audit-ID", "4b1d0e1c-4c43-4a7e-9d1a-5bd0b6a55a10");
    // Planted so that LinesOfOneRequest can check that the credential never reaches the file.
    msg.insert("Authorization", "Bearer not-for-the-log");
    auto req = base::http::MakeServerRequest(std::move(msg), {.remote_addr = "127.0.0.1:40000"});
    authorization::authorizer::AttributesRecord a;
    a.User = authentication::user::MakeInfo("alice", "", std::vector<std::string>{"devs", "system:authenticated"});
    a.Verb = "get";
    a.Namespace = "team";
    a.APIVersion = "v1";
    a.Resource = "pods";
    a.Name = "web";
    a.ResourceRequest = true;
    auto ev = server::audit::NewEventFromRequest(*req, "Metadata", a);
    // 1500000000 s is 2017-07-14T02:40:00Z, and the extra 5000 ns appear as .000005 in the
    // expected line.
    ev->Timestamp = metav1::Time::Unix(1500000000, 5000, metav1::Zone::kUTC);
    return ev;
  }

  // A missing file gives an empty list, and a last line without a newline still counts.
  std::vector<std::string> Lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  fs::path dir_;
};

TEST_F(LogBackendTest, LinesOfOneRequest) {
  auto path = dir_ / "audit.log";
  auto backend = NewBackend(std::make_shared<RotatingFile>(RotatingFileOptions{.path = path.string()}));
  ASSERT_TRUE(backend->Run({}).ok());
  auto ev = RequestEvent();
  ev->Stage = "RequestReceived";
  // Holds a pointer to the event, not a copy, so the stage and status set below show up in the
  // second call.
  const auditinternal::Event* one[] = {ev.get()};
  backend->ProcessEvents(one);
  ev->Stage = "ResponseComplete";
  ev->ResponseStatus.emplace().Code = 200;
  backend->ProcessEvents(one);

  const std::string head =
      R"(2017-07-14T02:40:00.000005Z AUDIT: id="4b1d0e1c-4c43-4a7e-9d1a-5bd0b6a55a10" )";
  const std::string who =
      R"(ip="127.0.0.1" method="get" user="alice" groups="\"devs\",\"system:authenticated\"" as="<self>" )"
      R"(asgroups="<lookup>" namespace="team" uri="/api/v1/namespaces/team/pods/web?pretty=1" )";
  // Both lines come from the same event and differ only in stage and response: until a response
  // status is set, the response is printed as "<deferred>".
  EXPECT_EQ(Lines(path), (std::vector<std::string>{
                             head + R"(stage="RequestReceived" )" + who + R"(response="<deferred>")",
                             head + R"(stage="ResponseComplete" )" + who + R"(response="200")",
                         }));
  auto text = base::ReadFile(path.string());
  EXPECT_EQ(text->find("not-for-the-log"), std::string::npos);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// With a line of 300 bytes, for example, three fit in 1000 and a fourth would make 1200. Twelve
// writes then rotate before the 4th, 7th and 10th, leaving three full backups and a full live
// file; the limit of two removes the oldest backup.
TEST_F(LogBackendTest, RotatesBySizeAndKeepsTheNewestBackups) {
  base::clock::FakeClock clock(base::clock::Time(std::chrono::seconds(1500000000)));
  auto path = dir_ / "audit.log";
  auto file = std::make_shared<RotatingFile>(
      RotatingFileOptions{.path = path.string(), .max_size_bytes = 1000, .max_backups = 2, .clock = &clock});
  auto backend = NewBackend(file);
  auto ev = RequestEvent();
  ev->Stage = "RequestReceived";
  const auditinternal::Event* one[] = {ev.get()};
  // The extra byte is the newline that the backend adds to each event.
  const size_t line = server::audit::EventString(*ev).size() + 1;
  ASSERT_LT(line, 1000u);
  const size_t per_file = 1000 / line;
  for (int i = 0; i < 4 * static_cast<int>(per_file); ++i) {
    backend->ProcessEvents(one);
    // One second per write also gives the backups different timestamps, so sorting by name is
    // sorting by age.
    clock.Step(std::chrono::seconds(1));  // distinct backup names
  }
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path() != path) backups.push_back(e.path().filename().string());
  }
  std::sort(backups.begin(), backups.end());
  // Four files' worth: three rotations, the oldest backup removed.
  ASSERT_EQ(backups.size(), 2u);
  for (const auto& b : backups) {
    EXPECT_TRUE(b.starts_with("audit-2017-07-14T")) << b;
    EXPECT_TRUE(b.ends_with(".log")) << b;
    EXPECT_EQ(Lines(dir_ / b).size(), per_file);
    EXPECT_LE(fs::file_size(dir_ / b), 1000u);
  }
  EXPECT_EQ(Lines(path).size(), per_file);
}

// The limit of 1 byte is below any line, but an empty file still accepts one. The first write
// therefore stays put and each of the other four rotates first, giving four backups and the live
// file. The clock stands still, so the names differ only by the milliseconds the rotation adds.
TEST_F(LogBackendTest, RotationsInTheSameMillisecondKeepEveryLine) {
  base::clock::FakeClock clock;  // never moves
  auto path = dir_ / "audit.log";
  auto backend = NewBackend(
      std::make_shared<RotatingFile>(RotatingFileOptions{.path = path.string(), .max_size_bytes = 1, .clock = &clock}));
  auto ev = RequestEvent();
  ev->Stage = "RequestReceived";
  const auditinternal::Event* one[] = {ev.get()};
  for (int i = 0; i < 5; ++i) backend->ProcessEvents(one);  // every line its own file
  size_t lines = 0, files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    ++files;
    lines += Lines(e.path()).size();
  }
  EXPECT_EQ(files, 5u);
  EXPECT_EQ(lines, 5u);
}

TEST_F(LogBackendTest, FailingWriterReportsEachEventAndGoesOn) {
  struct Failing : Writer {
    base::Status Write(std::string_view data) override {
      ++calls;
      // Only the first call fails, so the second event arriving in written proves that the backend
      // went on.
      if (calls == 1) return base::Internal("disk full");
      written += data;
      return base::OkStatus();
    }
    int calls = 0;
    std::string written;
  };
  auto w = std::make_shared<Failing>();
  auto backend = NewBackend(w);
  auto a = RequestEvent(), b = RequestEvent();
  b->AuditID = "second";
  const auditinternal::Event* both[] = {a.get(), b.get()};
  backend->ProcessEvents(both);
  EXPECT_EQ(w->calls, 2);
  EXPECT_NE(w->written.find(R"(id="second")"), std::string::npos);
  // One failed write gives a count of 1. The count sits in the default registry, so another test
  // in this process that made a "log" write fail would change it.
  EXPECT_NE(base::metrics::DefaultRegistry().TextExposition().find(R"(apiserver_audit_error_total{plugin="log"} 1)"),
            std::string::npos);
}

}  // namespace
}  // namespace unicorv::server::plugin::pkg::audit::log
