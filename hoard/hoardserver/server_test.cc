#include "base/mutex.h"
#include "hoard/hoardserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/clock/clock.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "hoard/alarm/alarms.h"
#include "hoard/auth/errors.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/lone_member_test.h"
#include "hoard/hoardserver/metrics.h"
#include "hoard/mvcc/backend/backend.h"
#include "hoard/mvcc/backend/cistern_engine.h"
#include "hoard/pkg/fileutil/fault_fs.h"

namespace unicorv::hoard::hoardserver {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fresh directory, removed when the test ends (log segments are
// preallocated, so leftovers would add up).
std::vector<std::unique_ptr<base::testing::TempDir>>& Dirs() {
  static std::vector<std::unique_ptr<base::testing::TempDir>> d;
  return d;
}

std::string TempDir() {
  Dirs().push_back(std::make_unique<base::testing::TempDir>("hoardserver"));
  return Dirs().back()->path();
}

class CleanDirs : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { Dirs().clear(); }
};

const bool kCleanDirsRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CleanDirs);
  return true;
}();

std::unique_ptr<HoardServer> StartServer(ServerConfig c) {
  auto s = HoardServer::New(std::move(c));
  EXPECT_TRUE(s.ok()) << s.status().ToString();
  if (!s.ok()) return nullptr;
  EXPECT_TRUE((*s)->Start().ok());
  EXPECT_TRUE((*s)->ReadyNotify().WaitFor(std::chrono::seconds(60)));
  return std::move(*s);
}

Context Ctx() { return Context::WithTimeout(std::chrono::seconds(30)); }

pb::PutRequest PutOf(const std::string& k, const std::string& v) {
  pb::PutRequest p;
  p.set_key(k);
  p.set_value(v);
  return p;
}

std::map<std::string, std::pair<std::string, int64_t>> ReadAll(HoardServer& s) {
  pb::RangeRequest r;
  r.set_key(std::string(1, '\0'));
  r.set_range_end(std::string(1, '\0'));
  auto got = s.Range(Ctx(), r);
  EXPECT_TRUE(got.ok()) << got.status().ToString();
  std::map<std::string, std::pair<std::string, int64_t>> out;
  if (!got.ok()) return out;
  for (const auto& kv : got->kvs()) out[kv.key()] = {kv.value(), kv.mod_revision()};
  return out;
}

TEST(ServerTest, WritesReadsAndRestart) {
  std::string dir = TempDir();
  std::map<std::string, std::pair<std::string, int64_t>> want;
  uint64_t id;
  {
    auto s = StartServer(LoneMemberConfig(dir));
    ASSERT_TRUE(s);
    id = s->ID();
    EXPECT_EQ(s->Leader(), id);
    ASSERT_TRUE(s->ClusterVersion());
    EXPECT_EQ(s->ClusterVersion()->String(), "3.1.0");
    auto members = s->Members();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].clienturls(0), "http://localhost:2379");
    for (int i = 0; i < 10; ++i) {
      auto p = s->Put(Ctx(), PutOf("k" + std::to_string(i), "v" + std::to_string(i)));
      ASSERT_TRUE(p.ok()) << p.status().ToString();
    }
    // Whatever has been applied was committed, and the gauge said so before.
    const uint64_t applied = s->AppliedIndex();
    EXPECT_GE(applied, 10u);
    EXPECT_GE(Metrics().proposals_committed_total->Value(), static_cast<double>(applied));
    pb::DeleteRangeRequest d;
    d.set_key("k3");
    auto del = s->DeleteRange(Ctx(), d);
    ASSERT_TRUE(del.ok());
    EXPECT_EQ(del->deleted(), 1);
    pb::TxnRequest t;
    auto* c = t.add_compare();
    c->set_key("k1");
    c->set_target(pb::Compare::VALUE);
    c->set_value("v1");
    *t.add_success()->mutable_request_put() = PutOf("k1", "changed");
    auto tr = s->Txn(Ctx(), t);
    ASSERT_TRUE(tr.ok());
    EXPECT_TRUE(tr->succeeded());
    // Read-only and serializable: served locally.
    pb::TxnRequest ro;
    ro.add_success()->mutable_request_range()->set_key("k1");
    ro.mutable_success(0)->mutable_request_range()->set_serializable(true);
    auto rr = s->Txn(Ctx(), ro);
    ASSERT_TRUE(rr.ok());
    EXPECT_EQ(rr->responses(0).response_range().kvs(0).value(), "changed");
    want = ReadAll(*s);
    EXPECT_EQ(want.size(), 9u);
    // The encoded request must stay within 1.5 MiB; nothing is proposed.
    EXPECT_EQ(s->Put(Ctx(), PutOf("big", std::string(1536 * 1024, 'x'))).status(), ErrRequestTooLarge());
    EXPECT_TRUE(s->Stop().ok());
  }
  auto s = StartServer(LoneMemberConfig(dir));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID(), id);
  EXPECT_EQ(ReadAll(*s), want);
  auto p = s->Put(Ctx(), PutOf("after", "x"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->header().revision(), want["k1"].second + 1);
}

// Writes key "k" with `value` through a server on `dir` that then stops;
// the log's last segment, empty when there is none.
std::filesystem::path LastSegmentAfterOnePut(const std::string& dir, const std::string& value) {
  {
    auto s = StartServer(LoneMemberConfig(dir));
    if (!s) return {};
    EXPECT_TRUE(s->Put(Ctx(), PutOf("k", value)).ok());
    EXPECT_TRUE(s->Stop().ok());
  }
  std::vector<std::filesystem::path> segments;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/member/wal")) {
    if (e.path().extension() == ".wal") segments.push_back(e.path());
  }
  std::sort(segments.begin(), segments.end());
  return segments.empty() ? std::filesystem::path() : segments.back();
}

TEST(ServerTest, ARestartRepairsALogCutInItsLastRecordOnceAndSaysSo) {
  std::string dir = TempDir();
  std::filesystem::path last = LastSegmentAfterOnePut(dir, "v");
  ASSERT_FALSE(last.empty());
  // Cut the last segment in the middle of its last record, as a crash while
  // writing it would.
  std::ifstream in(last, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::resize_file(last, data.find_last_not_of('\0') - 3);

  base::testing::LogCapture log;
  auto s = StartServer(LoneMemberConfig(dir));
  ASSERT_TRUE(s);
  auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("repaired WAL error ("); }));
  EXPECT_EQ(ReadAll(*s).size(), 1u);
}

TEST(ServerTest, TheDescriptorLimitVariableFollowsTheLimitWhileRunning) {
  auto s = StartServer(LoneMemberConfig(TempDir()));
  ASSERT_TRUE(s);
  auto published = [&] {
    for (const auto& [name, value] : s->DebugVars()) {
      if (name == "file_descriptor_limit") return value;
    }
    return std::string("absent");
  };
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(published(), std::to_string(was.rlim_cur));
  rlimit lower = was;
  lower.rlim_cur = was.rlim_cur == RLIM_INFINITY ? 4096 : was.rlim_cur - 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  const std::string after = published();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(after, std::to_string(lower.rlim_cur));
}

TEST(ServerTest, ALogDamagedBeforeItsTailIsNotRepairedAndTheStartSaysWhy) {
  std::string dir = TempDir();
  std::filesystem::path last = LastSegmentAfterOnePut(dir, "a value long enough to flip a byte in");
  ASSERT_FALSE(last.empty());
  // One byte of the record's data changed, as a bad sector would.
  std::fstream f(last, std::ios::binary | std::ios::in | std::ios::out);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = data.find("a value long enough");
  ASSERT_NE(at, std::string::npos);
  f.seekp(static_cast<std::streamoff>(at + 4));
  f.put('X');
  f.close();

  auto s = HoardServer::New(LoneMemberConfig(dir));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "read wal error (walpb: crc mismatch) and cannot be repaired");
}

TEST(ServerTest, LeasesAndCompaction) {
  std::string dir = TempDir();
  auto s = StartServer(LoneMemberConfig(dir));
  ASSERT_TRUE(s);
  pb::LeaseGrantRequest g;
  g.set_ttl(60);
  auto l = s->LeaseGrant(Ctx(), g);
  ASSERT_TRUE(l.ok()) << l.status().ToString();
  EXPECT_GT(l->id(), 0);
  auto p = PutOf("leased", "v");
  p.set_lease(l->id());
  ASSERT_TRUE(s->Put(Ctx(), p).ok());
  pb::LeaseTimeToLiveRequest q;
  q.set_id(l->id());
  q.set_keys(true);
  auto ttl = s->LeaseTimeToLive(Ctx(), q);
  ASSERT_TRUE(ttl.ok());
  EXPECT_EQ(ttl->grantedttl(), 60);
  ASSERT_EQ(ttl->keys_size(), 1);
  auto renewed = s->LeaseRenew(Ctx(), l->id());
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(*renewed, 60);
  pb::LeaseRevokeRequest rv;
  rv.set_id(l->id());
  ASSERT_TRUE(s->LeaseRevoke(Ctx(), rv).ok());
  EXPECT_EQ(ReadAll(*s).count("leased"), 0u);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Put(Ctx(), PutOf("c", std::to_string(i))).ok());
  pb::CompactionRequest c;
  c.set_revision(3);
  c.set_physical(true);
  auto cr = s->Compact(Ctx(), c);
  ASSERT_TRUE(cr.ok()) << cr.status().ToString();
  EXPECT_EQ(cr->header().revision(), s->KV().Rev());
  pb::RangeRequest old;
  old.set_key("c");
  old.set_revision(2);
  EXPECT_FALSE(s->Range(Ctx(), old).ok());
}

// A lease must outlive the election that follows a leader's loss: a shorter
// one is granted 1.5 election timeouts, rounded up to whole seconds.
TEST(ServerTest, ShortLeasesAreRaisedToOutlastAnElection) {
  struct Case {
    unsigned tick_ms;
    int election_ticks;
    int64_t want_ttl;
  };
  const Case cases[] = {
      {10, 10, 1},   // 150 ms
      {100, 10, 2},  // 1.5 s
      {700, 3, 4},   // 3.15 s: an odd tick count rounds up, never down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.election_ticks << " ticks of " << c.tick_ms << " ms");
    ServerConfig cfg = LoneMemberConfig(TempDir());
    cfg.tick_ms = c.tick_ms;
    cfg.election_ticks = c.election_ticks;
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    pb::LeaseGrantRequest g;
    g.set_ttl(1);
    auto l = s->LeaseGrant(Ctx(), g);
    ASSERT_TRUE(l.ok()) << l.status().ToString();
    EXPECT_EQ(l->ttl(), c.want_ttl);
    pb::LeaseTimeToLiveRequest q;
    q.set_id(l->id());
    auto ttl = s->LeaseTimeToLive(Ctx(), q);
    ASSERT_TRUE(ttl.ok()) << ttl.status().ToString();
    EXPECT_EQ(ttl->grantedttl(), c.want_ttl);
  }
}

TEST(ServerTest, FullBackendRaisesTheAlarmAndStillAnswersTheWrite) {
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  cfg.quota_backend_bytes = 1;  // every write lands beyond the quota
  auto s = StartServer(cfg);
  ASSERT_TRUE(s);
  auto first = s->Put(Ctx(), PutOf("a", "1"));
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  EXPECT_EQ(ReadAll(*s).count("a"), 1u);
  pb::AlarmRequest get;
  auto alarms = s->Alarm(Ctx(), get);
  ASSERT_TRUE(alarms.ok());
  ASSERT_EQ(alarms->alarms_size(), 1);
  EXPECT_EQ(alarms->alarms(0).alarm(), pb::NOSPACE);
  EXPECT_EQ(s->Put(Ctx(), PutOf("b", "2")).status(), ErrNoSpace());
}

TEST(ServerTest, SnapshotsCompactTheLogAndRestartFromThem) {
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  cfg.snap_count = 20;
  std::map<std::string, std::pair<std::string, int64_t>> want;
  {
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->Put(Ctx(), PutOf("k" + std::to_string(i % 30), std::to_string(i))).ok());
    want = ReadAll(*s);
    EXPECT_TRUE(s->Stop().ok());
  }
  int snaps = 0;
  for (const auto& e : fs::directory_iterator(cfg.SnapDir())) snaps += e.path().extension() == ".snap";
  EXPECT_GT(snaps, 0);
  auto s = StartServer(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAll(*s), want);
}


// The configuration summary is written once the start is decided: not by a
// start its checks refuse, with the initial cluster when a new cluster is
// made, and on a restart after the snapshot was recovered, without it.
TEST(ServerTest, TheConfigurationSummaryFollowsTheWayTheMemberStarts) {
  auto index_of = [](const std::vector<std::string>& lines, auto&& match) {
    auto it = std::find_if(lines.begin(), lines.end(), match);
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  };
  auto starts = [](std::string prefix) { return [prefix](const std::string& l) { return l.starts_with(prefix); }; };
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  cfg.snap_count = 20;
  {
    base::testing::LogCapture log;
    ServerConfig stranger = cfg;
    stranger.name = "stranger";
    stranger.data_dir = TempDir();
    auto refused = HoardServer::New(std::move(stranger));
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.status().message(), HasSubstr("couldn't find local name"));
    EXPECT_EQ(index_of(log.Lines(), starts("name = ")), -1);
  }
  {
    base::testing::LogCapture log;
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(s->Put(Ctx(), PutOf("k", std::to_string(i))).ok());
    EXPECT_TRUE(s->Stop().ok());
    auto lines = log.Lines();
    int name = index_of(lines, starts("name = default"));
    ASSERT_GE(name, 0);
    EXPECT_EQ(index_of(lines, starts("name = ")), name);
    int initial = index_of(lines, starts("initial cluster = "));
    ASSERT_GT(initial, name);
    EXPECT_EQ(lines[static_cast<size_t>(initial)], "initial cluster = default=http://localhost:2380");
  }
  base::testing::LogCapture log;
  auto s = StartServer(cfg);
  ASSERT_TRUE(s);
  auto lines = log.Lines();
  int recovered = index_of(lines, starts("recovered store from snapshot at index "));
  int name = index_of(lines, starts("name = default"));
  ASSERT_GE(recovered, 0);
  EXPECT_GT(name, recovered);
  EXPECT_EQ(index_of(lines, starts("initial cluster = ")), -1);
  EXPECT_EQ(index_of(lines, starts("initial advertise peer URLs = ")), -1);
}

// The log holds only what follows the newest snapshot: a restart whose
// database is gone, or older than that snapshot, would lose writes, and is
// refused; the database it belongs with starts again.
TEST(ServerTest, RestartRefusesADatabaseMissingOrOlderThanTheSnapshot) {
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  cfg.snap_count = 20;
  const std::string db = cfg.BackendPath(), old_db = dir + "/old.db", good_db = dir + "/good.db";
  {
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->Put(Ctx(), PutOf("early" + std::to_string(i), "v")).ok());
    EXPECT_TRUE(s->Stop().ok());
  }
  fs::copy_file(db, old_db);
  std::map<std::string, std::pair<std::string, int64_t>> want;
  {
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->Put(Ctx(), PutOf("k" + std::to_string(i), "v")).ok());
    want = ReadAll(*s);
    EXPECT_TRUE(s->Stop().ok());
  }
  fs::copy_file(db, good_db);

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string says;
    // A refused start leaves no database file of its own making behind,
    // which a later start would find in the place of the member's.
    bool db_left;
  } cases[] = {
      {"database gone", [&] { fs::remove(db); }, "(" + db + ") of the backend is missing", false},
      {"database from before the snapshot", [&] { fs::copy_file(old_db, db, fs::copy_options::overwrite_existing); },
       "database file (" + db + " index ", true},
      {"database emptied", [&] { fs::resize_file(db, 0); }, "(" + db + ") of the backend is empty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto s = HoardServer::New(cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().code(), base::Code::kFailedPrecondition) << s.status().ToString();
    EXPECT_THAT(s.status().message(), HasSubstr(c.says));
    EXPECT_EQ(fs::exists(db), c.db_left);
    fs::copy_file(good_db, db, fs::copy_options::overwrite_existing);
  }
  auto s = StartServer(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAll(*s), want);
}

// A database beside a snapshot that never saved its log position (the
// member wrote no key before the snapshot's entries) is taken with a
// warning: the log's entries after the snapshot are applied to it.
TEST(ServerTest, ARestartTakesADatabaseThatNeverSavedItsIndexWithAWarning) {
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  cfg.snap_count = 20;
  const std::string db = cfg.BackendPath(), unsaved_db = dir + "/unsaved.db";
  {
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Stop().ok());
  }
  fs::copy_file(db, unsaved_db);
  {
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->Put(Ctx(), PutOf("k" + std::to_string(i), "v")).ok());
    EXPECT_TRUE(s->Stop().ok());
  }
  fs::copy_file(unsaved_db, db, fs::copy_options::overwrite_existing);
  base::testing::LogCapture log;
  auto s = StartServer(cfg);
  ASSERT_TRUE(s);
  auto lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("consistent index never saved (snapshot index=");
  }));
}

// An alarm record the restart cannot read ends the start with the alarm
// store's own error, and no server.
TEST(ServerTest, ARestartWithAnUnreadableAlarmRecordFailsWithTheAlarmStoresError) {
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  {
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->Stop().ok());
  }
  {
    mvcc::backend::Backend be(mvcc::backend::NewCisternEngineEnv(), cfg.BackendPath());
    auto& tx = be.batch_tx();
    tx.Lock();
    tx.UnsafeCreateBucket(alarm::kAlarmBucket);
    tx.UnsafePut(alarm::kAlarmBucket, std::string(1, '\0'), "");  // field number 0: no alarm record
    tx.Unlock();
    be.ForceCommit();
    ASSERT_TRUE(be.Close().ok());
  }
  auto s = HoardServer::New(cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().code(), base::Code::kDataLoss);
  EXPECT_EQ(s.status().message(), "alarm: cannot decode alarm member");
}

pb::Request V2(const std::string& method, const std::string& path, const std::string& val = "") {
  pb::Request r;
  r.set_method(method);
  r.set_path(path);
  r.set_val(val);
  return r;
}

TEST(ServerV2Test, WritesGoThroughTheLogReadsAreLocal) {
  auto s = StartServer(LoneMemberConfig(TempDir()));
  ASSERT_TRUE(s);
  V2Response put = s->Do(Ctx(), V2("PUT", "/1/foo", "bar"));
  ASSERT_TRUE(put.ok()) << put.Err.message();
  EXPECT_EQ(put.Event->Action, "set");
  EXPECT_TRUE(put.Event->IsCreated());

  // The committed index moves before an entry is applied and answered.
  uint64_t index = s->CommittedIndex();
  V2Response get = s->Do(Ctx(), V2("GET", "/1/foo"));
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get.Event->Node->Value, "bar");
  EXPECT_EQ(s->CommittedIndex(), index);  // nothing proposed
  pb::Request head = V2("HEAD", "/1/foo");
  EXPECT_TRUE(s->Do(Ctx(), head).ok());
  EXPECT_EQ(s->CommittedIndex(), index);

  pb::Request q = V2("GET", "/1/foo");
  q.set_quorum(true);
  q.set_wait(true);  // quorum wins over wait
  V2Response qget = s->Do(Ctx(), q);
  ASSERT_TRUE(qget.ok());
  ASSERT_TRUE(qget.Event);
  EXPECT_EQ(qget.Event->Action, "get");
  EXPECT_EQ(s->CommittedIndex(), index + 1);

  V2Response patch = s->Do(Ctx(), V2("PATCH", "/1/foo"));
  EXPECT_EQ(patch.Err, ErrUnknownMethod());
  EXPECT_EQ(s->CommittedIndex(), index + 1);

  // Tree errors come back as the numbered error, from both paths.
  pb::Request create = V2("PUT", "/1/foo", "x");
  create.set_prevexist(false);
  V2Response exists = s->Do(Ctx(), create);
  ASSERT_TRUE(exists.StoreErr);
  EXPECT_EQ(exists.StoreErr->ErrorCode, error::EcodeNodeExist);
  EXPECT_EQ(s->Do(Ctx(), V2("GET", "/1/none")).StoreErr->ErrorCode, error::EcodeKeyNotFound);

  // A caller whose deadline has passed gets the time-out, not an answer,
  // and the proposal counts as failed.
  double failed = Metrics().proposals_failed_total->Value();
  V2Response late = s->Do(Context::WithTimeout(std::chrono::seconds(-1)), V2("PUT", "/1/late", "x"));
  EXPECT_EQ(late.Err, ErrRequestTimedOut());
  EXPECT_EQ(Metrics().proposals_failed_total->Value(), failed + 1);
  EXPECT_EQ(Metrics().proposals_pending->Value(), 0);
  std::string text = base::metrics::DefaultRegistry().TextExposition();
  EXPECT_NE(text.find("\nhoard_server_has_leader 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP hoard_server_proposals_pending The current number of pending proposals to commit."),
            std::string::npos);
}

TEST(ServerV2Test, WatchesStreamLaterChanges) {
  auto s = StartServer(LoneMemberConfig(TempDir()));
  ASSERT_TRUE(s);
  pb::Request w = V2("GET", "/1/dir");
  w.set_wait(true);
  w.set_recursive(true);
  w.set_stream(true);
  V2Response watch = s->Do(Ctx(), w);
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE(watch.Watcher);
  ASSERT_TRUE(s->Do(Ctx(), V2("PUT", "/1/dir/a", "1")).ok());
  ASSERT_TRUE(s->Do(Ctx(), V2("PUT", "/1/dir/b", "2")).ok());
  for (const char* key : {"/1/dir/a", "/1/dir/b"}) {
    auto ev = watch.Watcher->EventChan().Receive();
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)->Node->Key, key);
  }
  watch.Watcher->Remove();
}

// A batch of expired leases is revoked through the log, many at once; the
// threads that did it are joined once done, not kept until the server stops.
TEST(ServerTest, ExpiredLeasesAreRevokedAndTheirThreadsJoined) {
  base::clock::FakeClock clock;  // the v2 expiry sync: one more attached thread per step
  ServerConfig cfg = LoneMemberConfig(TempDir());
  cfg.clock = &clock;
  auto s = StartServer(cfg);
  ASSERT_TRUE(s);
  pb::Request ttl_key = V2("PUT", "/1/lasting", "v");  // keeps the sync coming, never expires
  ttl_key.set_expiration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch())
                             .count());
  ASSERT_TRUE(s->Do(Ctx(), ttl_key).ok());
  constexpr int kLeases = 3 * HoardServer::kRevokeSlots;
  for (int i = 0; i < kLeases; ++i) {
    pb::LeaseGrantRequest g;
    g.set_ttl(1);
    auto l = s->LeaseGrant(Ctx(), g);
    ASSERT_TRUE(l.ok()) << l.status().ToString();
    auto p = PutOf("leased" + std::to_string(i), "v");
    p.set_lease(l->id());
    ASSERT_TRUE(s->Put(Ctx(), p).ok());
  }
  const size_t with_leases = s->AttachedForTest();
  auto until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the condition
    }
    return true;
  };
  ASSERT_TRUE(until([&] {
    auto keys = ReadAll(*s);
    return std::none_of(keys.begin(), keys.end(), [](const auto& kv) { return kv.first.rfind("leased", 0) == 0; });
  })) << "the expired leases' keys are still there";
  // Every revocation ran on a thread of its own; the next threads attached
  // (the syncs the clock brings) join them.
  EXPECT_TRUE(until([&] {
    clock.Step(std::chrono::milliseconds(600));
    return s->AttachedForTest() <= with_leases + 2;
  })) << s->AttachedForTest() << " attached, " << with_leases << " before the revocations";
}

// The expiry sync comes on the server's clock: a key past its expiration
// stays until the clock reaches the sync interval, then goes through the log.
TEST(ServerV2Test, TheLeaderExpiresKeysThroughTheLog) {
  base::clock::FakeClock clock;
  ServerConfig cfg = LoneMemberConfig(TempDir());
  cfg.clock = &clock;
  auto s = StartServer(cfg);
  ASSERT_TRUE(s);
  pb::Request w = V2("GET", "/1/t");
  w.set_wait(true);
  V2Response watch = s->Do(Ctx(), w);
  ASSERT_TRUE(watch.ok());
  pb::Request put = V2("PUT", "/1/t", "v");
  put.set_expiration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  ASSERT_TRUE(s->Do(Ctx(), put).ok());
  // The set itself, then the expiry once the sync entry is applied.
  std::stop_source give_up;
  std::jthread limit([&](std::stop_token st) {
    if (base::SleepFor(st, std::chrono::seconds(30))) give_up.request_stop();
  });
  auto ev = watch.Watcher->EventChan().Receive(give_up.get_token());
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->Action, "set");
  watch = s->Do(Ctx(), [&] {
    pb::Request again = V2("GET", "/1/t");
    again.set_wait(true);
    again.set_since((*ev)->HoardIndex + 1);
    return again;
  }());
  ASSERT_TRUE(watch.ok());
  // A write and a quorum read through the log later, the clock has not moved:
  // no sync has come, the key is still there.
  ASSERT_TRUE(s->Do(Ctx(), V2("PUT", "/1/other", "v")).ok());
  pb::Request qget = V2("GET", "/1/t");
  qget.set_quorum(true);
  V2Response still = s->Do(Ctx(), qget);
  ASSERT_TRUE(still.ok()) << still.Err.ToString();
  EXPECT_FALSE(watch.Watcher->EventChan().TryReceive());
  clock.Step(std::chrono::milliseconds(600));  // past the sync interval
  ev = watch.Watcher->EventChan().Receive(give_up.get_token());
  ASSERT_TRUE(ev) << "waiting for the expiry";
  EXPECT_EQ((*ev)->Action, "expire");
  limit.request_stop();
}

TEST(ServerV2Test, TheKeyTreeSurvivesSnapshotsAndRestarts) {
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  cfg.snap_count = 10;
  {
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(s->Do(Ctx(), V2("PUT", "/1/k" + std::to_string(i), "v")).ok());
    EXPECT_TRUE(s->Stop().ok());
  }
  auto s = StartServer(cfg);
  ASSERT_TRUE(s);
  V2Response all = s->Do(Ctx(), V2("GET", "/1"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.Event->Node->Nodes.size(), 40u);
  ASSERT_TRUE(s->ClusterVersion());
  EXPECT_EQ(s->Members().at(0).name(), "default");
}

// The key tree's membership records are whole (peer URLs and the published
// attributes), from a fresh start and when a restart replays the log.
TEST(ServerTest, MembershipRecordsInTheKeyTreeAreWhole) {
  std::string dir = TempDir();
  auto check = [](HoardServer& s) {
    std::string base = "/0/members/" + membership::IDString(s.ID());
    auto raft = s.Do(Ctx(), V2("GET", base + "/raftAttributes"));
    ASSERT_TRUE(raft.ok());
    EXPECT_EQ(*raft.Event->Node->Value, "{\"peerURLs\":[\"http://localhost:2380\"]}");
    auto attrs = s.Do(Ctx(), V2("GET", base + "/attributes"));
    ASSERT_TRUE(attrs.ok());
    EXPECT_NE(attrs.Event->Node->Value->find("\"name\":\"default\""), std::string::npos);
  };
  {
    auto s = StartServer(LoneMemberConfig(dir));
    ASSERT_TRUE(s);
    check(*s);
    EXPECT_TRUE(s->Stop().ok());
  }
  auto s = StartServer(LoneMemberConfig(dir));
  ASSERT_TRUE(s);
  check(*s);
}

// An update goes through the log into the stored membership: it is there
// after a restart, with the member's published name kept.
TEST(ServerTest, UpdateMemberReplacesPeerURLsDurably) {
  std::string dir = TempDir();
  const std::vector<std::string> moved = {"http://127.0.0.1:2399", "http://127.0.0.1:2398"};
  {
    auto s = StartServer(LoneMemberConfig(dir));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->UpdateMember(Ctx(), s->ID(), moved).ok());
    EXPECT_TRUE(base::Is(s->UpdateMember(Ctx(), 0x1234, moved), membership::kErrIDNotFound));
    // Alone: nobody to hand leadership to.
    EXPECT_TRUE(s->TransferLeadership().ok());
    EXPECT_TRUE(s->Stop().ok());
  }
  auto s = StartServer(LoneMemberConfig(dir));
  ASSERT_TRUE(s);
  auto members = s->Members();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(members[0].peerurls().begin(), members[0].peerurls().end()),
            (std::vector<std::string>{"http://127.0.0.1:2398", "http://127.0.0.1:2399"}));
  EXPECT_EQ(members[0].name(), "default");
}

// A member of a three-member cluster whose peers never came: it cannot
// elect a leader, until forced into a cluster of its own, which it stays.
TEST(ServerTest, ForceNewClusterMakesALoneSurvivorServe) {
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  cfg.initial_peer_urls_map = {{"default", {"http://localhost:2380"}},
                               {"gone1", {"http://127.0.0.1:1"}},
                               {"gone2", {"http://127.0.0.1:2"}}};
  {
    auto s = HoardServer::New(cfg);
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    ASSERT_TRUE((*s)->Start().ok());
    EXPECT_FALSE((*s)->ReadyNotify().WaitFor(std::chrono::milliseconds(300)));
    EXPECT_EQ((*s)->Members().size(), 3u);
    (void)(*s)->Stop();
  }
  cfg.force_new_cluster = true;
  {
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Leader(), s->ID());
    ASSERT_EQ(s->Members().size(), 1u);
    EXPECT_EQ(s->Members()[0].id(), s->ID());
    ASSERT_TRUE(s->Put(Ctx(), PutOf("k", "alone")).ok());
    EXPECT_TRUE(s->Stop().ok());
  }
  cfg.force_new_cluster = false;
  auto s = StartServer(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Members().size(), 1u);
  EXPECT_EQ(ReadAll(*s)["k"].first, "alone");
  ASSERT_TRUE(s->Put(Ctx(), PutOf("k", "again")).ok());
}

TEST(ServerTest, ALoneLeaderSkipsTheHandOverAndAStoppedServerAttachesNothing) {
  auto s = StartServer(LoneMemberConfig(TempDir()));
  ASSERT_TRUE(s);
  base::testing::LogCapture log;
  EXPECT_TRUE(s->TransferLeadership().ok());
  EXPECT_TRUE(log.Has("skipped leadership transfer for single member cluster"));
  ASSERT_TRUE(s->Stop().ok());
  std::atomic<bool> ran{false};
  EXPECT_FALSE(s->GoAttachForTest([&](std::stop_token) { ran = true; }));
  EXPECT_EQ(s->AttachedForTest(), 0u);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(log.Has("server has stopped (skipping goAttach)"));
}

TEST(ServerTest, ALoneMemberLeadsWithoutWaitingForAnElectionTimeOut) {
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  // No tick ever comes: only an immediate campaign can elect the member.
  cfg.tick_ms = 3'600'000;
  for (int start = 0; start < 2; ++start) {  // new, then restarted
    SCOPED_TRACE(start);
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Leader(), s->ID());
    ASSERT_TRUE(s->Do(Ctx(), V2("PUT", "/1/k", "v")).ok());
    EXPECT_TRUE(s->Stop().ok());
  }
}

// Alone, the leader's applied state is the read point, before and after a
// restart; once a second voter is added (one that never comes here), a read
// point needs that voter's answer, and a linearizable read is not answered
// by this member alone any more, while a serializable one still is.
TEST(ServerTest, ALinearizableReadIsAnsweredAloneOnlyWhileTheMemberIsTheOnlyVoter) {
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  cfg.strict_reconfig_check = false;
  for (int start = 0; start < 2; ++start) {  // new, then restarted
    SCOPED_TRACE(start);
    auto s = StartServer(cfg);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Put(Ctx(), PutOf("k", "v" + std::to_string(start))).ok());
    EXPECT_EQ(ReadAll(*s)["k"].first, "v" + std::to_string(start));
    if (start == 0) {
      EXPECT_TRUE(s->Stop().ok());
      continue;
    }
    ASSERT_TRUE(s->AddMember(Ctx(), {"http://127.0.0.1:1"}).ok());
    pb::RangeRequest r;
    r.set_key("k");
    auto linearizable = s->Range(Context::WithTimeout(std::chrono::milliseconds(500)), r);
    EXPECT_FALSE(linearizable.ok());
    r.set_serializable(true);
    auto local = s->Range(Ctx(), r);
    ASSERT_TRUE(local.ok()) << local.status().ToString();
    ASSERT_EQ(local->kvs_size(), 1);
    EXPECT_EQ(local->kvs(0).value(), "v1");
    (void)s->Stop();
  }
}

// With strict reconfiguration checks, a lone started member may grow (it
// is the whole quorum and connected to itself), but it may not remove
// itself: no started member would be left. The refusal is logged and
// nothing is proposed.
TEST(ServerTest, StrictChecksLetALoneMemberGrowButNotRemoveItself) {
  std::string dir = TempDir();
  ServerConfig cfg = LoneMemberConfig(dir);
  ASSERT_TRUE(cfg.strict_reconfig_check);
  auto s = StartServer(cfg);
  ASSERT_TRUE(s);
  const uint64_t self = s->ID();
  base::testing::LogCapture log;
  base::Status removed = s->RemoveMember(Ctx(), self);
  EXPECT_TRUE(base::Is(removed, kErrNotEnoughStartedMembers)) << removed.ToString();
  EXPECT_EQ(removed.message(), "hoardserver: re-configuration failed due to not enough started members");
  EXPECT_TRUE(log.Has("not enough started members, rejecting remove member " + membership::IDString(self)));
  ASSERT_EQ(s->Cluster().Members().size(), 1u);
  EXPECT_EQ(s->Cluster().Members()[0].id(), self);
  // The refusal proposed nothing: the member still writes alone.
  ASSERT_TRUE(s->Put(Ctx(), PutOf("k", "v")).ok());

  auto added = s->AddMember(Ctx(), {"http://127.0.0.1:1"});
  ASSERT_TRUE(added.ok()) << added.status().ToString();
  EXPECT_EQ(s->Cluster().Members().size(), 2u);
  (void)s->Stop();
}

TEST(ServerAuthTest, APasswordThatCannotBeHashedIsRefusedAndLogged) {
  std::string dir = TempDir();
  auto s = StartServer(LoneMemberConfig(dir));
  ASSERT_TRUE(s);
  pb::AuthUserAddRequest u;
  u.set_name("alice");
  u.set_password(std::string("pa\0ss", 5));
  base::testing::LogCapture log;
  auto added = s->UserAdd(Ctx(), u);
  ASSERT_FALSE(added.ok());
  pb::AuthUserChangePasswordRequest c;
  c.set_name("alice");
  c.set_password(std::string("pa\0ss", 5));
  ASSERT_FALSE(s->UserChangePassword(Ctx(), c).ok());
  auto lines = log.Lines();
  const std::string want = "failed to hash password: " + added.status().message();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 2) << want;
}

TEST(ServerAuthTest, PasswordsStayOutOfTheLogAndAdminWorkNeedsRoot) {
  std::string dir = TempDir();
  auto s = StartServer(LoneMemberConfig(dir));
  ASSERT_TRUE(s);
  const std::string secret = "pa55-word-never-logged";
  auto add = [&](const std::string& name) {
    pb::AuthUserAddRequest u;
    u.set_name(name);
    u.set_password(secret);
    auto r = s->UserAdd(Ctx(), u);
    ASSERT_TRUE(r.ok()) << r.status().ToString();
  };
  add("root");
  add("alice");
  pb::AuthUserGrantRoleRequest g;
  g.set_user("root");
  g.set_role("root");
  ASSERT_TRUE(s->UserGrantRole(Ctx(), g).ok());
  pb::AuthRoleAddRequest role;
  role.set_name("rw");
  ASSERT_TRUE(s->RoleAdd(Ctx(), role).ok());
  pb::AuthRoleGrantPermissionRequest perm;
  perm.set_name("rw");
  perm.mutable_perm()->set_permtype(authpb::Permission::READWRITE);
  perm.mutable_perm()->set_key("a");
  perm.mutable_perm()->set_range_end("b");
  ASSERT_TRUE(s->RoleGrantPermission(Ctx(), perm).ok());
  g.set_user("alice");
  g.set_role("rw");
  ASSERT_TRUE(s->UserGrantRole(Ctx(), g).ok());
  ASSERT_TRUE(s->AuthEnable(Ctx(), {}).ok());

  auto login = [&](const std::string& name, const std::string& pw) {
    pb::AuthenticateRequest a;
    a.set_name(name);
    a.set_password(pw);
    return s->Authenticate(Ctx(), a);
  };
  EXPECT_FALSE(login("alice", "wrong").ok());
  auto alice = login("alice", secret);
  ASSERT_TRUE(alice.ok()) << alice.status().ToString();
  auto root = login("root", secret);
  ASSERT_TRUE(root.ok());
  auto as = [](const pb::AuthenticateResponse& t) {
    return Context::WithTimeout(std::chrono::seconds(30), t.token());
  };

  EXPECT_TRUE(s->Put(as(*alice), PutOf("a1", "v")).ok());
  EXPECT_EQ(s->Put(as(*alice), PutOf("z", "v")).status(), auth::ErrAuthDenied());
  EXPECT_FALSE(s->Put(Ctx(), PutOf("a2", "v")).ok());  // no user at all
  pb::RangeRequest rr;
  rr.set_key("a1");
  EXPECT_TRUE(s->Range(as(*alice), rr).ok());
  rr.set_key("z");
  EXPECT_EQ(s->Range(as(*alice), rr).status(), auth::ErrAuthDenied());

  // Compaction and clearing an alarm are for root alone.
  pb::CompactionRequest c;
  c.set_revision(1);
  EXPECT_EQ(s->Compact(as(*alice), c).status(), auth::ErrAuthDenied());
  EXPECT_TRUE(s->Compact(as(*root), c).ok());
  pb::AlarmRequest deact;
  deact.set_action(pb::AlarmRequest::DEACTIVATE);
  deact.set_memberid(s->ID());
  deact.set_alarm(pb::NOSPACE);
  EXPECT_EQ(s->Alarm(as(*alice), deact).status(), auth::ErrAuthDenied());
  EXPECT_TRUE(s->Alarm(as(*root), deact).ok());
  EXPECT_TRUE(s->Stop().ok());

  // The password was hashed before it was proposed: no log byte holds it.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << e.path();
  }
}

// Crash tests: a child process writes from several threads and reports
// every acknowledged write; it dies (killed, or after a simulated power
// loss) at a random moment. After a restart every acknowledged write must be
// there with its value and revision.
enum class Crash { kKill, kPowerLoss };

// Forwards to a file system until frozen; from then on every new call
// blocks for good, so a simulated power loss can run while no call is under
// way and nothing the server does afterwards touches the disk.
class GateFileSystem final : public pkg::fileutil::FileSystem {
 public:
  explicit GateFileSystem(pkg::fileutil::FileSystem& base) : base_(base) {}

  void FreezeAndDrain() {
    base::MutexLock lock(mu_);
    frozen_ = true;
    cv_.Wait(lock, [&] { return inflight_ == 0; });
  }
  void Thaw() {
    {
      base::MutexLock lock(mu_);
      frozen_ = false;
    }
    cv_.NotifyAll();
  }

  template <typename F>
  auto Pass(F&& f) {
    {
      base::MutexLock lock(mu_);
      cv_.Wait(lock, [&] { return !frozen_; });
      ++inflight_;
    }
    auto r = f();
    {
      base::MutexLock lock(mu_);
      --inflight_;
    }
    cv_.NotifyAll();
    return r;
  }

  base::Result<std::unique_ptr<pkg::fileutil::File>> Open(const std::string& p, int flags, mode_t mode) override {
    return Wrap(Pass([&] { return base_.Open(p, flags, mode); }));
  }
  base::Result<std::unique_ptr<pkg::fileutil::File>> OpenDir(const std::string& p) override {
    return Wrap(Pass([&] { return base_.OpenDir(p); }));
  }
  base::Result<std::unique_ptr<pkg::fileutil::File>> CreateTemp(const std::string& d, std::string_view pre) override {
    return Wrap(Pass([&] { return base_.CreateTemp(d, pre); }));
  }
  base::Status Rename(const std::string& a, const std::string& b) override { return Pass([&] { return base_.Rename(a, b); }); }
  base::Status Remove(const std::string& p) override { return Pass([&] { return base_.Remove(p); }); }
  base::Status RemoveAll(const std::string& p) override { return Pass([&] { return base_.RemoveAll(p); }); }
  base::Status MkdirAll(const std::string& p, mode_t m) override { return Pass([&] { return base_.MkdirAll(p, m); }); }
  base::Result<std::vector<std::string>> ListDir(const std::string& p) override {
    return Pass([&] { return base_.ListDir(p); });
  }
  base::Result<pkg::fileutil::FileInfo> Stat(const std::string& p) override { return Pass([&] { return base_.Stat(p); }); }

 private:
  class GateFile final : public pkg::fileutil::File {
   public:
    GateFile(GateFileSystem* g, std::unique_ptr<pkg::fileutil::File> f) : g_(g), f_(std::move(f)) {}
    const std::string& Name() const override { return f_->Name(); }
    base::Result<size_t> Read(void* b, size_t n) override { return g_->Pass([&] { return f_->Read(b, n); }); }
    base::Result<size_t> ReadAt(void* b, size_t n, int64_t o) override { return g_->Pass([&] { return f_->ReadAt(b, n, o); }); }
    base::Status Write(const void* b, size_t n) override { return g_->Pass([&] { return f_->Write(b, n); }); }
    base::Status WriteAt(const void* b, size_t n, int64_t o) override { return g_->Pass([&] { return f_->WriteAt(b, n, o); }); }
    base::Result<int64_t> Seek(int64_t o, pkg::fileutil::Whence w) override { return g_->Pass([&] { return f_->Seek(o, w); }); }
    base::Status Truncate(int64_t s) override { return g_->Pass([&] { return f_->Truncate(s); }); }
    base::Status Allocate(int64_t o, int64_t l, bool k) override { return g_->Pass([&] { return f_->Allocate(o, l, k); }); }
    base::Status Sync() override { return g_->Pass([&] { return f_->Sync(); }); }
    base::Status DataSync() override { return g_->Pass([&] { return f_->DataSync(); }); }
    base::Result<int64_t> Size() override { return g_->Pass([&] { return f_->Size(); }); }
    base::Status Lock(bool w) override { return g_->Pass([&] { return f_->Lock(w); }); }
    base::Result<std::unique_ptr<pkg::fileutil::MappedRegion>> Map(size_t l) override {
      return g_->Pass([&] { return f_->Map(l); });
    }
    base::Status Close() override { return g_->Pass([&] { return f_->Close(); }); }

   private:
    GateFileSystem* g_;
    std::unique_ptr<pkg::fileutil::File> f_;
  };

  base::Result<std::unique_ptr<pkg::fileutil::File>> Wrap(base::Result<std::unique_ptr<pkg::fileutil::File>> r) {
    if (!r.ok()) return r.status();
    return std::unique_ptr<pkg::fileutil::File>(std::make_unique<GateFile>(this, std::move(*r)));
  }

  pkg::fileutil::FileSystem& base_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool frozen_ = false;
  int inflight_ = 0;
};


// A write that cannot reach the disk waits without a thread: it ends at its
// deadline (its caller's, or the server's request time-out) on the server's
// clock, or with its caller's cancellation, is counted as failed, and leaves
// nothing registered; a membership change ends on the same clock; once the
// disk is back the server goes on.
TEST(ServerTest, AWaitingRequestEndsAtItsDeadlineOrWhenCancelled) {
  using std::chrono::milliseconds;
  GateFileSystem gate(pkg::fileutil::DefaultFileSystem());
  base::clock::FakeClock clock;
  ServerConfig cfg = LoneMemberConfig(TempDir());
  cfg.fs = &gate;
  cfg.clock = &clock;
  auto s = StartServer(cfg);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Put(Ctx(), PutOf("a", "1")).ok());
  const double failed = Metrics().proposals_failed_total->Value();
  gate.FreezeAndDrain();

  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> caller_timeout;
    milliseconds ends_after;
  };
  for (const Case& c : {Case{"the caller's deadline", std::chrono::seconds(2), milliseconds(2000)},
                        Case{"the request time-out", std::nullopt, cfg.ReqTimeout()}}) {
    SCOPED_TRACE(c.name);
    std::promise<base::Result<pb::PutResponse>> got;
    s->PutAsync(c.caller_timeout ? Context::WithTimeout(*c.caller_timeout) : Context(), PutOf("b", "2"),
                [&](base::Result<pb::PutResponse> r) { got.set_value(std::move(r)); });
    auto answer = got.get_future();
    EXPECT_GE(clock.Waiters(), 1u) << "the time-out waits on the server's clock";
    // However long the real time it takes, only the server's clock ends it.
    clock.Step(c.ends_after - milliseconds(100));
    EXPECT_EQ(answer.wait_for(milliseconds(0)), std::future_status::timeout) << "it ended before its deadline";
    clock.Step(milliseconds(200));
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waiting for the time-out";
    EXPECT_EQ(answer.get().status(), ErrRequestTimedOut());
  }
  {
    // Requests made at different times each end at their own deadline: the
    // first ends while the later one still waits for its own.
    SCOPED_TRACE("two requests half a time-out apart");
    const milliseconds half = cfg.ReqTimeout() / 2;
    std::promise<base::Result<pb::PutResponse>> first_got, second_got;
    s->PutAsync(Context(), PutOf("d", "4"), [&](base::Result<pb::PutResponse> r) { first_got.set_value(std::move(r)); });
    auto first = first_got.get_future();
    clock.Step(half);
    s->PutAsync(Context(), PutOf("e", "5"), [&](base::Result<pb::PutResponse> r) { second_got.set_value(std::move(r)); });
    auto second = second_got.get_future();
    clock.Step(cfg.ReqTimeout() - half + milliseconds(100));
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waiting for the first time-out";
    EXPECT_EQ(first.get().status(), ErrRequestTimedOut());
    EXPECT_EQ(second.wait_for(milliseconds(0)), std::future_status::timeout) << "the second ended before its deadline";
    clock.Step(half);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waiting for the second time-out";
    EXPECT_EQ(second.get().status(), ErrRequestTimedOut());
  }

  std::stop_source cancel;
  std::promise<base::Result<pb::PutResponse>> got;
  s->PutAsync(Context(cancel.get_token()), PutOf("c", "3"), [&](base::Result<pb::PutResponse> r) {
    got.set_value(std::move(r));
  });
  auto answer = got.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "it waits for the log";
  cancel.request_stop();
  EXPECT_EQ(answer.get().status(), ErrRequestCancelled());

  // A membership change holds its caller's thread, and ends at the request
  // time-out on the same clock: the Raft loop, held by the disk, never takes
  // its proposal.
  {
    SCOPED_TRACE("a membership change");
    const size_t armed = clock.Waiters();
    auto update = std::async(std::launch::async, [&] {
      return s->UpdateMember(Context(), s->ID(), {"http://localhost:2380"});
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (clock.Waiters() <= armed) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "waiting for the change's time-out to wait on the clock";
      ASSERT_EQ(update.wait_for(milliseconds(5)), std::future_status::timeout) << "it ended without a time-out";
    }
    clock.Step(cfg.ReqTimeout() - milliseconds(100));
    EXPECT_EQ(update.wait_for(milliseconds(0)), std::future_status::timeout) << "it ended before its deadline";
    clock.Step(milliseconds(200));
    ASSERT_EQ(update.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "waiting for the time-out";
    EXPECT_EQ(update.get().code(), base::Code::kDeadlineExceeded);
  }

  EXPECT_EQ(Metrics().proposals_failed_total->Value(), failed + 5);
  EXPECT_EQ(Metrics().proposals_pending->Value(), 0);
  gate.Thaw();
  ASSERT_TRUE(s->Put(Ctx(), PutOf("d", "4")).ok());
  EXPECT_TRUE(s->Stop().ok());
  // A request after the stop ends at once.
  std::promise<base::Result<pb::PutResponse>> late;
  s->PutAsync(Ctx(), PutOf("e", "5"), [&](base::Result<pb::PutResponse> r) { late.set_value(std::move(r)); });
  EXPECT_EQ(late.get_future().get().status(), ErrServerStopped());
}

// A membership change that never commits ends, at the request time-out, with
// the likely cause as a write would: here the leader lost its quorum, since
// the voter it added never answers.
TEST(ServerTest, AMembershipChangeThatTimesOutSaysWhyLikeAWrite) {
  base::clock::FakeClock clock;
  ServerConfig cfg = LoneMemberConfig(TempDir());
  cfg.clock = &clock;
  auto s = StartServer(cfg);
  ASSERT_NE(s, nullptr);
  // Nothing listens on port 1 of the loopback address.
  ASSERT_TRUE(s->AddMember(Ctx(), std::vector<std::string>{"http://127.0.0.1:1"}).ok());
  auto update = std::async(std::launch::async, [&] {
    return s->UpdateMember(Context(), s->ID(), {"http://localhost:2380"});
  });
  // Each step moves the clock past the change's time-out at once, which the
  // Raft loop takes as two ticks: the leader keeps its role meanwhile. A step
  // made before the change armed its time-out only delays it.
  for (int i = 0; i < 4 && update.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready; ++i) {
    clock.Step(cfg.ReqTimeout() + std::chrono::milliseconds(100));
  }
  ASSERT_EQ(update.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(update.get(), ErrTimedOutConnectionLost());
}

// A caller's own loop for its answers: one thread running what is posted,
// in order.
class TestLoop final : public base::Executor {
 public:
  TestLoop() : thread_([this] { Run(); }) {}
  ~TestLoop() override {
    {
      base::MutexLock l(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    thread_.join();
  }
  void Post(std::function<void()> f) override {
    base::MutexLock l(mu_);
    tasks_.push_back(std::move(f));
    cv_.NotifyAll();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void Run() {
    base::MutexLock l(mu_);
    for (;;) {
      cv_.Wait(l, [&]() REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto f = std::move(tasks_.front());
      tasks_.pop_front();
      l.Unlock();
      f();
      l.Lock();
    }
  }
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Cancellations racing the answers: every request still ends exactly once,
// with its answer or "request cancelled", and nothing stays pending; a
// caller that has a loop of its own for its answers gets every answer there.
TEST(ServerTest, EveryRequestEndsOnceWhenCancellationRacesItsAnswer) {
  for (const bool own_loop : {false, true}) {
    SCOPED_TRACE(own_loop ? "answered on the caller's loop" : "answered where the request ends");
    auto s = StartServer(LoneMemberConfig(TempDir()));
    ASSERT_NE(s, nullptr);
    auto loop = std::make_shared<TestLoop>();
    constexpr int kRequests = 300;
    std::vector<std::stop_source> cancels(kRequests);
    std::vector<std::atomic<int>> ends(kRequests);
    base::Mutex mu;
    base::CondVar cv;
    int finished = 0, answered = 0, answered_elsewhere = 0;
    std::vector<std::string> odd;
    std::jthread canceller([&] {
      for (int i = kRequests - 1; i >= 0; i -= 2) cancels[i].request_stop();
    });
    for (int i = 0; i < kRequests; ++i) {
      Context ctx(cancels[i].get_token());
      if (own_loop) ctx.answer_on = loop;
      s->PutAsync(ctx, PutOf("race" + std::to_string(i), "v"), [&, i](base::Result<pb::PutResponse> r) {
        ends[i]++;
        base::MutexLock l(mu);
        if (r.ok()) {
          answered++;
          if (std::this_thread::get_id() != loop->id()) answered_elsewhere++;
        } else if (!(r.status() == ErrRequestCancelled())) {
          odd.push_back(r.status().ToString());
        }
        finished++;
        cv.NotifyAll();
      });
    }
    canceller.join();
    {
      base::MutexLock l(mu);
      ASSERT_TRUE(cv.WaitFor(l, std::chrono::seconds(60), [&] { return finished == kRequests; }));
      EXPECT_TRUE(odd.empty()) << odd.front();
      EXPECT_GE(answered, kRequests / 2) << "the requests never cancelled are answered";
      EXPECT_EQ(answered_elsewhere, own_loop ? 0 : answered);
    }
    EXPECT_TRUE(s->Stop().ok());
    for (int i = 0; i < kRequests; ++i) EXPECT_EQ(ends[i].load(), 1) << "request " << i;
    EXPECT_EQ(Metrics().proposals_pending->Value(), 0);
  }
}

// A server stopped while the loop its answers were handed to runs none of
// them: the stop waits a while, then goes on; what the loop runs after the
// stop touches nothing of the server, and no request ends twice.
TEST(ServerTest, AStopEndsTheHandOverOfAnswersToALoopThatRunsNone) {
  // Before the server: its own proposals may still be under way once it
  // serves, and its stop ends them all.
  const double pending = Metrics().proposals_pending->Value();
  auto s = StartServer(LoneMemberConfig(TempDir()));
  ASSERT_NE(s, nullptr);
  struct HeldLoop final : base::Executor {
    void Post(std::function<void()> f) override {
      base::MutexLock l(mu);
      tasks.push_back(std::move(f));
      cv.NotifyAll();
    }
    base::Mutex mu;
    base::CondVar cv;
    std::vector<std::function<void()>> tasks GUARDED_BY(mu);
  };
  auto loop = std::make_shared<HeldLoop>();
  constexpr int kRequests = 20;
  std::atomic<int> ends{0};
  for (int i = 0; i < kRequests; ++i) {
    Context ctx;
    ctx.answer_on = loop;
    s->PutAsync(ctx, PutOf("held" + std::to_string(i), "v"), [&](base::Result<pb::PutResponse>) { ends++; });
  }
  {
    base::MutexLock l(loop->mu);
    ASSERT_TRUE(loop->cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(loop->mu) {
      return loop->tasks.size() == kRequests;
    })) << "every applied answer is handed to the loop";
  }
  EXPECT_TRUE(s->Stop().ok());
  s.reset();
  std::vector<std::function<void()>> tasks;
  {
    base::MutexLock l(loop->mu);
    tasks.swap(loop->tasks);
  }
  for (auto& f : tasks) f();
  tasks.clear();
  EXPECT_EQ(ends.load(), 0) << "an answer run after the server's stop";
  EXPECT_EQ(Metrics().proposals_pending->Value(), pending);
}

// Many linearizable reads waiting on one read point are answered by several
// threads: each is answered once, and each sees the write made before it.
TEST(ServerTest, EveryReadOfABatchSeesTheWritesBeforeIt) {
  auto s = StartServer(LoneMemberConfig(TempDir()));
  ASSERT_NE(s, nullptr);
  for (int round = 0; round < 5; ++round) {
    auto put = s->Put(Ctx(), PutOf("k", "v" + std::to_string(round)));
    ASSERT_TRUE(put.ok()) << put.status().ToString();
    constexpr int kReads = 100;
    std::vector<std::atomic<int>> ends(kReads);
    base::Mutex mu;
    base::CondVar cv;
    int finished = 0;
    std::vector<std::string> wrong;
    for (int i = 0; i < kReads; ++i) {
      pb::RangeRequest r;
      r.set_key("k");
      s->RangeAsync(Ctx(), r, [&, i](base::Result<pb::RangeResponse> got) {
        ends[i]++;
        base::MutexLock l(mu);
        if (!got.ok()) {
          wrong.push_back(got.status().ToString());
        } else if (got->kvs_size() != 1 || got->kvs(0).value() != "v" + std::to_string(round)) {
          wrong.push_back(got->DebugString());
        }
        finished++;
        cv.NotifyAll();
      });
    }
    base::MutexLock l(mu);
    ASSERT_TRUE(cv.WaitFor(l, std::chrono::seconds(60), [&] { return finished >= kReads; })) << finished;
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    for (int i = 0; i < kReads; ++i) EXPECT_EQ(ends[i].load(), 1) << "read " << i;
  }
  EXPECT_TRUE(s->Stop().ok());
}

[[noreturn]] void RunChild(const std::string& dir, int fd, Crash mode, int plug_after, int round) {
  pkg::fileutil::FaultFileSystem* fault = nullptr;
  GateFileSystem* gate = nullptr;
  ServerConfig cfg = LoneMemberConfig(dir);
  cfg.snap_count = 50;  // snapshots happen during the run too
  if (mode == Crash::kPowerLoss) {
    fault = new pkg::fileutil::FaultFileSystem();
    gate = new GateFileSystem(*fault);
    cfg.fs = gate;
  }
  auto s = HoardServer::New(cfg);
  if (!s.ok()) _exit(3);
  if (!(*s)->Start().ok()) _exit(5);
  if (!(*s)->ReadyNotify().WaitFor(std::chrono::seconds(60))) _exit(4);
  std::atomic<int> acks{0};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t](std::stop_token st) {
      for (int i = 0; !st.stop_requested(); ++i) {
        std::string key = "r" + std::to_string(round) + "-t" + std::to_string(t) + "-" + std::to_string(i);
        std::string val = "v" + std::to_string(i * 7 + t);
        auto p = (*s)->Put(Context::WithTimeout(std::chrono::seconds(30)), PutOf(key, val));
        if (!p.ok()) return;
        std::string line = key + " " + val + " " + std::to_string(p->header().revision()) + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
        ++acks;
      }
    });
  }
  while (acks.load() < plug_after) std::this_thread::yield();
  if (fault != nullptr) {
    gate->FreezeAndDrain();
    fault->PullThePlug();
  }
  const char marker[] = "CRASH\n";
  (void)!write(fd, marker, sizeof(marker) - 1);
  if (mode == Crash::kPowerLoss) _exit(0);
  while (true) pause();  // the parent kills us
}

void CrashAndRecover(Crash mode) {
  std::string dir = TempDir();
  std::mt19937 rng(testing::UnitTest::GetInstance()->random_seed());
  std::map<std::string, std::pair<std::string, int64_t>> acked;
  for (int round = 0; round < 4; ++round) {
    int plug_after = std::uniform_int_distribution<int>(1, 300)(rng);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      RunChild(dir, fds[1], mode, plug_after, round);
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    char line[512];
    bool crashed = false;
    while (fgets(line, sizeof(line), in) != nullptr) {
      std::string l(line);
      if (l == "CRASH\n") {
        crashed = true;
        break;
      }
      std::istringstream is(l);
      std::string k, v;
      int64_t rev;
      is >> k >> v >> rev;
      acked[k] = {v, rev};
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(in);
    ASSERT_TRUE(crashed) << "child ended early with status " << status;
    ASSERT_FALSE(acked.empty()) << "round " << round << " acknowledged no write, so the recovery shows nothing";

    auto s = StartServer(LoneMemberConfig(dir));
    ASSERT_TRUE(s);
    auto have = ReadAll(*s);
    for (const auto& [k, vr] : acked) {
      auto it = have.find(k);
      ASSERT_NE(it, have.end()) << "lost acknowledged write " << k << " in round " << round;
      EXPECT_EQ(it->second, vr) << k;
    }
    EXPECT_TRUE(s->Stop().ok());
  }
}

TEST(ServerCrashTest, KilledProcessLosesNoAcknowledgedWrite) { CrashAndRecover(Crash::kKill); }
TEST(ServerCrashTest, PowerLossLosesNoAcknowledgedWrite) { CrashAndRecover(Crash::kPowerLoss); }

}  // namespace
}  // namespace unicorv::hoard::hoardserver
