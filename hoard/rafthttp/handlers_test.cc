/*
 * Drives the peer protocol's HTTP handlers, the health probe and the snapshot sender against a
 * fake Raft and a fake registry, and compares status, body, headers, logs and saved files exactly.
 * Simple cases build a Req, hand it to the handler through Serve in the test's own thread and read
 * the recorder. Cases about streaming run a real server on a loopback port and speak raw HTTP to
 * it, since chunking, stalls and early hang-ups exist only on a connection. Most refusal cases end
 * by checking what FakeRaft received, so a request that was refused but still processed fails the
 * test.
 */
#include "hoard/rafthttp/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include "hoard/rafthttp/codec.h"
#include "hoard/rafthttp/fake_raft_test.h"
#include "hoard/rafthttp/probing.h"
#include "hoard/rafthttp/protocol.h"
#include "hoard/rafthttp/snapshot_sender.h"
#include "base/testing/log_capture.h"
#include "hoard/pkg/fileutil/fault_fs.h"
#include "hoard/rafthttp/metrics.h"

namespace unicorv::hoard::rafthttp {
namespace {

namespace bh = base::http::bh;

// These IDs must agree with the header text in Req and in StreamedSnapshotTest::Head, which is
// hexadecimal without a prefix: 0xc1 is sent as "c1" and 0x2 as "2".
constexpr uint64_t kLocal = 0x1;
constexpr uint64_t kCluster = 0xc1;
constexpr uint64_t kSender = 0x2;

// Registry held in two maps that tests fill and read directly. With members empty, as at the start
// of a test, each sender is a stranger and may not be registered.
class FakeRegistry : public PeerRegistry {
 public:
  base::Status AddRemote(types::ID id, const std::vector<std::string>& urls) override {
    // Parsing comes before the store, so a refused list leaves remotes as it was. The handler's
    // 400 for bad URLs starts from this error.
    auto parsed = types::NewURLs(urls);
    if (!parsed.ok()) return parsed.status();
    remotes[id.value] = urls;
    return base::OkStatus();
  }
  // With no peer to find, a stream request that passes the other checks ends in "error sender not
  // found".
  std::shared_ptr<Peer> Get(types::ID) override { return nullptr; }
  bool IsMember(types::ID id) override { return members.count(id.value) > 0; }

  std::set<uint64_t> members;
  std::map<uint64_t, std::vector<std::string>> remotes;
};

struct Req {
  bh::verb method = bh::verb::post;
  std::string target = "/raft";
  std::map<std::string, std::string> headers = {{"X-Server-From", "2"},
                                                {"X-Server-Version", "3.1.5"},
                                                {"X-Min-Cluster-Version", "3.0.0"},
                                                {"X-Hoard-Cluster-ID", "c1"}};
  std::string body;
};

// Runs the handler without a socket, with the body already in memory, and returns what it
// recorded. The 11 is HTTP/1.1. Streaming behaviour cannot show here; StreamedSnapshotTest covers
// that.
base::http::ResponseRecorder Serve(const base::http::Handler& h, Req in) {
  base::http::Request msg{in.method, in.target, 11};
  for (const auto& [k, v] : in.headers) {
    // An empty value leaves the header out altogether, so a case can drop one header without
    // rebuilding the map.
    if (!v.empty()) msg.set(k, v);
  }
  msg.body() = in.body;
  auto sr = base::http::MakeServerRequest(std::move(msg), {.remote_addr = "127.0.0.1:5555"});
  EXPECT_TRUE(sr.ok());
  base::http::ResponseRecorder w;
  h(*sr, w);
  return w;
}

std::string Field(const base::http::ResponseRecorder& w, const char* name) {
  auto it = w.header.find(name);
  return it == w.header.end() ? "<none>" : std::string(it->value());
}

// Fields are fixed, so a test can build the same message again and compare it with what Raft
// received.
raftpb::Message Msg(raftpb::MessageType t) {
  raftpb::Message m;
  m.Type = t;
  m.From = kSender;
  m.To = kLocal;
  m.Term = 4;
  return m;
}

// Encodes a message as it stands at the front of a snapshot body. The database bytes follow
// directly, with no separator, so tests append them to this string.
std::string Frame(const raftpb::Message& m) {
  std::string out;
  // Appends each write to the string behind s. The pointer has no initial value and must be set
  // before the encoder writes.
  struct W : ioutil::Writer {
    std::string* s;
    base::Status Write(const void* p, size_t n) override {
      s->append(static_cast<const char*>(p), n);
      return base::OkStatus();
    }
  } w;
  w.s = &out;
  MessageEncoder enc(w);
  EXPECT_TRUE(enc.Encode(m).ok());
  return out;
}

// Each test gets fresh fakes. Handlers hold plain pointers to them, which stay valid because the
// fixture outlives the handlers made in the test body.
class HandlersTest : public ::testing::Test {
 protected:
  FakeRaft raft_;
  FakeRegistry reg_;
};

// The table also pins the order of checks: a wrong method is answered before the cluster ID header
// is set, while version, cluster and decoding errors carry it. The header names the receiver's
// cluster, so the foreign request with c2 still gets c1 back.
TEST_F(HandlersTest, PipelineAnswers) {
  auto h = NewPipelineHandler(&reg_, &raft_, types::ID(kCluster));
  std::string app = Msg(raftpb::MsgApp).Marshal();
  struct Case {
    const char* name;
    Req req;
    int status;
    std::string body;
    std::string cluster_header;
  } cases[] = {
      {"wrong method", {.method = bh::verb::put}, 405, "Method Not Allowed\n", "<none>"},
      {"no versions", {.headers = {{"X-Hoard-Cluster-ID", "c1"}}, .body = app}, 412, "incompatible version\n", "c1"},
      {"foreign cluster",
       {.headers = {{"X-Server-Version", "3.1.5"}, {"X-Min-Cluster-Version", "3.0.0"}, {"X-Hoard-Cluster-ID", "c2"}},
        .body = app},
       412, "cluster ID mismatch\n", "c1"},
      {"not a record", {.body = "\xff\xff\xff"}, 400, "error unmarshaling raft message\n", "c1"},
      {"good", {.body = app}, 204, "", "c1"},
  };
  for (auto& c : cases) {
    auto w = Serve(h, c.req);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(Field(w, "X-Hoard-Cluster-ID"), c.cluster_header) << c.name;
  }
  EXPECT_EQ(Field(Serve(h, {.method = bh::verb::head}), "Allow"), "POST");
  // Five requests in the table and one HEAD went in; one message came out, so the refusals stopped
  // short of Raft.
  ASSERT_EQ(raft_.Received().size(), 1u);
  EXPECT_EQ(raft_.Received()[0], Msg(raftpb::MsgApp));
}

// Separates the two ways processing can fail: a removed sender gets a 403 with a JSON body,
// another error gets a plain 500 that also closes the connection.
TEST_F(HandlersTest, PipelineProcessFailures) {
  auto h = NewPipelineHandler(&reg_, &raft_, types::ID(kCluster));
  Req req{.body = Msg(raftpb::MsgHeartbeat).Marshal()};

  raft_.Remove(kSender);
  auto w = Serve(h, req);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "{\"message\":\"cannot process message from removed member\"}");
  EXPECT_EQ(Field(w, "Content-Type"), "application/json");

  // A second fake in which nobody is removed, so the 500 can come only from the injected error.
  FakeRaft other;
  other.SetProcessError(base::Internal("boom"));
  auto h2 = NewPipelineHandler(&reg_, &other, types::ID(kCluster));
  w = Serve(h2, req);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "error processing raft message\n");
  EXPECT_EQ(Field(w, "Connection"), "close");
}

// Registration is a side step of processing: an unknown sender's message is still accepted, but no
// remote is made for it. Bad URLs from a member, by contrast, refuse the whole request.
TEST_F(HandlersTest, RemotesComeOnlyFromKnownMembersWithValidURLs) {
  auto h = NewPipelineHandler(&reg_, &raft_, types::ID(kCluster));
  Req req{.body = Msg(raftpb::MsgHeartbeat).Marshal()};
  req.headers["X-PeerURLs"] = "http://10.0.0.2:2380,http://10.0.0.3:2380";

  EXPECT_EQ(Serve(h, req).status, 204);
  EXPECT_TRUE(reg_.remotes.empty()) << "a stranger made a remote";

  reg_.members.insert(kSender);
  EXPECT_EQ(Serve(h, req).status, 204);
  ASSERT_EQ(reg_.remotes.count(kSender), 1u);
  EXPECT_EQ(reg_.remotes[kSender].size(), 2u);

  // Cleared so that the emptiness check below speaks of the refused request and not of the one
  // before it.
  reg_.remotes.clear();
  req.headers["X-PeerURLs"] = "ftp://10.0.0.2:21";
  auto w = Serve(h, req);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "invalid peer URLs\n");
  EXPECT_TRUE(reg_.remotes.empty());
  EXPECT_EQ(raft_.Received().size(), 2u);  // the refused request reached nobody

  // A sender ID that does not parse is still processed, without registration.
  req.headers["X-Server-From"] = "zz";
  // The header still holds the ftp URL that was refused above, so this 204 also shows that bad
  // URLs do not matter when there is no sender ID to register.
  EXPECT_EQ(Serve(h, req).status, 204);
}

// Walks the refusals in the order method, path, sender. Sender 9 is removed and gets 410; sender 2
// is not, but the registry has no peer for it, hence 404.
TEST_F(HandlersTest, StreamRefusals) {
  auto h = NewStreamHandler(&reg_, &raft_, types::ID(kLocal), types::ID(kCluster));
  raft_.Remove(0x9);
  Req get{.method = bh::verb::get, .target = "/raft/stream/msgapp/2"};
  // Names kLocal as the addressee, so that no case fails for being sent to the wrong member.
  get.headers["X-Raft-To"] = "1";
  struct Case {
    const char* name;
    bh::verb method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"post", bh::verb::post, "/raft/stream/msgapp/2", 405, "Method Not Allowed\n"},
      {"no id", bh::verb::get, "/raft/stream/msgapp/", 404, "invalid from\n"},
      {"one element too many", bh::verb::get, "/raft/stream/msgapp/2/x", 404, "invalid path\n"},
      {"unknown endpoint", bh::verb::get, "/raft/stream/msgappv2/2", 404, "invalid path\n"},
      {"removed", bh::verb::get, "/raft/stream/message/9", 410, "removed member\n"},
      {"not a peer", bh::verb::get, "/raft/stream/message/2", 404, "error sender not found\n"},
  };
  for (const auto& c : cases) {
    Req r = get;
    r.method = c.method;
    r.target = c.target;
    auto w = Serve(h, r);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    // The method is refused before the server puts its version and cluster ID on the answer, so
    // the 405 carries Allow instead.
    if (c.status != 405) {
      EXPECT_EQ(Field(w, "X-Server-Version"), "3.1.5") << c.name;
      EXPECT_EQ(Field(w, "X-Hoard-Cluster-ID"), "c1") << c.name;
    } else {
      EXPECT_EQ(Field(w, "Allow"), "GET");
      EXPECT_EQ(Field(w, "X-Hoard-Cluster-ID"), "<none>");
    }
  }
  // The path is the one that otherwise ends in "error sender not found"; getting the mismatch
  // instead shows that the cluster is checked before the peer is looked up.
  Req foreign = get;
  foreign.headers["X-Hoard-Cluster-ID"] = "ff";
  EXPECT_EQ(Serve(h, foreign).body, "cluster ID mismatch\n");
}

// The probe is sent with no headers at all, so it must not depend on the version and cluster
// checks of the other handlers.
TEST_F(HandlersTest, HealthAnswersAnyone) {
  auto h = NewHealthHandler();
  auto w = Serve(h, {.method = bh::verb::get, .target = "/raft/probing", .headers = {}});
  EXPECT_EQ(w.status, 200);
  // Guards the slices below: the fixed prefix is 18 bytes and the suffix 3, so a body of at least
  // 21 bytes holds both without overlap.
  ASSERT_GT(w.body.size(), 20u);
  EXPECT_EQ(w.body.substr(0, 18), "{\"OK\":true,\"Now\":\"");
  EXPECT_EQ(w.body.substr(w.body.size() - 3), "\"}\n");
}

TEST(ProbeTimeTest, OurOwnAnswerParsesBackAndFarTimesAreNone) {
  auto w = Serve(NewHealthHandler(), {.method = bh::verb::get, .target = "/raft/probing", .headers = {}});
  // Cuts out the time between the 18-byte prefix and the 3-byte suffix, the same layout that
  // HealthAnswersAnyone checks.
  std::string now = w.body.substr(18, w.body.size() - 18 - 3);
  auto t = ParseRFC3339(now);
  ASSERT_TRUE(t.has_value()) << now;
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *t), std::chrono::minutes(1));
  // An offset of +01:00 means UTC is an hour earlier: 1.5 s minus 3600 s is -3598.5 s, or -3598500
  // ms. This covers the fraction, the sign of the offset and times before the epoch.
  EXPECT_EQ(ParseRFC3339("1970-01-01T00:00:01.5+01:00")->time_since_epoch(), std::chrono::milliseconds(-3598500));
  // A peer's clock far off (or a peer that answers anything) is not compared.
  for (std::string_view far : {"9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "2400-01-01T00:00:00Z",
                               "1800-01-01T00:00:00-23:59", "2026-01-01T00:00:00", "2026-01-01T00:00:00Zx"}) {
    // The list mixes three reasons for no result: years far from the present, a time without a
    // zone, and a stray character after the zone.
    EXPECT_FALSE(ParseRFC3339(far).has_value()) << far;
  }
}

// What an operator reads of a probed peer, and how soon the monitor looks
// again: an unreachable peer every 5 s, a healthy one every 30 s; a clock
// more than a second off is named, a second exactly (or behind) is not.
TEST(ProbeMonitorTest, WarnsAndPacesByTheStatus) {
  using std::chrono::milliseconds;
  // Holds a probe result, the wait it should lead to, and the exact log lines in order; an empty
  // list means nothing may be logged.
  struct Case {
    ProbeStatus status;
    std::chrono::seconds next;
    std::vector<std::string> lines;
  };
  // The last case shows that the two warnings are independent: an unreachable peer with a clock
  // 2.5 s off logs both, connection first, and the 5 s pace still follows from health alone.
  const std::vector<Case> cases = {
      {{.healthy = true}, std::chrono::seconds(30), {}},
      {{.healthy = false, .last_error = "refused"},
       std::chrono::seconds(5),
       {"health check for peer 7b could not connect: refused"}},
      {{.healthy = true, .clock_diff = milliseconds(1200)},
       std::chrono::seconds(30),
       {"the clock difference against peer 7b is too high [1.2s > 1s]"}},
      {{.healthy = true, .clock_diff = milliseconds(1000)}, std::chrono::seconds(30), {}},
      {{.healthy = true, .clock_diff = milliseconds(-5000)}, std::chrono::seconds(30), {}},
      {{.healthy = false, .last_error = "no answer within 4s", .clock_diff = milliseconds(2500)},
       std::chrono::seconds(5),
       {"health check for peer 7b could not connect: no answer within 4s",
        "the clock difference against peer 7b is too high [2.5s > 1s]"}},
  };
  for (const Case& c : cases) {
    // Created anew for each case, so lines from one case do not count towards the next.
    base::testing::LogCapture log;
    EXPECT_EQ(CheckProbeStatus("7b", c.status), c.next) << c.status.last_error;
    EXPECT_EQ(log.Lines(), c.lines) << c.status.clock_diff.count();
  }
}

// Adds a real directory and Snapshotter. The process ID and test name in the path keep test
// processes that run side by side apart.
class SnapshotHandlerTest : public HandlersTest {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("rafthttp-snap-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed may have left the same path behind; old files would break the tests that
    // expect an empty directory.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    snapshotter_ = std::make_unique<snap::Snapshotter>(dir_.string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::unique_ptr<snap::Snapshotter> snapshotter_;
};

// The body is the framed message followed by raw database bytes. The index in the message, 42, is
// what names the file, and comparing the whole content shows that no frame byte ended up in the
// database.
TEST_F(SnapshotHandlerTest, SavesTheDatabaseBeforeRaftSeesTheMessage) {
  auto h = NewSnapshotHandler(&reg_, &raft_, snapshotter_.get(), types::ID(kCluster));
  raftpb::Message m = Msg(raftpb::MsgSnap);
  m.Snapshot.Metadata.Index = 42;
  std::string db(100000, 'd');
  auto w = Serve(h, {.target = "/raft/snapshot", .body = Frame(m) + db});
  ASSERT_EQ(w.status, 204) << w.body;
  ASSERT_EQ(raft_.Received().size(), 1u);
  EXPECT_EQ(raft_.Received()[0], m);
  auto path = snapshotter_->DBFilePath(42);
  ASSERT_TRUE(path.ok());
  std::ifstream f(*path, std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, db);
}

TEST_F(SnapshotHandlerTest, Refusals) {
  auto h = NewSnapshotHandler(&reg_, &raft_, snapshotter_.get(), types::ID(kCluster));
  // Just the eight bytes at the head of a frame, with no payload after them. The answer is the
  // limit error and not EOF, so the size is refused before any payload is awaited.
  std::string huge(8, '\0');
  huge[3] = 0x40;  // 2^32: far over the frame limit
  struct Case {
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {Frame(Msg(raftpb::MsgApp)) + "db", 400, "wrong raft message type\n"},
      {huge, 400, "failed to decode raft message (rafthttp: error limit exceeded)\n"},
      {"", 400, "failed to decode raft message (EOF)\n"},
  };
  for (const auto& c : cases) {
    auto w = Serve(h, {.target = "/raft/snapshot", .body = c.body});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.text);
  }
  // None of the three bodies gives a usable snapshot message, so Raft must have seen nothing.
  EXPECT_TRUE(raft_.Received().empty());
}

// Lists every name directly in the directory, temporary files included, so an empty result also
// shows that no partial copy was left. The order is unspecified; callers expect at most one entry.
std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Covers the two late refusals, by size and by check. In both, neither a finished nor a temporary
// file may stay, and Raft must not hear of a snapshot whose database was not kept.
TEST_F(SnapshotHandlerTest, OversizedOrRefusedDatabasesAreNeverKept) {
  // The limit counts the whole body, not just the database: a database of exactly 65536 bytes goes
  // over it because the frame is added in front.
  constexpr int64_t kLimit = 64 << 10;
  raftpb::Message m = Msg(raftpb::MsgSnap);
  m.Snapshot.Metadata.Index = 7;
  const std::string frame = Frame(m);
  struct Case {
    const char* name;
    std::string db;
    base::Status check;
    int status;
  } cases[] = {
      {"body over the limit", std::string(kLimit, 'd'), base::OkStatus(), 413},
      {"database the check refuses", "not a database", base::DataLoss("does not open"), 500},
  };
  for (const auto& c : cases) {
    auto h = NewSnapshotHandler(&reg_, &raft_, snapshotter_.get(), types::ID(kCluster), kLimit,
                                [&](const std::string&) { return c.check; });
    auto w = Serve(h, {.target = "/raft/snapshot", .body = frame + c.db});
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_THAT(Entries(dir_), ::testing::IsEmpty()) << c.name;
    EXPECT_TRUE(raft_.Received().empty()) << c.name;
  }
  // The check sees the synced copy before it takes its name.
  std::string checked;
  // This check records the path it was given. The 5 bytes it finds are all of "whole", and the
  // name differs from the final one, so the rename happens only after the check agrees.
  auto h = NewSnapshotHandler(&reg_, &raft_, snapshotter_.get(), types::ID(kCluster), kLimit,
                              [&](const std::string& path) {
                                checked = path;
                                EXPECT_EQ(std::filesystem::file_size(path), 5u);
                                return base::OkStatus();
                              });
  auto w = Serve(h, {.target = "/raft/snapshot", .body = frame + "whole"});
  EXPECT_EQ(w.status, 204) << w.body;
  EXPECT_NE(std::filesystem::path(checked).filename(), snap::DBName(7));
  // The temporary name is gone and the final name is the sole entry, so the copy was renamed and
  // not duplicated.
  EXPECT_THAT(Entries(dir_), ::testing::ElementsAre(snap::DBName(7)));
  EXPECT_EQ(raft_.Received().size(), 1u);
}

// A peer listener as the store runs it: the snapshot's database goes from
// the connection to disk as it arrives, each read under the connection's
// read time-out.
class StreamedSnapshotTest : public SnapshotHandlerTest {
 protected:
  // Given both to the server and to the snapshot handler, so the two agree on what is too large: 1
  // MiB.
  static constexpr int64_t kLimit = 1 << 20;

  // Takes the Snapshotter as an argument so a test can pass one whose disk fails. The 100 ms read
  // time-out keeps the stalled case short.
  void Start(snap::Snapshotter* s) {
    Listen(WithStreamedSnapshots(
        NewSnapshotHandler(&reg_, &raft_, s, types::ID(kCluster), kLimit, {}, std::chrono::milliseconds(100))));
  }
  // Sets server_, fd_ and url_ before the thread starts, since the thread uses the first two. A
  // failed ASSERT here returns from this helper, not from the test, which then goes on without a
  // server.
  void Listen(base::http::Handler h) {
    base::http::ServerOptions so;
    so.max_body_bytes = kLimit;
    auto server = base::http::Server::New(std::move(h), so);
    ASSERT_TRUE(server.ok());
    server_ = std::move(*server);
    // Port 0 lets the kernel pick a free port; url_ is then built from the address actually bound.
    auto fd = base::http::Listen("127.0.0.1:0");
    ASSERT_TRUE(fd.ok());
    fd_ = *fd;
    url_ = "http://" + base::http::LocalAddress(fd_);
    serve_ = std::thread([this] { (void)server_->Serve(fd_); });
  }
  // The order matters: Stop makes Serve return, join waits for it, and only then is the descriptor
  // closed and the directory removed. Each step is guarded because Listen may have failed half
  // way.
  void TearDown() override {
    if (server_) (void)server_->Stop();
    if (serve_.joinable()) serve_.join();
    if (fd_ >= 0) ::close(fd_);
    SnapshotHandlerTest::TearDown();
  }

  // Builds the request head with the same identity as Req. The framing argument must hold complete
  // header lines, each with its own line ending; the last line ending added here closes the head,
  // so the body can be appended directly.
  static std::string Head(std::string_view framing, std::string_view target = "/raft/snapshot") {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: x\r\nX-Server-From: 2\r\nX-Server-Version: 3.1.5\r\n"
           "X-Min-Cluster-Version: 3.0.0\r\nX-Hoard-Cluster-ID: c1\r\n" +
           std::string(framing) + "\r\n";
  }
  static std::string Length(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

  // Writes `sent` (and ends the sending side when asked); everything the
  // server sent back until it closed.
  std::string Exchange(const std::string& sent, bool close_write = true) {
    auto conn = client_.DialRaw(url_);
    EXPECT_TRUE(conn.ok()) << conn.status().ToString();
    if (!conn.ok()) return "";
    // A server that never answers fails the case rather than hanging it.
    (*conn)->SetReadTimeout(std::chrono::seconds(30));
    EXPECT_TRUE((*conn)->Write(sent).ok());
    // Half-closes the connection: the server sees the end of the input while the answer can still
    // be read. Without it, a missing byte looks like a stall instead of an end.
    if (close_write) (*conn)->CloseWrite();
    std::string got;
    char buf[4096];
    // Reads until the server closes or a read fails, and keeps what came before. A reset or
    // time-out therefore shows up as a short answer, which the caller judges.
    for (;;) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  }

  std::string Saved(uint64_t index) {
    auto path = snapshotter_->DBFilePath(index);
    if (!path.ok()) return "<none>";
    std::ifstream f(*path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  base::http::Client client_;
  std::unique_ptr<base::http::Server> server_;
  std::thread serve_;
  // Stays -1 until Listen succeeds, so TearDown knows whether there is a descriptor to close.
  int fd_ = -1;
  std::string url_;
};

// Cuts the body into chunks of at most piece bytes, each with its size in hexadecimal: 7 bytes
// with piece 3 give chunks of 3, 3 and 1. An empty body gives just the closing chunk and the
// trailer. The piece must be above zero, or the loop would not advance.
std::string Chunked(std::string_view body, size_t piece) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += piece) {
    std::string_view p = body.substr(i, piece);
    out += fmt::format("{:x};ext=1\r\n", p.size());
    out += p;
    out += "\r\n";
  }
  return out + "0\r\nX-Trailer: t\r\n\r\n";
}

// Feeds a string to the sender as its database, in whatever portions are asked for.
class StringSource final : public ioutil::Reader {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(void* p, size_t n) override {
    // at_ does not pass the size, so the subtraction cannot wrap. Once all is handed out, n
    // becomes 0 and that is what the reader gets.
    n = std::min(n, s_.size() - at_);
    std::memcpy(p, s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

TEST_F(StreamedSnapshotTest, TheSendersBodyAndChunkedBodiesAreSaved) {
  Start(snapshotter_.get());
  // The store's own sender, announcing the length.
  raftpb::Message m = Msg(raftpb::MsgSnap);
  m.Snapshot.Metadata.Index = 11;
  std::string db(700000, '\0');
  // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating (i = 37
  // gives 259, stored as 3). Line endings and zero bytes thus occur in the data, and most lost or
  // shifted bytes would show.
  for (size_t i = 0; i < db.size(); ++i) db[i] = static_cast<char>(i * 7);
  base::http::Request head{bh::verb::post, "/raft/snapshot", 11};
  // Binding the loop to a member of the temporary keeps the whole Req alive until the loop ends.
  for (const auto& [k, v] : Req{}.headers) head.set(k, v);
  StringSource src(db);
  auto res = PostSnapshot(client_, url_ + "/raft/snapshot", std::move(head), Frame(m), src,
                          static_cast<int64_t>(db.size()), {});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->result_int(), 204u) << res->body();
  EXPECT_EQ(res->at("X-Hoard-Cluster-ID"), "c1");
  EXPECT_EQ(Saved(11), db);

  // A sender that does not announce it: chunks with extensions, a trailer.
  m.Snapshot.Metadata.Index = 12;
  // Chunks of 65000 bytes do not line up with the end of the frame, so the first one holds the
  // frame and the start of the database together. Index 12 gives a second file, so the save for
  // index 11 cannot satisfy this check.
  std::string got = Exchange(Head("Transfer-Encoding: chunked\r\n") + Chunked(Frame(m) + db, 65000));
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 204") << got;
  EXPECT_EQ(Saved(12), db);
  ASSERT_EQ(raft_.Received().size(), 2u);
  EXPECT_EQ(raft_.Received()[1], m);
}

TEST_F(StreamedSnapshotTest, BrokenOrStalledUploadsKeepNothing) {
  Start(snapshotter_.get());
  raftpb::Message m = Msg(raftpb::MsgSnap);
  m.Snapshot.Metadata.Index = 9;
  const std::string frame = Frame(m), db(1000, 'd'), body = frame + db;
  const char* kChunked = "Transfer-Encoding: chunked\r\n";
  // Lets the message decode fully before the damage starts. That is why faults after it give 500,
  // while a fault inside the frame itself gives 400.
  const std::string frame_chunk = fmt::format("{:x}\r\n", frame.size()) + frame + "\r\n";
  // The over-limit case is refused on its announced length, since the bytes sent are few. The
  // stalled case lacks one byte and keeps the connection open, so the read time-out ends it. In
  // the chunk that is too long, 1000 bytes follow a size of 5, so no line ending stands where the
  // chunk should end.
  struct Case {
    const char* name;
    std::string sent;
    bool close_write;
    std::string answer;  // the start of what comes back; a peer that hung up gets nothing
  } cases[] = {
      {"announced over the limit", Head(Length(kLimit + 1)) + body, true, "HTTP/1.1 413"},
      {"cut short", Head(Length(body.size())) + body.substr(0, body.size() - 10), true, ""},
      // The peer sends nothing more but keeps its connection open.
      {"stalled", Head(Length(body.size() + 1)) + body, false, "HTTP/1.1 500"},
      // The frame in a chunk of its own, then a broken one in the database.
      {"bad chunk size", Head(kChunked) + frame_chunk + "zz\r\n", false,
       "HTTP/1.1 500"},
      {"chunk longer than its size",
       Head(kChunked) + frame_chunk + "5\r\n" + db + "\r\n0\r\n\r\n",
       false, "HTTP/1.1 500"},
      {"broken frame", Head(kChunked) + "zz\r\n", false, "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    std::string got = Exchange(c.sent, c.close_write);
    // An empty expected answer matches anything here; the looser check below then decides.
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.name << ": " << got;
    // A peer that half-closed mid-body may still read the refusal, or find
    // the connection closed first: which one depends on whether the
    // handler or the connection sees the end first.
    if (c.answer.empty() && !got.empty()) EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 500") << c.name << ": " << got;
    EXPECT_THAT(Entries(dir_), ::testing::IsEmpty()) << c.name;
  }
  EXPECT_TRUE(raft_.Received().empty());
}

// The database reaches the disk while the upload is still arriving: a write
// that fails on the first bytes is answered before the sender sent the rest.
// The received-failure counts summed over every sender address.
double ReceivedFailures() {
  std::vector<base::metrics::Family> families;
  // The counter belongs to the process and is shared by all tests, so callers must compare a value
  // taken before with one taken after.
  Metrics().received_failures->Collect(families);
  double n = 0;
  for (const auto& f : families) {
    for (const auto& sample : f.samples) n += sample.value;
  }
  return n;
}

TEST_F(StreamedSnapshotTest, APipelineBodyThatCannotBeReadIsAnsweredAndCountedAsTheMessagesFailure) {
  // The pipeline handler sits behind the same wrapper here, so it reads its own body and must
  // answer a failed read itself.
  Listen(WithStreamedSnapshots(NewPipelineHandler(&reg_, &raft_, types::ID(kCluster))));
  const std::string app = Msg(raftpb::MsgApp).Marshal();
  const char* kChunked = "Transfer-Encoding: chunked\r\n";
  // The count expected in failures also says whether a log line is due: both go with an unreadable
  // body and neither with a good one.
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // its status line and body
    double failures;
  } cases[] = {
      {"whole, in chunks", Head(kChunked, "/raft") + Chunked(app, 3), "HTTP/1.1 204 No Content", 0},
      {"a chunk size that is no number", Head(kChunked, "/raft") + "zz\r\n",
       "HTTP/1.1 400 Bad Request|error reading raft message\n", 1},
      {"cut short", Head(Length(app.size() + 10), "/raft") + app,
       "HTTP/1.1 400 Bad Request|error reading raft message\n", 1},
  };
  for (const auto& c : cases) {
    base::testing::LogCapture log;
    const double before = ReceivedFailures();
    const std::string got = Exchange(c.sent);
    const size_t end = got.find("\r\n");
    const size_t head_end = got.find("\r\n\r\n");
    std::string answer;
    // Shortens the response to its status line, plus "|" and the body if there is one. A 204 thus
    // stays "HTTP/1.1 204 No Content", while a refusal reads "HTTP/1.1 400 Bad Request|error
    // reading raft message".
    if (end != std::string::npos && head_end != std::string::npos) {
      answer = got.substr(0, end);
      if (std::string body = got.substr(head_end + 4); !body.empty()) answer += "|" + body;
    }
    EXPECT_EQ(answer, c.answer) << c.name << ": " << got;
    // The cluster ID is on the refusals too, as the checks that set it come before the body is
    // read.
    EXPECT_NE(got.find("X-Hoard-Cluster-ID: c1\r\n"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(ReceivedFailures() - before, c.failures) << c.name;
    const auto lines = log.Lines();
    // Matches just the start of the line, as the reason in brackets differs between a bad chunk
    // and a short body.
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("failed to read raft message (");
    });
    EXPECT_EQ(logged, c.failures > 0) << c.name << ": " << ::testing::PrintToString(lines);
  }
  ASSERT_EQ(raft_.Received().size(), 1u);
  EXPECT_EQ(raft_.Received()[0], Msg(raftpb::MsgApp));
}

TEST_F(StreamedSnapshotTest, TheDatabaseIsWrittenAsItArrives) {
  pkg::fileutil::FaultFileSystem fs;
  // Limits the fault to writes on paths that contain the directory's "tmp" prefix, so it strikes
  // the temporary copy of the database.
  fs.Inject({.op = pkg::fileutil::FsOp::kWrite, .path_contains = (dir_ / "tmp").string(), .times = -1});
  snap::Snapshotter faulty(dir_.string(), fs);
  Start(&faulty);
  raftpb::Message m = Msg(raftpb::MsgSnap);
  m.Snapshot.Metadata.Index = 5;
  const std::string first = Frame(m) + std::string(4096, 'd');
  auto conn = client_.DialRaw(url_);
  ASSERT_TRUE(conn.ok());
  (*conn)->SetReadTimeout(std::chrono::seconds(30));
  // Announces half a MiB more than it sends.
  ASSERT_TRUE((*conn)->Write(Head(Length(first.size() + (kLimit / 2))) + first).ok());
  std::string got;
  char buf[4096];
  // Ends when the server closes after its answer. The sending side stays open throughout, so the
  // answer is not a reaction to the end of the input.
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 500") << got;
  // The injected error in the text tells this 500 apart from the one a read time-out would give,
  // which also follows when the announced rest does not come.
  EXPECT_THAT(got, ::testing::HasSubstr("failed to save KV snapshot (injected I/O error)"));
  EXPECT_TRUE(raft_.Received().empty());
}

// A receiver that sends its answer's header and then stalls: the send fails
// once the answer's body had its time, rather than waiting for ever.
TEST(PostSnapshotTest, AnAnswerWhoseBodyStallsFailsTheSend) {
  auto lfd = base::http::Listen("127.0.0.1:0");
  ASSERT_TRUE(lfd.ok());
  const std::string url = "http://" + base::http::LocalAddress(*lfd) + "/raft/snapshot";
  // A hand-written receiver that takes one connection, reads the whole upload and then answers
  // incompletely.
  std::jthread receiver([fd = *lfd] {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    size_t want = std::string::npos;
    // The total is unknown until the head is complete; it is then the head, its 4-byte end and the
    // announced length. With the end mark at 196 and a length of 100050, reading goes on to 100250
    // bytes. Taking in everything lets the sender finish, so what it waits for is the answer.
    while (want == std::string::npos || in.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end = in.find("\r\n\r\n"), at = in.find("Content-Length: ");
      if (end != std::string::npos && at != std::string::npos) want = end + 4 + std::stoul(in.substr(at + 16));
    }
    // Announces 10 body bytes but sends 3, which leaves the sender waiting for the other 7.
    const std::string answer = "HTTP/1.1 500 Internal Server Error\r\nX-Hoard-Cluster-ID: c1\r\nContent-Length: 10\r\n\r\nabc";
    (void)!::write(c, answer.data(), answer.size());
    // Until the sender gives up, or long past its time (then the case fails
    // on the status instead of hanging).
    pollfd p{c, POLLIN, 0};
    // The sender's close makes the descriptor readable and read returns 0, which ends the loop.
    while (::poll(&p, 1, 30000) > 0 && ::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  });
  base::http::Client client;
  base::http::Request head{bh::verb::post, "/raft/snapshot", 11};
  StringSource db(std::string(100000, 'd'));
  // The final 100 ms is the time allowed for the answer, far below the receiver's 30 s wait, so
  // the sender has to be the one that gives up.
  auto res = PostSnapshot(client, url, std::move(head), Frame(Msg(raftpb::MsgSnap)), db, 100000, {},
                          std::chrono::milliseconds(100));
  // The status is the time-out and not the 500 from the header: an answer whose body is incomplete
  // does not count as an answer.
  EXPECT_EQ(res.status().code(), base::Code::kDeadlineExceeded) << res.status().ToString();
  // Joined before the listening descriptor is closed, because the thread may still be using it.
  receiver.join();
  ::close(*lfd);
}

}  // namespace
}  // namespace unicorv::hoard::rafthttp
