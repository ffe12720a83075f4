/*
 * The plain tests give the reference and losetup parsers, the API client and the loop device
 * helpers tables of input, with a scripted exec in place of losetup or a socket served by a
 * thread. The fixture tests mount for real: a fake API keeps volume records in memory and writes a
 * file per volume under the fixture's root, where the plug-in finds it, attaches it with the
 * host's losetup and mounts it for one or more pods. They compare the mount points, the loop
 * device, and the requests and mounted flags the fake recorded. The fake has to run before the
 * plug-in is set up, because its address goes into the plug-in's options.
 */
#include "pkg/volume/storageos/storageos.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/file.h"
#include "base/http/test_util.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "base/mutex.h"
#include "machinery/api/resource/quantity.h"
#include "machinery/reflect/json.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/volume/storageos/api.h"
#include "pkg/volume/testing/fake_api_server.h"
#include "pkg/volume/testing/loopback_server.h"
#include "pkg/volume/util/blockdev/blockdev.h"
#include "pkg/volume/util/testing/node_bed.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::volume::storageos {
namespace {

namespace fs = std::filesystem;
namespace bh = boost::beast::http;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

TEST(StorageOSNames, ReferencesLosetupOutputAndEndpoints) {
  // A reference splits at its dots into two or three parts. With three the first is dropped, so
  // "pv1.team.db" gives team/db; one part or four are refused. An empty namespace, as in
  // "pv1..db", still parses, and it is an unmounter's TearDown that refuses it.
  struct Ref {
    std::string ref, ns, name;
    bool ok;
  } refs[] = {{"team.db", "team", "db", true}, {"pv1.team.db", "team", "db", true}, {"pv1..db", "", "db", true},
              {"db", "", "", false},           {"a.b.c.d", "", "", false}};
  for (const auto& r : refs) {
    auto got = GetVolumeFromRef(r.ref);
    // Asserted, not just expected: the next line dereferences the result, which is valid only when
    // it holds a value.
    ASSERT_EQ(got.ok(), r.ok) << r.ref;
    if (r.ok) EXPECT_EQ(got->ns + "/" + got->name, r.ns + "/" + r.name) << r.ref;
  }
  // What stands before the first colon is the device, so output that is empty or starts with the
  // colon has none. losetup -j prints nothing for a file without a loop device, so "device not
  // found" is an ordinary answer that AttachFileDevice goes on from.
  EXPECT_EQ(*ParseLosetupOutputForDevice("/dev/loop0: [0805]:42 (/var/lib/storageos/volumes/x)\n"), "/dev/loop0");
  EXPECT_EQ(ParseLosetupOutputForDevice("").status().message(), "device not found");
  EXPECT_EQ(ParseLosetupOutputForDevice(": [0805]:42").status().message(), "device not found");

  // An address without a scheme is accepted when it has a port; tcp needs the port, https does
  // without it. A port above 65535, such as 70000, is no endpoint. The credentials rule goes by
  // the scheme and not the host: with a password even localhost is refused over tcp, while a user
  // with an empty password passes. Called with these four arguments, New refuses the default pair
  // too; the plug-in's allowance for it is tested further down.
  struct Endpoint {
    std::string addr, user, password;
    std::string error;  // empty: a client
  } endpoints[] = {{"127.0.0.1:5705", "", "", ""},
                   {"tcp://127.0.0.1", "", "", "invalid endpoint"},
                   {"ftp://127.0.0.1:21", "", "", "invalid endpoint"},
                   {"https://127.0.0.1:70000", "", "", "invalid endpoint"},
                   {"", "", "", "invalid endpoint"},
                   {"http://127.0.0.1:5705", "storageos", "", ""},
                   {"tcp://localhost:5705", "storageos", "quillbark", "credentials are never sent over plain HTTP"},
                   {"https://localhost", "storageos", "quillbark", ""},
                   {"https://[::1]:5705/", "", "", ""},
                   // Hosts the URL parser cannot read, and addresses with
                   // more than a host and port, name no endpoint.
                   {"[[::1]:5705", "", "", "invalid endpoint"},
                   {"http://[::1:5705", "", "", "invalid endpoint"},
                   {"https://admin@127.0.0.1:5705", "", "", "invalid endpoint"},
                   {"http://127.0.0.1:5705?x=1", "", "", "invalid endpoint"},
                   {"http://127.0.0.1:5705#v1", "", "", "invalid endpoint"},
                   {"http://127.0.0.1:5705/api", "", "", "invalid endpoint"},
                   {"http://127.0.0.1:", "", "", "invalid endpoint"},
                   {"http://:5705", "", "", "invalid endpoint"}};
  for (const auto& e : endpoints) {
    auto c = APIClient::New(e.addr, e.user, e.password, "");
    if (e.error.empty()) {
      EXPECT_TRUE(c.ok()) << e.addr << ": " << c.status().message();
    } else {
      EXPECT_THAT(std::string(c.status().message()), HasSubstr(e.error)) << e.addr;
    }
  }
  // Keys are matched without regard to case and unknown ones such as "zone" are passed over, while
  // a map with nothing in it is an error. These are the keys a secret's data carries in the
  // provisioning tests.
  auto cfg = *ParseAPIConfig({{"ApiAddress", "https://a:1"}, {"APIUSERNAME", "u"}, {"apiPassword", "p"}, {"zone", "x"}});
  EXPECT_EQ(cfg.apiAddr + " " + cfg.apiUser + " " + cfg.apiPass, "https://a:1 u p");
  EXPECT_EQ(ParseAPIConfig({}).status().message(), "empty API config");
}

// A volume reply is taken whole or not at all: a field of another type
// would otherwise leave an empty name or ID to go on with.
TEST(StorageOSNames, VolumeRepliesAreReadWholeOrNotAtAll) {
  // The null fsType is part of the test: a null field does not spoil the record, unlike a field of
  // a wrong type below.
  auto v = ParseVolumeReply(
      R"({"id":"v-1","name":"db","namespace":"team","size":5,"mounted":true,"labels":{"app":"db"},"fsType":null})");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(v->id + " " + v->ns + "/" + v->name + " " + std::to_string(v->size), "v-1 team/db 5");
  EXPECT_TRUE(v->mounted);
  EXPECT_EQ(v->labels.at("app"), "db");
  // Each of the first five replies has one field of a wrong type, and the error names that field.
  // Nothing is converted: the text "5" is not taken for the number 5. "[]" is valid JSON but no
  // object, and gets the same error as text that does not parse at all.
  struct Case {
    std::string reply, error;
  } cases[] = {
      {R"({"id":"v-1","name":7})", R"("name" is not a text)"},
      {R"({"id":42,"name":"db"})", R"("id" is not a text)"},
      {R"({"name":"db","size":"5"})", R"("size" is not a whole number)"},
      {R"({"name":"db","mounted":"yes"})", R"("mounted" is not a boolean)"},
      {R"({"name":"db","labels":{"app":1}})", R"("labels" is not a map of texts)"},
      {"[]", "it is not a JSON object"},
      {"no json", "it is not a JSON object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseVolumeReply(c.reply).status().message(),
              "storageos: the API's volume record cannot be read: " + c.error)
        << c.reply;
  }
}

// The API over a local socket: each request on a connection of its own,
// with the credentials (a local socket never crosses the network).
TEST(StorageOSLocalSocket, RequestsGoOverTheSocket) {
  base::testing::TempDir tmp("storageos_unix");
  const std::string path = tmp.path() + "/api.sock";
  boost::asio::io_context io;
  // The acceptor is bound and listening as soon as it is constructed, before the thread starts and
  // before the client exists, so the client cannot connect too early.
  boost::asio::local::stream_protocol::acceptor acceptor(io, boost::asio::local::stream_protocol::endpoint(path));
  std::vector<std::string> seen;
  std::thread server([&] {
    // The count has to match the requests the client sends. If the client sent fewer, accept would
    // wait for a connection that never comes and the join below would not return; a change to the
    // client's requests needs a change here.
    for (int i = 0; i < 2; ++i) {  // the version, then the volume
      boost::asio::local::stream_protocol::socket sock(io);
      acceptor.accept(sock);
      boost::beast::flat_buffer buf;
      bh::request<bh::string_body> req;
      bh::read(sock, buf, req);
      seen.push_back(std::string(req.target()) + " " + std::string(req[bh::field::host]) + " " +
                     std::string(req[bh::field::authorization]));
      bh::response<bh::string_body> res{bh::status::ok, 11};
      res.body() = req.target() == "/version" ? R"({"apiVersion":"1"})"
                                               : R"({"id":"v-1","name":"db","namespace":"team","size":5})";
      // Sets Content-Length from the body, so the client can tell where the reply ends without
      // relying on the connection closing. It has to come after the body is filled in.
      res.prepare_payload();
      bh::write(sock, res);
    }
  });
  auto c = APIClient::New("unix://" + path, "storageos", "quillbark", "");
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto v = (*c)->Volume("team", "db");
  // Joined before the next assertion, which may return early: destroying a thread that is still
  // joinable ends the whole process. After the join nothing else writes to `seen`, so it is read
  // without a lock.
  server.join();
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(v->id, "v-1");
  EXPECT_EQ(v->size, 5);
  const std::string auth = "Basic " + machinery::reflect::Base64Encode("storageos:quillbark");
  // The order matters: the client asks for the version before it asks for the volume, and both
  // requests carry the credentials. The Host header reads localhost, as a socket path has no host
  // to give.
  EXPECT_THAT(seen, ElementsAre("/version localhost " + auth, "/v1/namespaces/team/volumes/db localhost " + auth));

  // Closing the acceptor leaves the socket's file in place, so the file is removed as well. The
  // client that worked a moment ago now fails to connect, which shows that it kept no connection
  // from the earlier calls.
  acceptor.close();
  fs::remove(path);
  EXPECT_EQ((*c)->Volume("team", "db").status().message(), "cannot connect to StorageOS API endpoint");
  EXPECT_EQ(APIClient::New("unix://relative.sock", "", "", "").status().message(), "invalid endpoint");
  EXPECT_EQ(APIClient::New("unix://", "", "", "").status().message(), "invalid endpoint");
}

// A delete's namespace and name go into its path: one that is not a name
// is refused before anything is sent (here nothing listens at all).
TEST(StorageOSNames, ADeleteOfWhatIsNotANameSendsNothing) {
  base::testing::TempDir tmp("storageos_delete");
  auto c = APIClient::New("unix://" + tmp.path() + "/none.sock", "", "", "");
  ASSERT_TRUE(c.ok()) << c.status().message();
  struct Case {
    std::string ns, name, want;
  };
  // The last row is the control: with two proper names the call gets as far as connecting and
  // fails there. The other rows report a different error, so they were refused before a connection
  // was tried. The third and fourth rows pair a good name with a bad namespace, which has an error
  // of its own.
  const std::vector<Case> cases = {
      {"team", "../../other/volumes/db", "no ref provided or incorrect format"},
      {"team", "db?force=0", "no ref provided or incorrect format"},
      {"team/volumes/x", "db", "no namespace provided or incorrect format"},
      {"", "db", "no namespace provided or incorrect format"},
      {"team", "db", "cannot connect to StorageOS API endpoint"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ((*c)->VolumeDelete(k.ns, k.name).message(), k.want) << k.ns << " " << k.name;
  }
}

// The StorageOS API over HTTPS: volumes in memory, each presented as a
// plain file named after its ID under the node's volumes directory.
class FakeStorageOS {
 public:
  // `tls` false: plain HTTP.
  FakeStorageOS(const base::http::testing::TestPki& pki, std::string dir, bool tls = true)
      : dir_(std::move(dir)),
        tls_(tls),
        server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); },
                tls ? Options(pki) : base::http::ServerOptions{}) {
    fs::create_directories(dir_);
  }
  std::string Url() const { return (tls_ ? "https://" : "http://") + server_.Address(); }
  // Puts a volume in place without a request, so it leaves no entry in the recorded calls. The
  // recorded size is 1, whatever the file behind it holds.
  void Add(const std::string& ns, const std::string& name) {
    base::MutexLock l(mu_);
    Create(ns, name, 1);
  }
  // Returns a copy made under the lock, so a test can walk through it while the server goes on
  // recording.
  std::vector<std::string> Calls() {
    base::MutexLock l(mu_);
    return calls_;
  }
  // at() throws for a volume that was not added or is already deleted, so a mistyped name shows up
  // as a failure instead of passing for "not mounted".
  bool Mounted(const std::string& ns, const std::string& name) {
    base::MutexLock l(mu_);
    return vols_.at(ns + "/" + name).mounted;
  }

 private:
  struct Vol {
    std::string id;
    int64_t size = 0;
    bool mounted = false;
  };
  static base::http::ServerOptions Options(const base::http::testing::TestPki& pki) {
    base::http::ServerOptions o;
    o.tls = pki.ServerFiles(false);
    return o;
  }
  // The caller holds the lock. The ID takes its number from the map's size before the insertion,
  // so the first volume of a fake is 00000001-aaaa-bbbb-cccc-000000000000; the shared-mount test
  // spells that name out to find the file.
  void Create(const std::string& ns, const std::string& name, int64_t size) REQUIRES(mu_) {
    std::string id = "0000000" + std::to_string(vols_.size() + 1) + "-aaaa-bbbb-cccc-000000000000";
    vols_[ns + "/" + name] = {id, size, false};
    // The file is 16 << 20 = 16777216 bytes (16 MiB) whatever size was asked for. ftruncate only
    // sets the length and writes no data, so even the volume of 8589934592 GiB in the provisioning
    // test takes up next to no disk.
    int fd = ::open((dir_ + "/" + id).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)!::ftruncate(fd, 16 << 20);
    ::close(fd);
  }
  // Doubled braces are how fmt prints a single one. The labels are fixed and differ from those a
  // claim sends, so a test can tell that a persistent volume's labels came from this reply.
  std::string Record(const std::string& ns, const std::string& name, const Vol& v) {
    return fmt::format(R"({{"id":"{}","name":"{}","namespace":"{}","size":{},"mounted":{},"labels":{{"made":"here"}}}})",
                       v.id, name, ns, v.size, v.mounted ? "true" : "false");
  }
  // The lock is held for the whole request, so requests are answered one at a time and a test sees
  // a volume's record either before or after a change. A request is recorded before it is checked,
  // so refused ones count among the calls too. The entry reads "METHOD target authorization body",
  // parted by single spaces, and the tests' searches depend on that form.
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    base::MutexLock l(mu_);
    std::string target(r.msg.target());
    calls_.push_back(std::string(r.msg.method_string()) + " " + target + " " + std::string(r.msg[bh::field::authorization]) +
                     " " + r.msg.body());
    auto reply = [&](int status, std::string body) {
      base::http::Response res{static_cast<bh::status>(status), 11};
      res.body() = std::move(body);
      (void)w.Send(std::move(res));
    };
    // Answered ahead of the credentials check, so a client can ask for the version without a user
    // or password.
    if (target == "/version") return reply(200, R"({"apiVersion":"1"})");
    if (r.msg[bh::field::authorization] != "Basic " + machinery::reflect::Base64Encode("storageos:quillbark")) {
      return reply(401, "unauthorized");
    }
    // /v1/namespaces/<ns>/volumes[/<name>[/mount|/unmount]]
    std::vector<std::string> p;
    // The query is cut off first so that "?force=1" does not end up in the volume's name. The loop
    // then skips the leading slash and takes the parts between slashes:
    // "/v1/namespaces/team/volumes/db/mount" gives v1, namespaces, team, volumes, db, mount. After
    // the last part `b` is path.size() + 1, which ends the loop; a trailing slash would add an
    // empty part.
    std::string path = target.substr(0, target.find('?'));
    for (size_t b = 1; b <= path.size();) {
      size_t s = path.find('/', b);
      p.push_back(path.substr(b, s == std::string::npos ? std::string::npos : s - b));
      b = s == std::string::npos ? path.size() + 1 : s + 1;
    }
    // The length is tested first because the comparisons after it index up to p[3].
    if (p.size() < 4 || p[0] != "v1" || p[1] != "namespaces" || p[3] != "volumes") return reply(404, "no route");
    const std::string ns = p[2];
    if (p.size() == 4 && r.msg.method() == bh::verb::post) {
      rapidjson::Document d;
      d.Parse(r.msg.body().c_str());
      std::string name = d["name"].GetString();
      Create(ns, name, d["size"].GetInt64());
      return reply(200, Record(ns, name, vols_[ns + "/" + name]));
    }
    if (p.size() < 5) return reply(404, "no route");
    auto it = vols_.find(ns + "/" + p[4]);
    if (it == vols_.end()) return reply(404, "volume not found");
    if (p.size() == 5 && r.msg.method() == bh::verb::get) return reply(200, Record(ns, p[4], it->second));
    if (p.size() == 5 && r.msg.method() == bh::verb::delete_) {
      // A mounted volume is kept, force or not, as the query was dropped above. This is what the
      // test of deleting a volume still in use relies on.
      if (it->second.mounted) return reply(409, "in use");
      fs::remove(dir_ + "/" + it->second.id);
      vols_.erase(it);
      return reply(200, "");
    }
    // These only set the flag and do not look at its old value, so a repeated mount or unmount
    // succeeds as well.
    if (p.size() == 6 && p[5] == "mount") it->second.mounted = true;
    if (p.size() == 6 && p[5] == "unmount") it->second.mounted = false;
    reply(200, "");
  }

  std::string dir_;
  bool tls_;
  base::Mutex mu_;
  std::map<std::string, Vol> vols_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  // Declared last, so it is constructed after the members above and destroyed before them. Its
  // handler uses all of them and must not run once they are gone.
  testing::LoopbackServer server_;
};

// The loop device of a presented file: a file gone since it was found, or
// one whose status cannot be read, runs no losetup and gets no device.
TEST(StorageOSLoopDevice, TheFileIsReadBeforeItsDeviceIsLookedUp) {
  base::testing::TempDir dir;
  const std::string file = dir.path() + "/vol";
  ASSERT_TRUE(base::WriteFileAtomic(file, "", 0600).ok());
  // The second path goes through a plain file as if it were a directory, so stat fails with
  // ENOTDIR. A failure other than a missing file is reported with its reason, not as "not
  // available".
  const struct {
    std::string path, output, want;
    bool runs;
  } cases[] = {
      {dir.path() + "/gone", "", "not available", false},
      {file + "/below", "", "not attachable: stat " + file + "/below: Not a directory", false},
      {file, "/dev/loop7: [0805]:42 (" + file + ")\n", "/dev/loop7", true},
      {file, "", "device not found", true},
  };
  for (const auto& c : cases) {
    std::vector<pkg::util::exec::FakeExec::Script> scripts;
    // With no run expected the script list stays empty, and the call count below then proves that
    // losetup was not started.
    if (c.runs) scripts.push_back(pkg::util::exec::FakeOutput(c.output));
    pkg::util::exec::FakeExec exe(std::move(scripts));
    auto got = GetLoopDevice(exe, c.path);
    EXPECT_EQ(got.ok() ? *got : std::string(got.status().message()), c.want) << c.path;
    ASSERT_EQ(exe.calls().size(), c.runs ? 1u : 0u) << c.path;
    if (c.runs) EXPECT_THAT(exe.calls()[0].args, ElementsAre("-j", c.path));
  }
}

// What the presented path is decides how it becomes a device: a device
// node as it is, a file through its loop device (made only when it has
// none), anything else not at all.
TEST(StorageOSLoopDevice, ThePathsKindDecidesItsDevice) {
  base::testing::TempDir dir;
  const std::string file = dir.path() + "/vol";
  ASSERT_TRUE(base::WriteFileAtomic(file, "", 0600).ok());
  ASSERT_EQ(::symlink(file.c_str(), (dir.path() + "/link").c_str()), 0);
  // /dev/null is a character device that any Linux host has, so a device node can be tested
  // without making one. The link counts as a regular file because links are followed to their
  // target.
  const struct {
    std::string path;
    std::optional<PathType> want;  // none: the status cannot be read
  } kinds[] = {{"/dev/null", PathType::kDeviceNode},
               {file, PathType::kRegularFile},
               {dir.path() + "/link", PathType::kRegularFile},
               {dir.path(), PathType::kUnsupported},
               {dir.path() + "/gone", std::nullopt}};
  for (const auto& k : kinds) {
    auto got = PathDeviceType(k.path);
    ASSERT_EQ(got.ok(), k.want.has_value()) << k.path;
    if (k.want) EXPECT_EQ(*got, *k.want) << k.path;
  }

  const std::string listed = "/dev/loop4: [0805]:42 (" + file + ")\n";
  // The number of outputs is also the number of runs expected. A file that is already listed takes
  // one run. An empty listing leads to a second run, "-f --show", whose output "/dev/loop5" is the
  // new device. If that run prints nothing either, the result is an error and not an empty device
  // name.
  const struct {
    std::vector<std::string> outputs;  // of each losetup run, in order
    std::string want;
    std::vector<std::string> last_args;
  } attaches[] = {
      {{listed}, "/dev/loop4", {"-j", file}},
      {{"", "/dev/loop5\n"}, "/dev/loop5", {"-f", "--show", file}},
      {{"", ""}, "device not found", {"-f", "--show", file}},
  };
  for (const auto& a : attaches) {
    std::vector<pkg::util::exec::FakeExec::Script> scripts;
    for (const auto& o : a.outputs) scripts.push_back(pkg::util::exec::FakeOutput(o));
    pkg::util::exec::FakeExec exe(std::move(scripts));
    auto got = AttachFileDevice(exe, file);
    EXPECT_EQ(got.ok() ? *got : std::string(got.status().message()), a.want);
    ASSERT_EQ(exe.calls().size(), a.outputs.size());
    EXPECT_EQ(exe.calls().back().args, a.last_args);
  }
  // A device whose lookup failed, or a file gone meanwhile, gets no new one.
  pkg::util::exec::FakeExec failing({pkg::util::exec::FakeOutput("losetup: broken", 1)});
  // Only "device not found" may lead to a new device. A lookup that failed does not say whether
  // the file has one, and attaching anyway could leave one file behind two loop devices; hence a
  // single call.
  EXPECT_THAT(std::string(AttachFileDevice(failing, file).status().message()), HasSubstr("losetup: broken"));
  EXPECT_EQ(failing.calls().size(), 1u);
  pkg::util::exec::FakeExec none;
  EXPECT_EQ(AttachFileDevice(none, dir.path() + "/gone").status().message(), "not available");
  EXPECT_TRUE(none.calls().empty());

  // Detaching: a device already gone is detached; any other failure is not.
  const struct {
    std::string output;
    int exit;
    bool ok;
  } removes[] = {{"", 0, true}, {"losetup: /dev/loop4: No such device or address", 1, true}, {"busy", 1, false}};
  // losetup exits with 1 in both of the last rows, so the text decides. "No such device or
  // address" means there is nothing left to detach, and counting it as success lets a teardown be
  // repeated.
  for (const auto& r : removes) {
    pkg::util::exec::FakeExec exe({pkg::util::exec::FakeOutput(r.output, r.exit)});
    EXPECT_EQ(RemoveLoopDevice(exe, "/dev/loop4").ok(), r.ok) << r.output;
    EXPECT_THAT(exe.calls()[0].args, ElementsAre("-d", "/dev/loop4"));
  }
}

// A node with the plug-in loaded and the fake API reachable over HTTPS. The plug-in gets the same
// root the fake writes under, so a file the fake creates is the file the plug-in finds for that
// volume ID. The fake's CA goes into the options, as the client has to accept its certificate.
class StorageOSTest : public util::testing::NodeBed {
 protected:
  void SetUp() override {
    NodeBed::SetUp();
    volumes_ = root_ + "/var/lib/storageos/volumes";
    api_server_ = std::make_unique<FakeStorageOS>(pki_, volumes_);
    host_->corv_client = api_.Clientset();
    PluginOptions o;
    o.api_address = api_server_->Url();
    o.ca_file = pki_.ca.cert_file;
    o.root = root_;
    ASSERT_TRUE(host_->InitPlugins({ProbeVolumePlugin(o)}).ok());
    plugin_ = *host_->plugins().FindPluginByName(kPluginName);
  }
  // Mounts go first, since a loop device that is still mounted stays in use and would not be freed
  // by a detach. Loop devices belong to the whole host and not to the test's directory, so those
  // left by a test that stopped halfway have to be looked up and detached here.
  void TearDown() override {
    pkg::util::mount::testing::DetachAllUnder(root_);
    // Loop devices the plug-in left over the presented files.
    for (const auto& f : util::blockdev::ReadDirNames(volumes_)) {
      auto out = pkg::util::exec::New()->Command("losetup", std::vector<std::string>{"-j", volumes_ + "/" + f})->Output();
      if (auto dev = ParseLosetupOutputForDevice(out.bytes); dev.ok()) {
        (void)pkg::util::exec::New()->Command("losetup", std::vector<std::string>{"-d", *dev})->Output();
      }
    }
    NodeBed::TearDown();
  }
  // A volume source without a namespace of its own takes the pod's, so with this pod a bare "db"
  // means team/db.
  std::shared_ptr<v1::Pod> TeamPod(const std::string& uid) {
    auto p = Pod(uid);
    p->ObjectMeta.Namespace = "team";
    return p;
  }
  // Gives an empty string when the file has no loop device, which LoopGoes waits for.
  std::string LoopOf(const std::string& file) {
    auto out = pkg::util::exec::New()->Command("losetup", std::vector<std::string>{"-j", file})->Output();
    auto dev = ParseLosetupOutputForDevice(out.bytes);
    return dev.ok() ? *dev : "";
  }
  // Looks every 20 ms for up to 30 seconds and returns as soon as the device is gone. The look
  // after the loop catches one that went during the last sleep.
  bool LoopGoes(const std::string& file) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (LoopOf(file).empty()) return true;
    return LoopOf(file).empty();
  }
  // The node-wide mount of a volume: Global("data", "team", "db") ends in "mounts/data.team.db".
  // In the directory above it the slash of the plug-in's name is written as "~".
  std::string Global(const std::string& pv, const std::string& ns, const std::string& name) {
    return root_ + "/corvlet/plugins/corvane.internal~storageos/mounts/" + pv + "." + ns + "." + name;
  }
  // Matches any part of a recorded entry. A space at the end of `part` marks the end of the
  // target, so "/volumes " finds creations only, and "/mount " with its slash does not match
  // "/unmount ".
  std::vector<std::string> CallsWith(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& c : api_server_->Calls()) {
      if (c.find(part) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  std::string volumes_;
  base::http::testing::TestPki pki_;
  testing::FakeAPIServer api_;
  std::unique_ptr<FakeStorageOS> api_server_;
  std::shared_ptr<VolumePlugin> plugin_;
};

TEST_F(StorageOSTest, TwoPodsShareTheLoopDeviceAndTheLastOneReleasesIt) {
  api_server_->Add("team", "db");
  v1::Volume v;
  v.Name = "data";
  v.VolumeSource.StorageOS = v1::StorageOSVolumeSource{"db", "", "ext4", false, std::nullopt};
  auto spec = NewSpecFromVolume(v);
  auto ma = *plugin_->NewMounter(spec, TeamPod("pod-a"), {});
  auto st = ma->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  // The directory's name holds the spec name, the namespace and the volume because an unmounter is
  // given only "data" and the pod's UID and must get the rest from here.
  EXPECT_EQ(ma->GetPath(), root_ + "/corvlet/pods/pod-a/volumes/corvane.internal~storageos/data.team.db");
  ASSERT_TRUE(Write(ma->GetPath() + "/file", "from a"));
  const std::string file = volumes_ + "/00000001-aaaa-bbbb-cccc-000000000000";
  const std::string loop = LoopOf(file);
  ASSERT_THAT(loop, ::testing::StartsWith("/dev/loop"));
  EXPECT_TRUE(IsMountPoint(Global("data", "team", "db")));
  // Every directory the set-up made, the node-wide one's and the pod's,
  // keeps other users out (below the mounted one, whose mode is
  // its file system's).
  EXPECT_THAT(OpenToOthers(fs::path(Global("data", "team", "db")).parent_path()), ::testing::IsEmpty());
  EXPECT_THAT(OpenToOthers(fs::path(ma->GetPath()).parent_path()), ::testing::IsEmpty());
  EXPECT_TRUE(api_server_->Mounted("team", "db"));
  EXPECT_THAT(CallsWith("/mount "), Contains(HasSubstr(R"("client":"node-1")")));

  auto mb = *plugin_->NewMounter(spec, TeamPod("pod-b"), {});
  ASSERT_TRUE(mb->SetUp(std::nullopt).ok());
  EXPECT_EQ(Read(mb->GetPath() + "/file"), "from a");
  EXPECT_EQ(LoopOf(file), loop);  // the file kept its loop device

  // Pod-b still has its bind mount, so this teardown may take away pod-a's directory and nothing
  // more. Releasing the node-wide mount or the API's record now would pull the volume from under
  // pod-b.
  ASSERT_TRUE((*plugin_->NewUnmounter("data", "pod-a"))->TearDown().ok());
  EXPECT_FALSE(fs::exists(ma->GetPath()));
  EXPECT_TRUE(IsMountPoint(Global("data", "team", "db")));
  EXPECT_TRUE(api_server_->Mounted("team", "db"));
  EXPECT_EQ(Read(mb->GetPath() + "/file"), "from a");

  ASSERT_TRUE((*plugin_->NewUnmounter("data", "pod-b"))->TearDown().ok());
  EXPECT_FALSE(IsMountPoint(Global("data", "team", "db")));
  EXPECT_FALSE(api_server_->Mounted("team", "db"));
  // A detached device still held open for a moment (udev probing it after
  // the unmount) goes when the last holder closes it.
  EXPECT_TRUE(LoopGoes(file)) << "the loop device of " << file << " stayed attached";
  // The unmounter found namespace and name in the pod's directory name.
  EXPECT_THAT(CallsWith("/v1/namespaces/team/volumes/db/unmount"), Not(IsEmpty()));
}

// After a restart a volume is known by name only: the spec is rebuilt
// from the name as a reference, and an unmounter finds namespace and
// volume in the pod's directory for the plug-in.
TEST_F(StorageOSTest, SpecsAndUnmountersAreRebuiltFromNames) {
  struct Rebuilt {
    std::string name, ns, volume;
  } rebuilt[] = {{"vol1", "default", "vol1"}, {"pv1.team.db", "team", "db"}};
  // "vol1" has no dots and so is no reference: it becomes the volume's name in the namespace
  // "default". "pv1.team.db" is split as a reference, yet the spec keeps the full name.
  for (const auto& r : rebuilt) {
    auto spec = *plugin_->ConstructVolumeSpec(r.name, "/any");
    EXPECT_EQ(spec.Name(), r.name);
    EXPECT_EQ(*plugin_->GetVolumeName(spec), r.ns + "/" + r.volume);
  }

  const std::string dir = root_ + "/corvlet/pods/pod-u/volumes/corvane.internal~storageos";
  fs::create_directories(dir + "/pv10.x.y");      // another spec name
  ASSERT_TRUE(Write(dir + "/pv1.other.vol", ""));  // not a directory
  // Neither entry counts. The spec name must be followed by a dot, so "pv1" does not match
  // "pv10.x.y", and "pv1.other.vol" is a file; taking it would send the unmount to the wrong
  // namespace.
  EXPECT_EQ(plugin_->NewUnmounter("pv1", "pod-u").status().message(),
            "Could not get info from unmounted pv \"pv1\" at \"" + dir + "\"");
  fs::create_directories(dir + "/pv1.team.db");
  auto u = plugin_->NewUnmounter("pv1", "pod-u");
  ASSERT_TRUE(u.ok()) << u.status().message();
  EXPECT_EQ((*u)->GetPath(), dir + "/pv1.team.db");
  EXPECT_THAT(std::string(plugin_->NewUnmounter("pv1", "pod-none").status().message()),
              StartsWith("Could not read mounts from pod volume dir: "));

  // Without a namespace nothing is torn down.
  auto blank = *plugin_->NewUnmounter("pv2..db", "pod-u");
  // Given a full reference, NewUnmounter needs no directory, so it succeeds although the pod has
  // none for pv2. The empty namespace is only noticed, and refused, in TearDown.
  EXPECT_EQ(blank->TearDown().message(), "pvName not specified for TearDown, waiting for next sync loop");
}

// A volume without a secret uses the plug-in's published default user and
// password, which may go to the default plain-HTTP address; credentials
// from a secret go only over https.
TEST_F(StorageOSTest, DefaultCredentialsReachAPlainAddressASecretsDoNot) {
  // Both fakes write into volumes_ and number their files from 1. That works here because the
  // fixture's own fake gets no volume in this test.
  FakeStorageOS plain(pki_, volumes_, /*tls=*/false);
  plain.Add("team", "db");
  PluginOptions o;
  o.api_address = "tcp://" + plain.Url().substr(std::string("http://").size());
  o.root = root_;
  auto plugin = ProbeVolumePlugin(o);
  ASSERT_TRUE(plugin->Init(&*host_).ok());
  v1::Volume v;
  v.Name = "data";
  v.VolumeSource.StorageOS = v1::StorageOSVolumeSource{"db", "team", "ext4", false, std::nullopt};
  auto m = *plugin->NewMounter(NewSpecFromVolume(v), TeamPod("pod-a"), {});
  auto st = m->SetUp(std::nullopt);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(plain.Mounted("team", "db"));
  const std::string auth = "Basic " + machinery::reflect::Base64Encode("storageos:quillbark");
  for (const auto& c : plain.Calls()) {
    // Left out of the check because the fake answers this request before it looks at credentials.
    if (c.starts_with("GET /version")) continue;
    EXPECT_THAT(c, HasSubstr(auth));
  }
  ASSERT_TRUE((*plugin->NewUnmounter("data", "pod-a"))->TearDown().ok());
  EXPECT_FALSE(plain.Mounted("team", "db")) << "the unmount reached the API with the defaults";

  api_.Put("/api/v1/namespaces/corv-storage/secrets/sos-plain",
           fmt::format(R"({{"kind":"Secret","apiVersion":"v1","metadata":{{"name":"sos-plain","namespace":"corv-storage"}},)"
                       R"("type":"corvane.internal/storageos","data":{{"apiAddress":"{}","apiUsername":"c3RvcmFnZW9z","apiPassword":"cXVpbGxiYXJr"}}}})",
                       machinery::reflect::Base64Encode(plain.Url())));
  VolumeOptions po;
  po.PVC = std::make_shared<v1::PersistentVolumeClaim>();
  po.PVName = "pv-plain";
  po.Parameters = {{"adminSecretName", "sos-plain"}, {"adminSecretNamespace", "corv-storage"}};
  // Counts calls of all kinds, not just creations, so the comparisons below show that not even a
  // version request was sent to the plain address.
  const size_t before = plain.Calls().size();
  auto refused = (*std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin)->NewProvisioner(po))->Provision();
  EXPECT_THAT(std::string(refused.status().message()), HasSubstr("credentials are never sent over plain HTTP"));
  EXPECT_EQ(plain.Calls().size(), before);

  // A password set in the environment is no published default: it never
  // goes to the plain address either.
  ASSERT_EQ(setenv("UNICORV_STORAGEOS_API_PASSWORD", "s3cret", 1), 0);
  auto own = ProbeVolumePlugin(o);
  // The plug-in has read the variable by now, as the refusal below still comes after it is unset.
  // Unsetting it at once keeps it from plug-ins made later in this process.
  unsetenv("UNICORV_STORAGEOS_API_PASSWORD");
  ASSERT_TRUE(own->Init(&*host_).ok());
  auto refused_mount = (*own->NewMounter(NewSpecFromVolume(v), TeamPod("pod-b"), {}))->SetUp(std::nullopt);
  EXPECT_THAT(std::string(refused_mount.message()), HasSubstr("credentials are never sent over plain HTTP"));
  EXPECT_EQ(plain.Calls().size(), before);
}

// Follows one volume through its life: provisioned for a claim, written, mounted read-only,
// refused to a writer, kept while in use, then deleted. The steps build on each other: the mounts
// use the persistent volume of the first Provision, and the delete succeeds only once the
// read-only pod is gone.
TEST_F(StorageOSTest, ProvisionMountReadOnlyAndDelete) {
  api_.Put("/api/v1/namespaces/corv-storage/secrets/sos-admin",
           fmt::format(R"({{"kind":"Secret","apiVersion":"v1","metadata":{{"name":"sos-admin","namespace":"corv-storage"}},)"
                       R"("type":"corvane.internal/storageos","data":{{"apiAddress":"{}","apiUsername":"c3RvcmFnZW9z","apiPassword":"cXVpbGxiYXJr"}}}})",
                       machinery::reflect::Base64Encode(api_server_->Url())));
  auto pvc = std::make_shared<v1::PersistentVolumeClaim>();
  pvc->ObjectMeta.Namespace = "team";
  pvc->ObjectMeta.Labels = {{"app", "db"}};
  pvc->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse("1.5Gi");
  VolumeOptions o;
  o.PVC = pvc;
  o.PVName = "pv-new";
  // Parameter names are matched without regard to case, hence the three different spellings.
  o.Parameters = {{"Pool", "fast"}, {"AdminSecretName", "sos-admin"}, {"adminsecretnamespace", "corv-storage"}};
  auto provisioner = std::dynamic_pointer_cast<ProvisionableVolumePlugin>(plugin_);
  auto pv = (*provisioner->NewProvisioner(o))->Provision();
  ASSERT_TRUE(pv.ok()) << pv.status().message();
  // The API counts in whole GiB, so 1.5Gi is rounded up to 2. The request carries "size":2, and
  // the capacity is what was created, not what was claimed.
  EXPECT_EQ(pv->Spec.Capacity.at("storage"), machinery::api::resource::MustParse("2Gi"));
  EXPECT_EQ(pv->ObjectMeta.Labels, (std::map<std::string, std::string>{{"made", "here"}}));
  const auto& src = *pv->Spec.PersistentVolumeSource.StorageOS;
  EXPECT_EQ(src.VolumeNamespace, "team");
  // No file system was asked for: the request sends an empty fsType, while the persistent volume
  // names the default, ext4, that the mount will use.
  EXPECT_EQ(src.FSType, "ext4");
  EXPECT_EQ(src.SecretRef->Name, "sos-admin");
  // A claim that names no access mode gets every mode the plugin offers.
  EXPECT_EQ(pv->Spec.AccessModes, (std::vector<std::string>{"ReadWriteOnce", "ReadOnlyMany"}));
  EXPECT_THAT(CallsWith("POST /v1/namespaces/team/volumes "),
              ElementsAre(HasSubstr(R"({"name":"pv-new","description":"","size":2,"pool":"fast","fsType":"","namespace":"team","labels":{"app":"db"}})")));
  // The largest claim is taken up to whole GiB without overflow.
  auto huge = o;
  huge.PVName = "pv-huge";
  auto huge_claim = std::make_shared<v1::PersistentVolumeClaim>(*pvc);
  // 8Ei is 2^63 bytes, one more than a signed 64-bit number holds. In GiB that is 2^63 / 2^30 =
  // 2^33 = 8589934592, the size expected below. Rounding up by first adding a GiB less one byte
  // would overflow at this value.
  huge_claim->Spec.Resources.Requests["storage"] = machinery::api::resource::MustParse("8Ei");
  huge.PVC = huge_claim;
  ASSERT_TRUE((*provisioner->NewProvisioner(huge))->Provision().ok());
  EXPECT_THAT(CallsWith("POST /v1/namespaces/team/volumes "), Contains(HasSubstr(R"("name":"pv-huge","description":"","size":8589934592,)")));
  // A mode the plugin does not offer is refused before anything is created,
  // even with a parameter that would be refused as well.
  auto many = o;
  auto many_claim = std::make_shared<v1::PersistentVolumeClaim>(*pvc);
  many_claim->Spec.AccessModes = {"ReadWriteOnce", "ReadWriteMany"};
  many.PVC = many_claim;
  many.PVName = "pv-many";
  many.Parameters["zone"] = "a";
  EXPECT_EQ((*provisioner->NewProvisioner(many))->Provision().status().message(),
            "invalid AccessModes [ReadWriteOnce ReadWriteMany]: only AccessModes [ReadWriteOnce ReadOnlyMany] are "
            "supported");
  EXPECT_THAT(CallsWith("POST /v1/namespaces/team/volumes "), Not(Contains(HasSubstr(R"("name":"pv-many")"))));
  auto bad = o;
  bad.Parameters["zone"] = "a";
  EXPECT_EQ((*provisioner->NewProvisioner(bad))->Provision().status().message(),
            "invalid option \"zone\" for volume plugin corvane.internal/storageos");
  // Quoted with escapes: a bell by name, a code point that does not print by number.
  bad = o;
  bad.Parameters["zo\a\u200b"] = "a";
  EXPECT_EQ((*provisioner->NewProvisioner(bad))->Provision().status().message(),
            "invalid option \"zo\\a\\u200b\" for volume plugin corvane.internal/storageos");
  api_.Put("/api/v1/namespaces/corv-storage/secrets/sos-ftp",
           R"({"kind":"Secret","apiVersion":"v1","metadata":{"name":"sos-ftp","namespace":"corv-storage"},)"
           R"("type":"corvane.internal/storageos","data":{"apiAddress":"ZnRwOi8vaG9zdDoyMQ=="}})");  // ftp://host:21
  auto ftp = o;
  ftp.Parameters["AdminSecretName"] = "sos-ftp";
  {
    // The returned error does not say which operation failed; the log line does. The block keeps
    // the capture to this one call.
    base::testing::LogCapture log;
    EXPECT_EQ((*provisioner->NewProvisioner(ftp))->Provision().status().message(), "invalid endpoint");
    EXPECT_TRUE(log.Has("failed to create volume: invalid endpoint"));
  }

  // Written once, then mounted read-only through the claim.
  auto pv_ptr = std::make_shared<v1::PersistentVolume>(*pv);
  // The deleter finds the admin secret through the parameters of this class, which is put into the
  // API further down, before the first delete.
  pv_ptr->Spec.StorageClassName = "sos";
  // The pod's own namespace plays no part here, since the persistent volume's source names "team"
  // itself.
  auto w = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv_ptr, false), Pod("pod-w"), {});
  ASSERT_TRUE(w->SetUp(std::nullopt).ok());
  ASSERT_TRUE(Write(w->GetPath() + "/file", "kept"));
  // This is the last pod out, so the node-wide mount goes with it and the next pod can have a new
  // one that is read-only. Were it still mounted writable, the check on Global below would fail.
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-new", "pod-w"))->TearDown().ok());
  auto r = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv_ptr, true), Pod("pod-r"), {});
  EXPECT_TRUE(r->GetAttributes().ReadOnly);
  ASSERT_TRUE(r->SetUp(std::nullopt).ok());
  EXPECT_EQ(Read(r->GetPath() + "/file"), "kept");
  EXPECT_FALSE(Write(r->GetPath() + "/new", "x"));
  // The node-wide mount refuses the write too, so read-only holds for the device's mount and not
  // just for the pod's bind mount.
  EXPECT_FALSE(Write(Global("pv-new", "team", "pv-new") + "/new", "x"));
  // A writable pod of the node meanwhile is refused, naming the read-only
  // device mount, rather than given a read-only view.
  auto w2 = *plugin_->NewMounter(NewSpecFromPersistentVolume(pv_ptr, false), Pod("pod-w2"), {});
  auto refused = w2->SetUp(std::nullopt);
  EXPECT_EQ(refused.code(), base::Code::kFailedPrecondition) << refused.message();
  EXPECT_THAT(refused.message(), HasSubstr(Global("pv-new", "team", "pv-new") + " is read-only"));
  // A refused set-up leaves no pod directory behind, and the pod already reading the volume is not
  // disturbed.
  EXPECT_FALSE(fs::exists(w2->GetPath()));
  EXPECT_EQ(Read(r->GetPath() + "/file"), "kept");

  api_.Put("/apis/storage.cvz.internal/v1/storageclasses/sos",
           R"({"kind":"StorageClass","apiVersion":"storage.cvz.internal/v1","metadata":{"name":"sos"},)"
           R"("provisioner":"corvane.internal/storageos","parameters":{"adminSecretName":"sos-admin","adminSecretNamespace":"corv-storage"}})");
  auto deleter = *std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(
      NewSpecFromPersistentVolume(pv_ptr, false));
  // Pod-r still has the volume mounted, so the API's record says mounted and the volume must stay.
  // The same call succeeds after that pod's teardown.
  auto in_use = deleter->Delete();
  EXPECT_EQ(in_use.message(), "volume in use and cannot be removed");
  ASSERT_TRUE((*plugin_->NewUnmounter("pv-new", "pod-r"))->TearDown().ok());
  auto gone = (*std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(
                   NewSpecFromPersistentVolume(pv_ptr, false)))->Delete();
  ASSERT_TRUE(gone.ok()) << gone.message();
  EXPECT_THAT(CallsWith("DELETE /v1/namespaces/team/volumes/pv-new?force=1"), Not(IsEmpty()));
  // Deleting it again: the service no longer knows it.
  auto again = (*std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(
                    NewSpecFromPersistentVolume(pv_ptr, false)))->Delete();
  // A repeated delete is reported as an error, not taken as done, so a caller that retries must
  // expect this message.
  EXPECT_EQ(again.message(), "no such volume");

  // The class at deletion time decides the admin secret: one that names a
  // secret no longer there refuses the deleter, and nothing is sent.
  api_.Put("/apis/storage.cvz.internal/v1/storageclasses/sos-gone",
           R"({"kind":"StorageClass","apiVersion":"storage.cvz.internal/v1","metadata":{"name":"sos-gone"},)"
           R"("provisioner":"corvane.internal/storageos","parameters":{"adminSecretName":"gone","adminSecretNamespace":"corv-storage"}})");
  // A copy, so that pv_ptr keeps its own class.
  auto orphan = std::make_shared<v1::PersistentVolume>(*pv_ptr);
  orphan->Spec.StorageClassName = "sos-gone";
  // The deletes above are already on record, so the count is compared before and after instead of
  // with zero.
  const size_t deletes = CallsWith("DELETE ").size();
  auto refused_deleter =
      std::dynamic_pointer_cast<DeletableVolumePlugin>(plugin_)->NewDeleter(NewSpecFromPersistentVolume(orphan, false));
  // The secret is read when the deleter is made, so the failure shows here, before there is
  // anything to call Delete on.
  ASSERT_FALSE(refused_deleter.ok());
  EXPECT_THAT(std::string(refused_deleter.status().message()),
              StartsWith(R"(failed to get admin secret from ["corv-storage"/"gone"]: )"));
  EXPECT_EQ(CallsWith("DELETE ").size(), deletes);
}

}  // namespace
}  // namespace unicorv::pkg::volume::storageos
