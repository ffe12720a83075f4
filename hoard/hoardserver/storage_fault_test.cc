// The storage-fault policy: a failed log write or sync turns the store
// read-only with a sticky error; a failed backend commit stops it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/testing/temp_dir.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/server.h"
#include "hoard/pkg/fileutil/fault_fs.h"

namespace unicorv::hoard::hoardserver {
namespace {

namespace fs = std::filesystem;
using pkg::fileutil::Fault;
using pkg::fileutil::FaultFileSystem;
using pkg::fileutil::FsOp;

Context Ctx() { return Context::WithTimeout(std::chrono::seconds(30)); }

pb::PutRequest PutOf(const std::string& k, const std::string& v) {
  pb::PutRequest p;
  p.set_key(k);
  p.set_value(v);
  return p;
}

base::Result<std::string> Get(HoardServer& s, const std::string& k, bool serializable) {
  pb::RangeRequest r;
  r.set_key(k);
  r.set_serializable(serializable);
  UNICORV_ASSIGN_OR_RETURN(auto got, s.Range(Ctx(), r));
  if (got.kvs_size() == 0) return base::NotFound(k);
  return got.kvs(0).value();
}

class StorageFaultTest : public ::testing::Test {
 protected:
  std::unique_ptr<HoardServer> Start(pkg::fileutil::FileSystem* fsys, uint64_t snap_count = 0) {
    ServerConfig c;
    c.name = "default";
    c.data_dir = dir_;
    c.peer_urls = {"http://localhost:2380"};
    c.client_urls = {"http://localhost:2379"};
    c.initial_peer_urls_map = {{"default", {"http://localhost:2380"}}};
    c.initial_cluster_token = "hoard-cluster";
    c.tick_ms = 10;
    c.fs = fsys;
    c.snap_count = snap_count;
    auto s = HoardServer::New(c);
    EXPECT_TRUE(s.ok()) << s.status().ToString();
    if (!s.ok()) return nullptr;
    EXPECT_TRUE((*s)->Start().ok());
    EXPECT_TRUE((*s)->ReadyNotify().WaitFor(std::chrono::seconds(60)));
    return std::move(*s);
  }

  ::unicorv::base::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(StorageFaultTest, FailedLogSyncTurnsTheStoreReadOnlyWithAStickyError) {
  FaultFileSystem ffs;
  {
    auto s = Start(&ffs);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Put(Ctx(), PutOf("before", "1")).ok());
    EXPECT_TRUE(s->StorageFault().ok());
    ffs.Inject({.op = FsOp::kDataSync, .path_contains = "/wal/", .times = -1,
                .error = base::ResourceExhausted("fdatasync: no space left on device")});
    auto failed = s->Put(Ctx(), PutOf("during", "2"));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.status().message().find("no space left on device"), std::string::npos)
        << failed.status().ToString();
    base::Status fault = s->StorageFault();
    EXPECT_NE(fault.message().find("wal"), std::string::npos) << fault.ToString();
    // Later writes are refused at once with the same error, reads that need
    // no read point still answer, the disk-full alarm is raised.
    ffs.ClearFaults();
    auto later = s->Put(Ctx(), PutOf("after", "3"));
    EXPECT_EQ(later.status().message(), fault.message());
    pb::DeleteRangeRequest d;
    d.set_key("before");
    EXPECT_EQ(s->DeleteRange(Ctx(), d).status().message(), fault.message());
    EXPECT_EQ(Get(*s, "before", true).value(), "1");
    EXPECT_EQ(s->Range(Ctx(), pb::RangeRequest()).status().message(), fault.message());
    EXPECT_EQ(s->Alarms().Get(alarm::AlarmType::kNoSpace).size(), 1u);
    EXPECT_FALSE(s->Stopped());
    EXPECT_TRUE(s->Stop().ok());
  }
  // Nothing acknowledged is lost. The alarm outlives the restart, as a full
  // disk's does; once disarmed, the store writes again.
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(Get(*s, "before", false).value(), "1");
  EXPECT_EQ(Get(*s, "after", false).status().code(), base::Code::kNotFound);
  EXPECT_EQ(s->Alarms().Get(alarm::AlarmType::kNoSpace).size(), 1u);
  EXPECT_FALSE(s->Put(Ctx(), PutOf("after", "3")).ok());
  pb::AlarmRequest disarm;
  disarm.set_action(pb::AlarmRequest::DEACTIVATE);
  disarm.set_memberid(s->ID());
  disarm.set_alarm(pb::NOSPACE);
  ASSERT_TRUE(s->Alarm(Ctx(), disarm).ok());
  auto put = s->Put(Ctx(), PutOf("after", "3"));
  EXPECT_TRUE(put.ok()) << put.status().ToString();
}

TEST_F(StorageFaultTest, FailedSnapshotSaveTurnsTheStoreReadOnly) {
  FaultFileSystem ffs;
  std::vector<std::string> acked;
  {
    auto s = Start(&ffs, /*snap_count=*/5);
    ASSERT_TRUE(s);
    ffs.Inject({.op = FsOp::kWrite, .path_contains = ".snap", .times = -1});
    for (int i = 0; i < 50 && s->StorageFault().ok(); ++i) {
      std::string k = "k" + std::to_string(i);
      if (s->Put(Ctx(), PutOf(k, "v")).ok()) acked.push_back(k);
    }
    base::Status fault = s->StorageFault();
    EXPECT_NE(fault.message().find("snapshot save"), std::string::npos) << fault.ToString();
    EXPECT_EQ(s->Put(Ctx(), PutOf("late", "v")).status().message(), fault.message());
    EXPECT_TRUE(s->Stop().ok());
  }
  ASSERT_FALSE(acked.empty());
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  for (const auto& k : acked) EXPECT_EQ(Get(*s, k, false).value(), "v") << k;
}

TEST_F(StorageFaultTest, FailedBackendCommitStopsTheStore) {
  FaultFileSystem ffs;
  {
    auto s = Start(&ffs);
    ASSERT_TRUE(s);
    ffs.Inject({.op = FsOp::kDataSync, .path_contains = "/snap/db", .times = -1});
    // The backend commits within its batch interval; the write itself is
    // durable in the log and answered.
    ASSERT_TRUE(s->Put(Ctx(), PutOf("k", "v")).ok());
    base::Status stopped = s->Wait(base::Service::Clock::time_point::max());
    EXPECT_NE(stopped.message().find("backend commit"), std::string::npos) << stopped.ToString();
    EXPECT_NE(stopped.message().find("injected I/O error"), std::string::npos) << stopped.ToString();
    EXPECT_EQ(s->StorageFault().message(), stopped.message());
    EXPECT_EQ(s->Put(Ctx(), PutOf("k2", "v")).status(), ErrServerStopped());
  }
  // The log replays what the backend lost.
  auto s = Start(nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ(Get(*s, "k", false).value(), "v");
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
