/*
 * Checks the Mesos provider from its parsers up to whole calls, with the far side played by
 * servers on loopback ports inside the test process. MesosMasterFake serves the state document and
 * the leader question over HTTP, while FakeZk plays the coordination service, and a detector's
 * reports are collected as text by Reports. Leaders flow from one of these sources through a
 * MasterDetector into MesosCloud, which then reads the state from the reported address. Time in
 * most of the server tests is a FakeClock, so a test first waits until the detector sleeps on it
 * and then steps it. Server threads and test bodies share the scripted answers under a mutex.
 */
#include "pkg/cloudprovider/providers/mesos/mesos.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "base/http/http.h"
#include "base/testing/log_capture.h"
#include "base/http/refusing_proxy_testing.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/fakecloud/server.h"
#include "machinery/reflect/proto_wire.h"
#include "pkg/cloudprovider/providers/mesos/zk.h"

namespace unicorv::pkg::cloudprovider::mesos {
namespace {

using namespace std::chrono_literals;

// Each agent covers one case: S1 has usable numbers and a running executor, S2 an amount that is
// text, S3 an empty host name, and S4 no resources at all. The executor on S9 names an agent that
// is not listed, and the one on S4 differs from the expected name just in its letter case.
constexpr char kState[] = R"({
  "slaves": [
    {"id": "S1", "pid": "slave(1)@10.0.0.1:5051", "hostname": "10.0.0.1", "resources": {"cpus": 0.5, "mem": 1024}},
    {"id": "S2", "hostname": "10.0.0.2", "resources": {"cpus": "many"}},
    {"id": "S3", "hostname": ""},
    {"id": "S4", "hostname": "10.0.0.4"}
  ],
  "frameworks": [{"id": "F", "executors": [
    {"slave_id": "S1", "executor_id": "e1", "name": "Corvlet-Executor"},
    {"slave_id": "S9", "executor_id": "e9", "name": "Corvlet-Executor"},
    {"slave_id": "S4", "executor_id": "e4", "name": "corvlet-executor"}]}]
})";

TEST(MesosConfig, DefaultsKeysAndRefusals) {
  Config d;
  EXPECT_EQ(d.MesosMaster, "localhost:5050");
  EXPECT_EQ(d.MesosHttpClientTimeout, 10s);
  EXPECT_EQ(d.StateCacheTTL, 5s);
  for (const char* section : {"Mesos-Cloud", "mesos_cloud", "MESOS-CLOUD"}) {
    // The text sets two of the three keys, so the third shows what an absent key does, and the key
    // is written in mixed case like the section.
    auto c = ReadConfig(fmt::format("[{}]\nMesos-Master = 10.0.0.9:5050\nhttp-client-timeout = 1m\n", section));
    ASSERT_TRUE(c.ok()) << section << ": " << c.status().message();
    EXPECT_EQ(c->MesosMaster, "10.0.0.9:5050");
    EXPECT_EQ(c->MesosHttpClientTimeout, 60s);
    EXPECT_EQ(c->StateCacheTTL, 5s) << "an absent key keeps its default";
  }
  // Each text breaks one rule. The value 10 has no unit where 1m above was accepted, and
  // mesos_master is an unknown key, although the section name may be written with an underscore as
  // well as a hyphen.
  for (const char* bad : {"[mesos-cloud]\nhttp-client-timeout = 10\n", "[mesos-cloud]\nmaster = x\n",
                          "[mesos]\nmesos-master = x\n", "[mesos-cloud]\nmesos_master = x\n",
                          // a header of another section or with a subsection, even with nothing under it
                          "[mesos-cloud]\nmesos-master = x\n[global]\n", "[mesos-cloud \"a\"]\nmesos-master = x\n"}) {
    EXPECT_FALSE(ReadConfig(bad).ok()) << bad;
  }
}

TEST(MesosState, ParsesAgentsCapacityAndTheNodeAgent) {
  // The result and the lines are declared outside the block so that they outlive the capture. The
  // starting error is a placeholder that the parse overwrites.
  base::Result<MesosState> st = base::InvalidArgument("not parsed");
  std::vector<std::string> lines;
  {
    // The capacity line looked for below is logged at a raised verbosity, so the level is set
    // before the parse and falls back at the end of the block.
    base::testing::ScopedVerbosity verbose(4);
    base::testing::LogCapture log;
    st = ParseMesosState(kState);
    lines = log.Lines();
  }
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(st->clusterName, "mesos");
  ASSERT_EQ(st->nodes.size(), 3u) << "the agent without a host name is skipped";
  // Amounts are cut to whole numbers: 0.5 cpus becomes "0" and is still listed, whereas the text
  // "many" of S2 gives no entry at all.
  EXPECT_EQ(st->nodes["10.0.0.1"].capacity, (std::map<std::string, std::string>{{"cpu", "0"}, {"memory", "1024"}}));
  EXPECT_TRUE(st->nodes["10.0.0.1"].corvletRunning);
  EXPECT_TRUE(st->nodes["10.0.0.2"].capacity.empty());
  // The capacity line shows the list, not its length.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "node \"10.0.0.1\" reporting capacity map[cpu:0 memory:1024]"),
            lines.end());
  EXPECT_FALSE(st->nodes["10.0.0.4"].corvletRunning) << "the executor name is compared exactly";
  EXPECT_EQ(ParseMesosState(R"({"cluster":"prod"})")->clusterName, "prod");
  EXPECT_FALSE(ParseMesosState("{").ok());
}

// Amounts beyond the 64-bit range are held at its ends, never converted out
// of range; the host name in the capacity line is quoted with escapes.
TEST(MesosState, CapacityAtTheEdgesOfTheRange) {
  struct Case {
    std::string cpus, mem, cpu, memory;
  };
  // The second amount of the first row is the largest unsigned 64-bit number, which parses as an
  // integer yet lies above the signed range, so it is held at 9223372036854775807. Fractions are
  // cut toward zero: -2.9 gives "-2" and 3.99 gives "3".
  for (const auto& c : std::vector<Case>{
           {"1e300", "18446744073709551615", "9223372036854775807", "9223372036854775807"},
           {"-1e300", "-2.9", "-9223372036854775808", "-2"},
           {"9223372036854775807", "3.99", "9223372036854775807", "3"},
       }) {
    SCOPED_TRACE(c.cpus + " " + c.mem);
    // The amounts are spliced in as bare JSON numbers, so the parser decides by their spelling
    // whether it holds an integer or a floating-point value.
    auto st = ParseMesosState(R"({"slaves": [{"id": "S1", "hostname": "h", "resources": {"cpus": )" + c.cpus +
                              R"(, "mem": )" + c.mem + "}}]}");
    ASSERT_TRUE(st.ok()) << st.status().message();
    EXPECT_EQ(st->nodes["h"].capacity, (std::map<std::string, std::string>{{"cpu", c.cpu}, {"memory", c.memory}}));
  }
  base::testing::ScopedVerbosity verbose(4);
  base::testing::LogCapture log;
  // With no memory amount given, the map in the log line has a single entry; the quote inside the
  // host name must come out escaped.
  ASSERT_TRUE(ParseMesosState(R"({"slaves": [{"id": "S1", "hostname": "a\"b", "resources": {"cpus": 2}}]})").ok());
  auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"(node "a\"b" reporting capacity map[cpu:2])"), lines.end());
}

// A document of the wrong shape fails the refill as a whole: skipping the
// odd parts would report the agents they name as gone.
TEST(MesosState, AWronglyShapedDocumentIsAnError) {
  // Each text has one member or element of the wrong kind. The agent with an empty host name would
  // otherwise be skipped, but its resources list still fails the document, so shapes are checked
  // for skipped agents too.
  for (const char* bad : {
           R"({"cluster": 7})",
           R"({"slaves": {"id": "S1"}})",
           R"({"slaves": ["S1"]})",
           R"({"slaves": [{"id": 1, "hostname": "10.0.0.1"}]})",
           R"({"slaves": [{"id": "S1", "pid": 2, "hostname": "10.0.0.1"}]})",
           R"({"slaves": [{"id": "S1", "hostname": 10}]})",
           R"({"slaves": [{"id": "S1", "hostname": "", "resources": []}]})",
           R"({"frameworks": "F"})",
           R"({"frameworks": [{"id": "F", "executors": {"name": "Corvlet-Executor"}}]})",
           R"({"frameworks": [{"executors": [{"slave_id": 1, "name": "Corvlet-Executor"}]}]})",
           R"({"frameworks": [{"executors": [{"slave_id": "S1", "name": true}]}]})",
       }) {
    EXPECT_FALSE(ParseMesosState(bad).ok()) << bad;
  }
  // Null is no kind of its own: the field keeps its start.
  auto st = ParseMesosState(
      R"({"cluster": null, "frameworks": [null, {"executors": [null, {"slave_id": "S1", "name": "Corvlet-Executor"}]}],)"
      R"( "slaves": [null, {"id": "S1", "pid": null, "hostname": "10.0.0.1", "resources": null}]})");
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_EQ(st->clusterName, "mesos");
  // The null in front of the agent is passed over and adds no node. The same holds for the null
  // framework and the null executor, or the node agent would not be found running below.
  ASSERT_EQ(st->nodes.size(), 1u);
  EXPECT_TRUE(st->nodes["10.0.0.1"].corvletRunning);
  EXPECT_TRUE(st->nodes["10.0.0.1"].capacity.empty());
}

// A leader record with a member of another kind fails whole: it is never
// followed to an address read from the rest of it.
TEST(MesosMaster, LeaderRecordsOfAnotherShapeAreRefused) {
  struct Case {
    const char* record;
    const char* error;
  };
  // The two places for an address differ in kind: ip is a number in the record itself but text
  // inside its address object. The rows therefore include a number as the inner ip, and the error
  // text tells which of the two places was wrong.
  for (const Case& k : std::initializer_list<Case>{
           {R"({"hostname":["m1"],"ip":16777343,"port":5050})", "the leader record: hostname is not text"},
           {R"({"hostname":"m1","port":"5050"})", "the leader record's port is no port or address number"},
           {R"({"hostname":"m1","ip":-1})", "the leader record's ip is no port or address number"},
           {R"({"hostname":"m1","address":"10.9.9.2:5052"})", "the leader record's address is no JSON object"},
           {R"({"hostname":"m1","address":{"hostname":"m1.example","ip":7,"port":5052}})",
            "the leader record's address: ip is not text"},
           {R"({"hostname":"m1","address":{"hostname":true,"ip":"10.9.9.2","port":5052}})",
            "the leader record's address: hostname is not text"},
           {R"({"hostname":"m1","address":{"ip":"10.9.9.2","port":5052.5}})",
            "the leader record's address port is no port or address number"},
           {R"(["m1"])", "the leader record is no JSON object"},
       }) {
    SCOPED_TRACE(k.record);
    rapidjson::Document d;
    d.Parse(k.record);
    ASSERT_FALSE(d.HasParseError());
    auto info = MasterInfoFromJson(d);
    // The streamed part is evaluated just when the assertion fails, which is when info holds a
    // value, so the dereference is valid there.
    ASSERT_FALSE(info.ok()) << "taken for " << ExtractMasterAddress(*info).first;
    EXPECT_EQ(info.status().message(), k.error);
  }
  rapidjson::Document d;
  // A null ip counts as absent and does not fail the record. The inner address wins over the outer
  // host name, and within it the name wins over the ip, which gives m1.example:5052.
  d.Parse(R"({"hostname":"m1","ip":null,"address":{"hostname":"m1.example","ip":"10.9.9.2","port":5052}})");
  auto info = MasterInfoFromJson(d);
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(ExtractMasterAddress(*info), (std::pair<std::string, uint32_t>{"m1.example", 5052}));
}

TEST(MesosMaster, AddressesAndDetectorForms) {
  // The highest byte is the first part of the address: 0x0a000001 splits into 0a, 00, 00 and 01,
  // hence 10.0.0.1.
  EXPECT_EQ(UnpackIPv4(0x0a000001), "10.0.0.1");
  EXPECT_EQ(UnpackIPv4(0), "0.0.0.0");
  EXPECT_EQ(ExtractMasterAddress(std::nullopt), (std::pair<std::string, uint32_t>{"", 0}));
  EXPECT_EQ(ExtractMasterAddress(MasterInfo{}), (std::pair<std::string, uint32_t>{"0.0.0.0", 5050}));
  MasterInfo with_address;
  with_address.address_ip = "10.0.0.3";
  with_address.address_port = 5051;
  with_address.hostname = "ignored";
  // An address given in the record takes precedence over its older host name field, here as an ip
  // with port 5051.
  EXPECT_EQ(ExtractMasterAddress(with_address), (std::pair<std::string, uint32_t>{"10.0.0.3", 5051}));
  MasterInfo by_name;
  by_name.hostname = "m1";
  by_name.port = 6000;
  EXPECT_EQ(ExtractMasterAddress(by_name), (std::pair<std::string, uint32_t>{"m1", 6000}));

  EXPECT_EQ(NewMasterDetector("").status().message(), "empty master setting");
  // The refusals are a second "@", a missing port for a single master, credentials in the election
  // address and an empty server list. In the accepted election form one of the servers has no
  // port.
  EXPECT_FALSE(NewMasterDetector("a@b@127.0.0.1:5050").ok());
  EXPECT_FALSE(NewMasterDetector("127.0.0.1").ok());
  EXPECT_TRUE(NewMasterDetector("zk://127.0.0.1:2181,127.0.0.2/mesos").ok());
  EXPECT_FALSE(NewMasterDetector("zk://user:secret@127.0.0.1:2181/mesos").ok());
  EXPECT_FALSE(NewMasterDetector("zk:///mesos").ok());
  EXPECT_EQ(NewMasterDetector("file:///nonexistent/master").status().message(),
            "open /nonexistent/master: No such file or directory");
  EXPECT_TRUE(NewMasterDetector("master@127.0.0.1:5050").ok());
  EXPECT_EQ(IpAddress("").status().message(), "No hostname specified");
  // A literal is the address, answered in its own text whatever the spelling.
  for (const auto& [literal, text] : std::vector<std::pair<std::string, std::string>>{
           {"10.1.2.3", "10.1.2.3"},
           {"::1", "::1"},
           {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
           {"::ffff:10.1.2.3", "10.1.2.3"},
       }) {
    // An IPv4 address mapped into IPv6 is answered in its dotted form, and an IPv6 literal is
    // shortened to lower case.
    EXPECT_EQ(*IpAddress(literal), text) << literal;
  }
}

// A master on a plain-HTTP loopback port; the answers of /state and
// /state.json are the test's.
class MesosMasterFake : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so addr_ is read back from the socket. It must be
  // set before the server runs, because the handler builds the default leader answer from it.
  void SetUp() override {
    lfd_ = *base::http::Listen("127.0.0.1:0");
    addr_ = base::http::LocalAddress(lfd_);
    server_ = *base::http::Server::New([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      base::MutexLock l(mu_);
      // Leader questions are told from state reads by their user agent. Without this split the
      // polls of the detector would add to requests_, and the exact request counts in the tests
      // would not hold.
      if (r.msg[base::http::bh::field::user_agent] == kDetectorUserAgent) {
        ++detector_requests_;
        // Unless a test says otherwise, the master names itself as leader.
        std::string doc = detector_answer_.empty() ? R"({"leader":"master@)" + addr_ + R"("})" : detector_answer_;
        (void)w.Send(fakecloud::Json(r.path == "/state" ? 200 : 404, doc));
        return;
      }
      ++requests_;
      // A redirect is looked up before an answer, so it hides an answer set for the same path.
      // Redirected requests are counted too, which the redirect limit test relies on.
      if (auto to = redirects_.find(r.path); to != redirects_.end()) {
        auto res = fakecloud::Json(302, "{}");
        res.set(base::http::bh::field::location, to->second);
        (void)w.Send(std::move(res));
        return;
      }
      // A path with no answer set gives 404, which makes the provider go on from /state to
      // /state.json.
      auto it = answers_.find(r.path);
      (void)w.Send(it == answers_.end() ? fakecloud::Json(404, "{}") : fakecloud::Json(it->second.first, it->second.second));
    });
    // Serve blocks for as long as the server runs, so it gets a thread of its own.
    thread_ = std::thread([this] { (void)server_->Serve(lfd_); });
  }
  // The order matters: Stop lets Serve return, the join waits for that, and the listening
  // descriptor is closed once no thread uses it.
  void TearDown() override {
    (void)server_->Stop();
    thread_.join();
    ::close(lfd_);
  }
  void DetectorAnswer(std::string body) {
    base::MutexLock l(mu_);
    detector_answer_ = std::move(body);
  }
  void Answer(const std::string& path, int status, std::string body) {
    base::MutexLock l(mu_);
    answers_[path] = {status, std::move(body)};
  }
  void Redirect(const std::string& path, std::string location) {
    base::MutexLock l(mu_);
    redirects_[path] = std::move(location);
  }
  // Overwrites the master setting of the given config with this server and leaves the other fields
  // alone, so a test can pass its own cache time. Returns null after a recorded failure, which is
  // why callers assert the pointer before using it.
  std::unique_ptr<MesosCloud> New(Config c = {}) {
    c.MesosMaster = "master@" + addr_;
    Settings s;
    s.clock = &clock_;
    s.master_wait = 30s;
    auto m = MesosCloud::New(c, s);
    EXPECT_TRUE(m.ok()) << m.status().message();
    return m.ok() ? std::move(*m) : nullptr;
  }

  int lfd_ = -1;
  std::string addr_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
  // Atomic because the tests read it without taking mu_ while the server thread may be counting.
  std::atomic<int> requests_{0};
  base::Mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_ GUARDED_BY(mu_);
  std::map<std::string, std::string> redirects_ GUARDED_BY(mu_);
  std::string detector_answer_ GUARDED_BY(mu_);
  int detector_requests_ GUARDED_BY(mu_) = 0;
  // Stands still until a test steps it, so cached state expires exactly when a test says so.
  base::clock::FakeClock clock_;
};

// The detector's reports as "host:port", "" for none.
class Reports {
 public:
  std::function<void(const std::optional<MasterInfo>&)> Callback() {
    return [this](const std::optional<MasterInfo>& info) {
      // With no leader the extracted host is empty, which is recorded as "" instead of ":0".
      auto [host, port] = ExtractMasterAddress(info);
      base::MutexLock l(mu_);
      keys_.push_back(host.empty() ? "" : fmt::format("{}:{}", host, port));
      cv_.NotifyAll();
    };
  }
  // Blocks without a time limit until n reports have come and returns all of them from the first
  // on. Comparing the whole list thus also catches a repeated or unexpected report among them.
  std::vector<std::string> WaitFor(size_t n) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return keys_.size() >= n; });
    return keys_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> keys_ GUARDED_BY(mu_);
};

// A coordination server on a loopback port speaking the session protocol's
// connect, children, exists, data, ping and close, with one-shot watches on
// children and existence; its tree is the test's, and each change fires the
// watches set on it as the real server does.
class FakeZk {
 public:
  explicit FakeZk(int32_t session_timeout_ms = 10000) : session_timeout_ms_(session_timeout_ms) {
    // The acceptor thread is started last because it uses the listening descriptor at once.
    lfd_ = *base::http::Listen("127.0.0.1:0");
    addr_ = base::http::LocalAddress(lfd_);
    accept_ = std::thread([this] { Accept(); });
  }
  // Shutting the listener down makes the blocked accept fail, which ends the acceptor. It is
  // joined first so that no session thread is added while the vector is walked. The sessions'
  // connections are then shut, their reads end and their threads can be joined. The lock is not
  // held during the joins, since each session thread takes it to clean up.
  ~FakeZk() {
    ::shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    DropSessions();
    for (auto& t : sessions_threads_) t.join();
    ::close(lfd_);
  }
  const std::string& addr() const { return addr_; }
  // Makes or replaces the node's children: its watches fire.
  void Set(const std::string& path, std::vector<std::string> children) {
    base::MutexLock l(mu_);
    // Whether the node is new must be asked before the assignment below, which would create it.
    // The new list is stored before the watches fire, so a client that reads again on the event
    // sees it.
    bool created = !children_.count(path);
    children_[path] = std::move(children);
    Fire(child_watches_, path, zk::kEventNodeChildrenChanged);
    if (created) Fire(exist_watches_, path, zk::kEventNodeCreated);
  }
  // A client may be watching the node for its children or for its existence, so both kinds of
  // watch receive the deletion.
  void Remove(const std::string& path) {
    base::MutexLock l(mu_);
    children_.erase(path);
    Fire(child_watches_, path, zk::kEventNodeDeleted);
    Fire(exist_watches_, path, zk::kEventNodeDeleted);
  }
  // Fires nothing, since data requests leave no watch here. While a detector is following, a new
  // entry's data is therefore set before the list that names it.
  void SetData(const std::string& path, std::string data) {
    base::MutexLock l(mu_);
    data_[path] = std::move(data);
  }
  // Ends every session's connection as a failing server would.
  void DropSessions() {
    base::MutexLock l(mu_);
    // The connections are shut down but not closed: the blocked reads end, and each session's own
    // thread closes its descriptor.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // false: pings go unanswered from now on.
  void AnswerPings(bool answer) {
    base::MutexLock l(mu_);
    ignore_pings_ = !answer;
  }
  struct Counts {
    int sessions = 0, closes = 0, pings = 0;
  };
  Counts counts() {
    base::MutexLock l(mu_);
    return counts_;
  }
  // Waits until the counts satisfy `pred`.
  void WaitUntil(const std::function<bool(const Counts&)>& pred) {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return pred(counts_); });
  }

 private:
  // A read may return fewer bytes than asked for, so it loops until all n have come. End of stream
  // and an error both give false, which ends the session.
  static bool ReadFull(int fd, char* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // A frame is a four-byte length followed by that many bytes; the length itself is not handed to
  // the caller.
  static bool ReadFrame(int fd, std::string* out) {
    char len[4];
    if (!ReadFull(fd, len, 4)) return false;
    int32_t n = *zk::Reader(std::string_view(len, 4)).Int();
    out->assign(static_cast<size_t>(n), '\0');
    return ReadFull(fd, out->data(), out->size());
  }
  // MSG_NOSIGNAL turns writing to a broken connection into an error return. Without it the signal
  // SIGPIPE would end the whole test process.
  static void WriteFrame(int fd, const std::string& payload) {
    std::string frame;
    zk::PutInt(&frame, static_cast<int32_t>(payload.size()));
    frame += payload;
    // A session the test dropped may be written to before its thread sees it end.
    (void)!::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  }
  // Sends one event to each session watching the path and then forgets those watches, as they are
  // one-shot. A client that wants to hear of the next change has to ask again with its watch flag
  // set.
  void Fire(std::multimap<std::string, int>& watches, const std::string& path, int32_t type) REQUIRES(mu_) {
    auto [from, to] = watches.equal_range(path);
    for (auto it = from; it != to; ++it) {
      std::string ev;
      // The event uses the same header as an answer, but with a reserved xid in place of a
      // request's, by which the client tells the two apart.
      zk::PutInt(&ev, zk::kXidWatchEvent);
      zk::PutLong(&ev, -1);
      zk::PutInt(&ev, 0);
      zk::PutInt(&ev, type);
      zk::PutInt(&ev, 3);  // connected
      zk::PutBuffer(&ev, path);
      WriteFrame(it->second, ev);
    }
    watches.erase(from, to);
  }
  void Accept() {
    for (;;) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      // Accept fails once the destructor has shut the listener down, and that is how this thread
      // ends.
      if (fd < 0) return;
      // Held until the thread is stored, so the cleanup of a very short session, which needs the
      // same lock, cannot run before its descriptor has been recorded.
      base::MutexLock l(mu_);
      open_.insert(fd);
      sessions_threads_.emplace_back([this, fd] {
        Serve(fd);
        // The descriptor leaves open_ and both watch maps before it is closed, all under one lock.
        // Otherwise the system could give the same number to a new connection, which would then
        // receive events meant for the old session or be shut down by mistake.
        base::MutexLock l(mu_);
        open_.erase(fd);
        std::erase_if(child_watches_, [fd](const auto& w) { return w.second == fd; });
        std::erase_if(exist_watches_, [fd](const auto& w) { return w.second == fd; });
        ::close(fd);
      });
    }
  }
  void Serve(int fd) {
    std::string frame;
    // The first frame is the connect request. Its content is not looked at, so a client that asks
    // for an old session is still given a fresh one.
    if (!ReadFrame(fd, &frame)) return;
    std::string connected;
    zk::PutInt(&connected, 0);
    zk::PutInt(&connected, session_timeout_ms_);
    zk::PutLong(&connected, 0x1234);
    zk::PutBuffer(&connected, std::string(16, 'p'));
    {
      base::MutexLock l(mu_);
      // Counted before the answer goes out, so a client that knows it is connected has already
      // been counted.
      ++counts_.sessions;
      cv_.NotifyAll();
      WriteFrame(fd, connected);
    }
    while (ReadFrame(fd, &frame)) {
      zk::Reader r(frame);
      // The two reads are separate initializers and so run from left to right, as the layout
      // needs: xid first, then the type.
      int32_t xid = *r.Int(), type = *r.Int();
      // Pings and closes carry no path. The watch flag is read just for the two requests whose
      // watches are kept here; that of a data request stays unread in the frame.
      std::string path = type == zk::kOpCloseSession || type == zk::kOpPing ? "" : *r.Buffer();
      bool watch = (type == zk::kOpGetChildren || type == zk::kOpExists) && *r.Bool();
      std::string answer;
      // An answer begins with the xid of its request, by which the client matches them, then a
      // long and an error code. Each branch below adds the code and, on success, the body.
      zk::PutInt(&answer, xid);
      zk::PutLong(&answer, 7);
      // Held from looking at the tree until the answer is written. A change made by the test thus
      // either shows in the answer or fires the watch after it; it cannot fall between the two,
      // and frames of the two threads do not mix on the socket.
      base::MutexLock l(mu_);
      if (type == zk::kOpPing) {
        // Counted even if it is then left unanswered, so the count shows what the client sent, not
        // what it got back.
        ++counts_.pings;
        cv_.NotifyAll();
        if (ignore_pings_) continue;
        zk::PutInt(&answer, 0);
        WriteFrame(fd, answer);
        continue;
      }
      if (type == zk::kOpCloseSession) {
        ++counts_.closes;
        cv_.NotifyAll();
        zk::PutInt(&answer, 0);
        WriteFrame(fd, answer);
        return;
      }
      // A missing node falls through to the last branch and leaves no child watch behind. To hear
      // of its creation the client has to ask for its existence instead.
      if (type == zk::kOpGetChildren && children_.count(path)) {
        if (watch) child_watches_.emplace(path, fd);
        zk::PutInt(&answer, 0);
        zk::PutInt(&answer, static_cast<int32_t>(children_[path].size()));
        for (const auto& c : children_[path]) zk::PutBuffer(&answer, c);
      } else if (type == zk::kOpExists) {
        // The watch is kept whether or not the node exists, which is how a client learns that a
        // missing node has been created.
        if (watch) exist_watches_.emplace(path, fd);
        zk::PutInt(&answer, children_.count(path) ? 0 : zk::kErrCodeNoNode);
        if (children_.count(path)) answer += std::string(68, '\0');  // the node's statistics
      } else if (type == zk::kOpGetData && data_.count(path)) {
        zk::PutInt(&answer, 0);
        zk::PutBuffer(&answer, data_[path]);
        answer += std::string(68, '\0');
      } else {
        // Reached for missing children or data, and also for request types this server does not
        // know.
        zk::PutInt(&answer, zk::kErrCodeNoNode);
      }
      WriteFrame(fd, answer);
    }
  }

  const int32_t session_timeout_ms_;
  int lfd_ = -1;
  std::string addr_;
  std::thread accept_;
  std::vector<std::thread> sessions_threads_;  // joined after the acceptor ended
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, std::vector<std::string>> children_ GUARDED_BY(mu_);
  std::map<std::string, std::string> data_ GUARDED_BY(mu_);
  // Multimaps, because several sessions may watch one path; the value is the descriptor the event
  // is written to.
  std::multimap<std::string, int> child_watches_ GUARDED_BY(mu_), exist_watches_ GUARDED_BY(mu_);
  std::set<int> open_ GUARDED_BY(mu_);
  bool ignore_pings_ GUARDED_BY(mu_) = false;
  Counts counts_ GUARDED_BY(mu_);
};

// The doubled braces are format escapes for single ones. An empty host leaves both host names
// empty, so the reader of the entry falls back to the ip.
std::string Entry(const std::string& host, const std::string& ip, int port) {
  return fmt::format(R"({{"hostname":"{}","address":{{"hostname":"{}","ip":"{}","port":{}}},"port":{}}})", host, host,
                     ip, port, port);
}

// An older master's entry: the record in the binary message form.
std::string BinaryEntry(const std::string& hostname, uint32_t ip, uint32_t port, const std::string& address_ip = "",
                        int address_port = -1) {
  namespace wire = machinery::reflect::wire;
  // Encodes one field, taking v for a number and bytes for anything else. The buffer has room for
  // the tag, the ten bytes a 64-bit varint needs at most and the content, and is then cut to what
  // was written.
  auto field = [](int32_t number, wire::WireType wt, std::string_view bytes, uint64_t v) {
    std::string out(wire::TagSize(number) + 10 + bytes.size(), '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    auto* end = wt == wire::kVarint ? wire::PutVarintField(p, number, v) : wire::PutBytesField(p, number, bytes);
    out.resize(static_cast<size_t>(end - p));
    return out;
  };
  std::string msg = field(1, wire::kLengthDelimited, "id-1", 0) + field(2, wire::kVarint, "", ip) +
                    field(3, wire::kVarint, "", port) + field(4, wire::kLengthDelimited, "master@x:1", 0);
  // Left out when empty, so that the entry's numeric ip has to be used: 0x0a000001 then reads as
  // 10.0.0.1.
  if (!hostname.empty()) msg += field(5, wire::kLengthDelimited, hostname, 0);
  msg += field(6, wire::kLengthDelimited, "1.0.0", 0);
  if (!address_ip.empty()) {
    // The nested address has an ip and a port but no host name. The default port of -1 is not
    // encoded, as this branch needs an address_ip.
    std::string a = field(2, wire::kLengthDelimited, address_ip, 0) + field(3, wire::kVarint, "", address_port);
    msg += field(7, wire::kLengthDelimited, a, 0);
  }
  return msg;
}

TEST(MesosZk, ElectionEntriesOfBothForms) {
  auto info = MasterInfoFromMessage(BinaryEntry("m1.example", 0x0a000001, 5055));
  ASSERT_TRUE(info.ok()) << info.status().message();
  EXPECT_EQ(ExtractMasterAddress(*info), (std::pair<std::string, uint32_t>{"m1.example", 5055}));
  info = MasterInfoFromMessage(BinaryEntry("", 0x0a000001, 5055));
  EXPECT_EQ(ExtractMasterAddress(*info), (std::pair<std::string, uint32_t>{"10.0.0.1", 5055}));
  info = MasterInfoFromMessage(BinaryEntry("m1.example", 0x0a000001, 5055, "10.0.0.9", 6060));
  EXPECT_EQ(ExtractMasterAddress(*info), (std::pair<std::string, uint32_t>{"10.0.0.9", 6060}));
  // The byte 0x0a is field 1 with a length in front (1 * 8 + 2), and 0x7f announces 127 bytes of
  // which none follow.
  EXPECT_FALSE(MasterInfoFromMessage("\x0a\x7f").ok()) << "a length past the data";
}

// The leader is the election's lowest entry of either form, followed through
// watches on one session: each change is reported once, without waiting for
// any interval; an empty election is no leader.
TEST(MesosZk, DetectorFollowsTheElectionThroughWatches) {
  FakeZk zk;
  // The leading entry is listed third, so the order of the list cannot be what decides, and
  // log_replicas is a neighbour that is no entry at all.
  zk.Set("/mesos", {"json.info_0000000003", "json.info_0000000002", "info_0000000001", "log_replicas"});
  zk.SetData("/mesos/info_0000000001", BinaryEntry("m1.example", 0x0a000001, 5050));
  zk.SetData("/mesos/json.info_0000000002", Entry("m2.example", "10.0.0.2", 5050));
  zk.SetData("/mesos/json.info_0000000003", Entry("m3.example", "10.0.0.3", 5051));
  zk.SetData("/mesos/json.info_0000000004", Entry("m4.example", "10.0.0.4", 5052));
  base::clock::FakeClock clock;
  // The first server refuses: the next one is asked.
  auto d = NewMasterDetector("zk://127.0.0.1:1," + zk.addr() + "/mesos/", {&clock, 10s, 5s});
  ASSERT_TRUE(d.ok()) << d.status().message();
  Reports reports;
  ASSERT_TRUE((*d)->Detect(reports.Callback()).ok());
  EXPECT_EQ(reports.WaitFor(1), std::vector<std::string>{"m1.example:5050"}) << "the older master's entry leads";

  zk.Set("/mesos", {"json.info_0000000003", "json.info_0000000002"});
  EXPECT_EQ(reports.WaitFor(2).back(), "m2.example:5050");
  // Entry 2 is still the lowest in the first list, so no report is due; the second list makes
  // entry 3 the leader. A repeated m2 would take the third place and fail the comparison.
  zk.Set("/mesos", {"json.info_0000000002", "json.info_0000000003", "json.info_0000000004"});  // same leader
  zk.Set("/mesos", {"json.info_0000000003"});
  EXPECT_EQ(reports.WaitFor(3), (std::vector<std::string>{"m1.example:5050", "m2.example:5050", "m3.example:5051"}))
      << "an unchanged leader is not reported";
  zk.Set("/mesos", {"log_replicas"});
  EXPECT_EQ(reports.WaitFor(4).back(), "");
  // The node goes and comes back: its creation is watched too.
  zk.Remove("/mesos");
  // No report is expected for the removal itself, since the election was already without a leader;
  // the fifth report is the one for the new node.
  zk.Set("/mesos", {"json.info_0000000004"});
  EXPECT_EQ(reports.WaitFor(5).back(), "m4.example:5052");
  EXPECT_EQ(zk.counts().sessions, 1) << "one session followed every change";

  // A lost session is made anew after the interval, the leader read again.
  zk.DropSessions();
  // Waits until the detector sleeps on the clock. A step made earlier would be lost on it, because
  // its wait would start from the time already stepped to.
  clock.BlockUntilWaiters(1);
  // Changed while no session exists, so no watch can tell of it: the new session must read the
  // election afresh to find m3.
  zk.Set("/mesos", {"json.info_0000000003"});
  clock.Step(10s);
  EXPECT_EQ(reports.WaitFor(6).back(), "m3.example:5051");
  EXPECT_EQ(zk.counts().sessions, 2);
  d->reset();  // ends the session it follows at once

  // No election node at all: no leader.
  auto none = NewMasterDetector("zk://" + zk.addr() + "/other", {&clock, 10s, 5s});
  Reports nobody;
  ASSERT_TRUE((*none)->Detect(nobody.Callback()).ok());
  EXPECT_EQ(nobody.WaitFor(1), std::vector<std::string>{""});
}

// While waiting for a watch the session is kept alive with pings; a server
// that stops answering them is left for a new session.
TEST(MesosZk, IdleSessionPingsAndAServerThatStopsAnsweringIsLeft) {
  // With a session time of 30 ms the pings come quickly in real time; the fake clock is not
  // stepped while they are counted.
  FakeZk zk(/*session_timeout_ms=*/30);
  zk.Set("/mesos", {"json.info_0000000001"});
  zk.SetData("/mesos/json.info_0000000001", Entry("m1.example", "10.0.0.1", 5050));
  base::clock::FakeClock clock;
  auto d = NewMasterDetector("zk://" + zk.addr() + "/mesos", {&clock, 10s, 5s});
  Reports reports;
  ASSERT_TRUE((*d)->Detect(reports.Callback()).ok());
  EXPECT_EQ(reports.WaitFor(1), std::vector<std::string>{"m1.example:5050"});
  zk.WaitUntil([](const FakeZk::Counts& c) { return c.pings >= 3; });
  EXPECT_EQ(zk.counts().sessions, 1);
  zk.AnswerPings(false);
  clock.BlockUntilWaiters(1);  // the detector left the silent session and waits to make a new one
  // Answers are switched on again before the step, so that the new session is not left in turn.
  zk.AnswerPings(true);
  clock.Step(10s);
  zk.WaitUntil([](const FakeZk::Counts& c) { return c.sessions == 2; });
  zk.SetData("/mesos/json.info_0000000002", Entry("m2.example", "10.0.0.2", 5050));
  zk.Set("/mesos", {"json.info_0000000002"});
  EXPECT_EQ(reports.WaitFor(2), (std::vector<std::string>{"m1.example:5050", "m2.example:5050"}))
      << "the same leader on the new session is not reported again";
}

// The provider follows the election to the leading master and reads its
// state there.
TEST_F(MesosMasterFake, LeaderFromTheCoordinationService) {
  Answer("/state", 200, kState);
  FakeZk zk;
  auto colon = addr_.rfind(':');
  zk.Set("/mesos", {"json.info_0000000009"});
  // The host is left empty so that the leader's address is the loopback ip and port of the
  // fixture's HTTP server, where the state is then read.
  zk.SetData("/mesos/json.info_0000000009", Entry("", addr_.substr(0, colon), std::stoi(addr_.substr(colon + 1))));
  Config c;
  c.MesosMaster = "zk://" + zk.addr() + "/mesos";
  Settings s;
  // The wait for a master stays at its default of zero, so the first call waits as long as the
  // election takes to name one.
  s.clock = &clock_;
  auto m = MesosCloud::New(c, s);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(*(*m)->ExternalID("10.0.0.1"), "10.0.0.1");
}

// One configured master is asked which master leads: its answer is
// followed, and one that names no leader gives none.
TEST_F(MesosMasterFake, TheConfiguredMasterIsAskedWhichMasterLeads) {
  DetectorAnswer(R"({"leader":"master@10.9.9.9:5051"})");
  auto d = NewMasterDetector("master@" + addr_, {&clock_, 10s, 5s});
  ASSERT_TRUE(d.ok());
  Reports reports;
  ASSERT_TRUE((*d)->Detect(reports.Callback()).ok());
  EXPECT_EQ(reports.WaitFor(1), std::vector<std::string>{"10.9.9.9:5051"});
  DetectorAnswer(R"({"leader_info":{"hostname":"m2","address":{"hostname":"m2.example","ip":"10.9.9.2","port":5052}}})");
  clock_.BlockUntilWaiters(1);
  clock_.Step(10s);
  EXPECT_EQ(reports.WaitFor(2).back(), "m2.example:5052");
  // A leader of another kind than text is a failed poll, not "no leader".
  base::testing::LogCapture log;
  DetectorAnswer(R"({"leader":7})");
  clock_.BlockUntilWaiters(1);
  clock_.Step(10s);
  // Waits until the refused poll is over and the detector sleeps again. Replacing the answer
  // sooner could mean that the bad one was not served at all.
  clock_.BlockUntilWaiters(1);
  DetectorAnswer(R"({"cluster":"c"})");
  clock_.BlockUntilWaiters(1);
  clock_.Step(10s);
  EXPECT_EQ(reports.WaitFor(3).back(), "") << "a master that names no leader";
  // A refused poll wrongly reported as no leader would also leave "" in third place, so the log
  // line is what tells the two apart.
  bool refused = false;
  for (const auto& l : log.Lines()) refused = refused || l.find("the leader is not text") != std::string::npos;
  EXPECT_TRUE(refused);
}

TEST_F(MesosMasterFake, AnswersFromTheMastersStateThroughTheCache) {
  Answer("/state.json", 200, kState);  // "/state" answers 404: the older path is tried
  auto m = New();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ProviderName(), "mesos");
  EXPECT_EQ(m->GetZones(), nullptr);
  EXPECT_EQ(m->GetRoutes(), nullptr);
  EXPECT_EQ(m->GetLoadBalancer(), nullptr);
  EXPECT_EQ(*m->ExternalID("10.0.0.1"), "10.0.0.1");
  EXPECT_TRUE(base::Is(m->ExternalID("10.0.0.7").status(), kInstanceNotFound));
  // This name is no agent in the state document; being a literal address, it is answered for both
  // address types without a lookup among the nodes.
  EXPECT_EQ(*m->NodeAddresses("10.1.2.3"),
            (std::vector<api::NodeAddress>{{"InternalIP", "10.1.2.3"}, {"ExternalIP", "10.1.2.3"}}));
  EXPECT_EQ(*m->ListClusters(), std::vector<std::string>{"mesos"});
  EXPECT_EQ(*m->Master("mesos"), "127.0.0.1");
  EXPECT_EQ(m->Master("other").status().message(), "The supplied cluster 'other' does not exist");
  // The second agent has no executor, and the fourth has one whose name differs in case, so both
  // count as not running it.
  EXPECT_EQ(*m->ListWithoutCorvlet(), (std::vector<std::string>{"10.0.0.2", "10.0.0.4"}));
  EXPECT_EQ(*m->List("0\\.[12]$"), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(requests_.load(), 2) << "one refill (two paths) serves every call within the TTL";

  // Six seconds pass the default cache time of five, so the next call reads the state again. Now
  // /state answers and its document is used.
  clock_.Step(6s);
  Answer("/state", 200, R"({"cluster":"prod","slaves":[]})");
  EXPECT_EQ(*m->ListClusters(), std::vector<std::string>{"prod"});
  EXPECT_TRUE(m->List(".*")->empty());
}

TEST_F(MesosMasterFake, AFailedRefillIsKeptForTheTTL) {
  Answer("/state", 500, "{}");
  Answer("/state.json", 500, "{}");
  auto m = New();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ListClusters().status().message(), "failed to sync with Mesos master");
  int after = requests_.load();
  // The master recovers here, but the clock has not moved, so the next call still gets the stored
  // failure.
  Answer("/state", 200, kState);
  EXPECT_EQ(m->ExternalID("10.0.0.1").status().message(), "failed to sync with Mesos master");
  EXPECT_EQ(requests_.load(), after) << "no request within the TTL";
  clock_.Step(6s);
  EXPECT_EQ(*m->ExternalID("10.0.0.1"), "10.0.0.1");
}

// The state requests follow redirects, ten at most; a path that keeps
// redirecting ends the refill without the older path tried.
TEST_F(MesosMasterFake, StateRequestsFollowTenRedirectsAtMost) {
  Redirect("/state", "moved/state");  // relative to the answering path
  Redirect("/moved/state", "http://" + addr_ + "/real");
  Answer("/real", 200, kState);
  Answer("/state.json", 200, R"({"cluster":"older"})");
  Config c;
  // With no cache time each call reads the state anew. Otherwise the second part would be answered
  // from the first result without a request.
  c.StateCacheTTL = 0s;
  auto m = New(c);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->ListClusters(), std::vector<std::string>{"mesos"});

  // The path now leads to itself without end. The answer set for /state.json is still there, so
  // falling back to it would show up as a success.
  Redirect("/state", "/state");
  int before = requests_.load();
  auto st = m->ListClusters().status();
  EXPECT_NE(st.message().find("stopped after 10 redirects"), std::string::npos) << st.message();
  EXPECT_EQ(requests_.load() - before, 11) << "the first request and ten redirects, /state.json not asked";
}

TEST_F(MesosMasterFake, MasterFileAndRegistry) {
  Answer("/state", 200, kState);
  auto pki = *fakecloud::Pki::New();  // a temporary directory of the test's own
  std::string file = pki->dir + "/master";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the provider opens it. The line break at the end must not become part of the address.
  std::ofstream(file) << addr_ << "\n";
  // Makes the name "mesos" known to the registry, which the lookups below go through.
  Register();
  std::istringstream cfg("[mesos-cloud]\nmesos-master = file://" + file + "\n");
  auto p = GetCloudProvider("mesos", &cfg);
  ASSERT_TRUE(p.ok()) << p.status().message();
  ASSERT_NE((*p)->GetInstances(), nullptr);
  EXPECT_EQ(*(*p)->GetInstances()->ExternalID("10.0.0.2"), "10.0.0.2");
  // A key with nothing after it overrides the default master and does not fall back to
  // localhost:5050, so creating the provider fails.
  std::istringstream empty("[mesos-cloud]\nmesos-master =\n");
  EXPECT_EQ(GetCloudProvider("mesos", &empty).status().message(), "empty master setting");
}

// A master that takes the connection and never answers holds a state read
// no longer than the configured client time-out.
TEST(MesosMaster, AStateReadEndsAtTheClientTimeout) {
  // The system completes connections to a listening socket by itself, so the client connects and
  // sends its request, then waits for an answer that does not come.
  const int fd = *base::http::Listen("127.0.0.1:0");  // never accepted
  const std::string addr = base::http::LocalAddress(fd);
  // Reports its one leader from inside Detect, with no thread or election behind it, so the test
  // depends on the state read alone.
  struct Silent final : MasterDetector {
    std::string host;
    uint32_t port = 0;
    base::Status Detect(std::function<void(const std::optional<MasterInfo>&)> on_change) override {
      on_change(MasterInfo{.address_ip = host, .address_port = port});
      return base::OkStatus();
    }
  };
  auto d = std::make_unique<Silent>();
  d->host = addr.substr(0, addr.rfind(':'));
  d->port = static_cast<uint32_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  Config c;
  c.MesosHttpClientTimeout = 50ms;
  auto m = MesosCloud::New(c, std::move(d), Settings{.master_wait = 30s});
  ASSERT_TRUE(m.ok()) << m.status().message();
  auto clusters = (*m)->ListClusters();
  ASSERT_FALSE(clusters.ok());
  // The code tells a time-out from other failures of the read, such as a refused connection.
  EXPECT_EQ(clusters.status().code(), base::Code::kDeadlineExceeded) << clusters.status().message();
  ::close(fd);
}

// The master's state is asked for through the environment's proxy, as
// every client of the process does; the proxy gets the absolute form.
TEST(MesosMaster, StateReadThroughTheEnvironmentsProxy) {
  struct Named final : MasterDetector {
    base::Status Detect(std::function<void(const std::optional<MasterInfo>&)> on_change) override {
      on_change(MasterInfo{.address_hostname = "mesos.example", .address_port = 5050});
      return base::OkStatus();
    }
  };
  base::http::testing::RefusingProxy proxy;
  // The environment is set up before the provider is created and, being declared after the proxy,
  // is undone before the proxy goes away.
  base::http::testing::ProxyEnvironment env(proxy);
  auto m = MesosCloud::New(Config{}, std::make_unique<Named>(), Settings{.master_wait = 30s});
  ASSERT_TRUE(m.ok()) << m.status().message();
  // The proxy refuses, so the call has to fail; what counts is the request line it was sent, with
  // the full address of the master in it.
  EXPECT_FALSE((*m)->ListClusters().ok());
  ASSERT_FALSE(proxy.FirstLines().empty());
  EXPECT_EQ(proxy.FirstLines()[0], "GET http://mesos.example:5050/state HTTP/1.1");
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::mesos
