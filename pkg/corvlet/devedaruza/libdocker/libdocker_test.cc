#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#include "base/clock/clock.h"
#include "base/clock/waiters_testing.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/devedaruza/libdocker/docker_client.h"
#include "pkg/corvlet/devedaruza/libdocker/fake_client.h"
#include "pkg/corvlet/devedaruza/libdocker/instrumented.h"
#include "pkg/corvlet/devedaruza/libdocker/matching.h"
#include "pkg/corvlet/devedaruza/libdocker/streams.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {
namespace {

struct StringSink : ByteSink {
  std::string data;
  base::Status Write(std::string_view d) override {
    data.append(d);
    return base::OkStatus();
  }
};

std::string Frame(char stream, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = stream;
  uint32_t n = payload.size();
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + std::string(payload);
}

TEST(FrameDemuxer, SplitsStreamsInAnyPiecesAndEndsQuietlyInsideAFrame) {
  std::string wire = Frame(1, "out1") + Frame(2, "err") + Frame(0, "out2") + Frame(1, "").append(Frame(1, "cut-off").substr(0, 10));
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, wire.size()}) {
    StringSink out, err;
    FrameDemuxer d(&out, &err);
    for (size_t i = 0; i < wire.size(); i += piece) ASSERT_TRUE(d.Feed(std::string_view(wire).substr(i, piece)).ok());
    EXPECT_EQ(out.data, "out1out2cu") << piece;
    EXPECT_EQ(err.data, "err");
  }
  FrameDemuxer bad(nullptr, nullptr);
  EXPECT_EQ(bad.Feed(Frame(3, "x")).message(), "Unrecognized input header: 3");
}

const std::string kSha = "sha256:" + std::string(64, 'a');
const std::string kOtherSha = "sha256:" + std::string(64, 'b');

TEST(ImageMatching, TagOrShaTable) {
  EngineImageDetails img;
  img.Id = kSha;
  img.RepoTags = {"unicorv.local/busybox:1.35"};
  img.RepoDigests = {"junk@@", "elsewhere/other@" + kOtherSha};
  struct Case {
    std::string ref;
    bool want;
  } cases[] = {
      {"busybox", true},                       // a bare name accepts any record
      {"busybox:1.35", true},                  // without the registry prefix
      {"unicorv.local/busybox:1.35", true},
      {"cal/busybox:1.35", true},              // a textual tail of the tag
      {"busybox:1.36", false},
      {"busybox@" + kOtherSha, true},          // through a repository digest of any repository
      {"busybox@" + kSha, true},               // through the id
      {"busybox@sha256:" + std::string(64, 'c'), false},
      {"Not A Ref", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchImageTagOrSHA(img, c.ref), c.want) << c.ref;
  EngineImageDetails bad_id = img;
  bad_id.Id = "abc";
  bad_id.RepoDigests = {};
  EXPECT_FALSE(MatchImageTagOrSHA(bad_id, "busybox@" + kSha));
}

TEST(ImageMatching, IdOnlyTable) {
  EngineImageDetails img;
  img.Id = kSha;
  img.RepoTags = {"busybox:1.35"};
  EXPECT_TRUE(MatchImageIDOnly(img, kSha));
  EXPECT_TRUE(MatchImageIDOnly(img, "busybox@" + kSha));
  EXPECT_FALSE(MatchImageIDOnly(img, "busybox:1.35"));
  EXPECT_FALSE(MatchImageIDOnly(img, kOtherSha));  // a bare other digest parses as a tagged name
  EXPECT_FALSE(MatchImageIDOnly(img, "busybox@" + kOtherSha));
}

TEST(Timestamps, ParseFormatAndTheUnsetTime) {
  auto t = ParseDockerTimestamp("2026-12-28T05:18:19.123456789Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->unix_seconds, 1798435099);
  EXPECT_EQ(t->nanos, 123456789);
  EXPECT_EQ(FormatDockerTimestamp(*t), "2026-12-28T05:18:19.123456789Z");
  auto off = ParseDockerTimestamp("2026-12-28T07:18:19+02:00");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->unix_seconds, 1798435099);
  auto zero = ParseDockerTimestamp("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->IsUnset());
  EXPECT_EQ(zero->UnixNano(), -6795364578871345152LL);
  EXPECT_EQ(FormatDockerTimestamp(*zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatDockerTimestamp({1798435099, 500000000}), "2026-12-28T05:18:19.5Z");
  for (auto bad : {"2026-12-28", "2026-12-28T05:18:19", "2026-13-28T05:18:19Z", "2026-12-28T05:18:19Zjunk"}) {
    EXPECT_FALSE(ParseDockerTimestamp(bad).ok()) << bad;
  }
}

TEST(ParseDockerName, OlderNamesTable) {
  auto ok = ParseDockerName("/cvz_app.1f_web_default_U_0");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->name.ContainerName, "app");
  EXPECT_EQ(ok->name.PodFullName, "web_default");
  EXPECT_EQ(ok->name.PodUID, "U");
  EXPECT_EQ(ok->hash, 0x1fu);
  EXPECT_EQ(ParseDockerName("cvz_app.zz_web_default_U_0")->hash, 0u);
  EXPECT_EQ(ParseDockerName("cvz_app.123456789_web_default_U_0")->hash, ~0ULL);
  EXPECT_EQ(ParseDockerName("cvz_app_web_default_U_0")->hash, 0u);
  EXPECT_EQ(ParseDockerName("cvz_app_web_default_U").status().message(),
            "Docker container name \"cvz_app_web_default_U\" has less parts than expected [cvz app web default U]");
  for (auto bad : {"CVZ_app_web_default_U_0", "_app_web_default_U_0"}) {
    EXPECT_EQ(ParseDockerName(bad).status().message(),
              std::string("failed to parse Docker container name \"") + bad + "\" into parts");
  }
}

// The listing's filters together, over running and exited containers: the
// kept ones in the engine's order (running first), whatever the filters'.
TEST(FakeEngine, ListFiltersKeepTheEnginesOrder) {
  FakeDockerClient e;
  auto c = [](std::string id, bool running, std::string type, std::string pod) {
    FakeContainer f{.ID = id, .Name = "/" + id, .Running = running};
    f.Config = EngineConfig{};
    f.Config->Labels = {{"type", type}, {"pod", pod}};
    return f;
  };
  e.SetFakeContainers({c("a", true, "sb", "1"), c("b", true, "app", "1"), c("c", false, "app", "2"),
                       c("d", false, "sb", "2")});
  struct Case {
    bool all;
    std::map<std::string, std::vector<std::string>> filters;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {false, {}, {"a", "b"}},
      {true, {}, {"a", "b", "c", "d"}},
      {true, {{"label", {"type=app"}}}, {"b", "c"}},
      {true, {{"label", {"type=app", "pod=2"}}}, {"c"}},
      {true, {{"label", {"absent="}}}, {"a", "b", "c", "d"}},  // an absent label reads empty
      {true, {{"id", {"d", "a"}}}, {"a", "d"}},
      {false, {{"id", {"c"}}}, {}},
      {true, {{"id", {"b", "d"}}, {"label", {"type=sb"}}}, {"d"}},
  };
  for (const auto& tc : cases) {
    EngineContainerListOptions o;
    o.All = tc.all;
    for (const auto& [k, v] : tc.filters) o.Filters[k] = v;
    auto listed = e.ListContainers(CallContext{}, o);
    ASSERT_TRUE(listed.ok());
    std::vector<std::string> ids;
    for (const auto& s : *listed) ids.push_back(s.Id);
    EXPECT_EQ(ids, tc.ids) << "all " << tc.all << ", " << tc.filters.size() << " filters";
  }
  EngineContainerListOptions bad;
  bad.Filters["label"] = {"type=app", "k"};
  EXPECT_EQ(e.ListContainers(CallContext{}, bad).status().message(), "invalid label filter \"k\"");
}

TEST(FakeEngine, LifecycleListsCopiesAndInjectedErrors) {
  FakeDockerClient e;
  CallContext ctx;
  auto v = e.Version(ctx);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->ApiVersion, "1.22");
  EngineContainerCreateConfig c;
  c.Name = "x";
  c.Config = EngineConfig{};
  c.Config->Labels = {{"k", "v"}};
  auto id = e.CreateContainer(ctx, c);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->Id, GetFakeContainerID("/x"));
  // The 64-bit FNV-1a hash of the stored name, in hexadecimal without
  // leading zeros.
  EXPECT_EQ(GetFakeContainerID(""), "cbf29ce484222325");
  EXPECT_EQ(GetFakeContainerID("/a"), "7d66707b49cd92d");
  EXPECT_EQ(GetFakeContainerID("/cvz_POD_web_default_U_0"), "c2cde6bd268dc2c3");
  auto again = e.CreateContainer(ctx, c);
  EXPECT_EQ(again->Id, id->Id);
  auto listed = e.ListContainers(ctx, {});
  ASSERT_EQ(listed->size(), 2u);  // never started containers are listed too
  auto inspect = e.InspectContainer(ctx, id->Id);
  ASSERT_TRUE(inspect.ok());
  EXPECT_EQ(inspect->State.StartedAt, "0001-01-01T00:00:00Z");
  inspect->Config->Labels["k"] = "changed";  // a copy
  EXPECT_EQ(e.InspectContainer(ctx, id->Id)->Config->Labels["k"], "v");
  EXPECT_EQ(e.RemoveContainer(ctx, id->Id, {}).message(), "container not stopped");
  ASSERT_TRUE(e.StartContainer(ctx, id->Id).ok());
  ASSERT_TRUE(e.StopContainer(ctx, id->Id, 10).ok());
  EngineContainerListOptions all;
  all.All = true;
  all.Filters["label"] = {"k=v"};
  EXPECT_EQ(e.ListContainers(ctx, all)->size(), 2u);
  all.Filters["label"] = {"k"};
  EXPECT_EQ(e.ListContainers(ctx, all).status().message(), "invalid label filter \"k\"");
  EXPECT_TRUE(e.RemoveContainer(ctx, id->Id, {}).ok());
  EXPECT_EQ(e.InspectContainer(ctx, id->Id).status().message(), "container \"" + id->Id + "\" not found");
  // Stopped before it ever ran (a kill racing its start), then started:
  // listed as up, as it runs.
  c.Name = "raced";
  auto raced = e.CreateContainer(ctx, c);
  ASSERT_TRUE(raced.ok());
  ASSERT_TRUE(e.StopContainer(ctx, raced->Id, 10).ok());
  ASSERT_TRUE(e.StartContainer(ctx, raced->Id).ok());
  EXPECT_TRUE(e.InspectContainer(ctx, raced->Id)->State.Running);
  auto up = e.ListContainers(ctx, {});
  ASSERT_TRUE(up.ok());
  auto listed_raced = std::find_if(up->begin(), up->end(), [&](const auto& s) { return s.Id == raced->Id; });
  ASSERT_NE(listed_raced, up->end());
  EXPECT_EQ(listed_raced->Status, "Up");
  c.Name = "x";
  e.InjectError("create", base::Unavailable("boom"));
  EXPECT_FALSE(e.CreateContainer(ctx, c).ok());
  EXPECT_TRUE(e.CreateContainer(ctx, c).ok());
  ASSERT_TRUE(e.PullImage(ctx, "busybox:1", EngineAuthConfig{.Username = "u", .Password = "secret"}, {}).ok());
  EXPECT_TRUE(e.AssertImagesPulledMsgs({"busybox:1 using {\"username\":\"u\"}"}).ok());
}

// Pulls add an entry each, removal takes one away, and a private image
// needs its user name and password (nothing else is compared).
TEST(FakeEngine, PullsPrivateImagesAndRemoval) {
  FakeDockerClient e;
  CallContext ctx;
  ASSERT_TRUE(e.PullImage(ctx, "app:1", {}, {}).ok());
  ASSERT_TRUE(e.PullImage(ctx, "app:1", {}, {}).ok());
  EXPECT_EQ(e.ListImages(ctx, {})->size(), 2u);
  EXPECT_TRUE(e.AssertImagesPulled({"app:1", "app:1"}).ok());
  EXPECT_TRUE(e.AssertImagesPulledMsgs({"app:1 using {}", "app:1 using {}"}).ok());
  EXPECT_TRUE(IsImageNotFoundError(e.InspectImageByRef(ctx, "app").status()));  // the exact text only
  for (const char* ref : {"app:1", "never-pulled"}) {
    auto gone = e.RemoveImage(ctx, ref, {});
    ASSERT_TRUE(gone.ok()) << ref;
    ASSERT_EQ(gone->size(), 1u);
    EXPECT_EQ((*gone)[0].Deleted, ref);
  }
  EXPECT_EQ(e.ListImages(ctx, {})->size(), 1u);
  // The details name every call with its arguments, the wanted list first.
  e.ClearCalls();
  (void)e.RemoveImage(ctx, "x", {.PruneChildren = true});
  EXPECT_EQ(e.AssertCallDetails({{"remove_image", {"x"}}}).message(),
            "expected []libdocker.CalledDetail{libdocker.CalledDetail{name:\"remove_image\", "
            "arguments:[]string{\"x\"}}}, got []libdocker.CalledDetail{libdocker.CalledDetail{name:\"remove_image\", arguments:[]string{\"x\", "
            "\"{Force:false PruneChildren:true}\"}}}");

  e.MakeImagesPrivate({{.Id = "private:1"}}, {.Username = "u", .Password = "p", .Email = "a@b"});
  EXPECT_TRUE(IsImageNotFoundError(e.PullImage(ctx, "private:1", {.Username = "u", .Password = "x"}, {})));
  EXPECT_FALSE(e.InspectImageByRef(ctx, "private:1").ok());
  EXPECT_TRUE(e.PullImage(ctx, "private:1", {.Username = "u", .Password = "p"}, {}).ok());
  EXPECT_TRUE(e.InspectImageByRef(ctx, "private:1").ok());
}

TEST(FakeEngine, TracesAreBounded) {
  FakeDockerClient e;
  for (size_t i = 0; i < FakeDockerClient::kMaxTrace + 5; ++i) (void)e.ListImages({}, {});
  EXPECT_EQ(e.CallCount(), FakeDockerClient::kMaxTrace);
}

TEST(Instrumented, CountsOperationsErrorsAndTimeouts) {
  auto fake = std::make_shared<FakeDockerClient>();
  auto c = NewInstrumentedInterface(fake);
  auto& m = DockerMetrics::Get();
  double ops = m.operations->WithLabelValues({"version"})->Value();
  double to = m.timeouts->WithLabelValues({"stop_container"})->Value();
  double errs = m.errors->WithLabelValues({"stop_container"})->Value();
  ASSERT_TRUE(c->Version({}).ok());
  EXPECT_EQ(m.operations->WithLabelValues({"version"})->Value(), ops + 1);
  fake->InjectError("stop", OperationTimeout());
  EXPECT_FALSE(c->StopContainer({}, "x", 1).ok());
  fake->InjectError("stop", base::UnknownError("operation timeout: not really"));
  EXPECT_FALSE(c->StopContainer({}, "x", 1).ok());
  EXPECT_EQ(m.timeouts->WithLabelValues({"stop_container"})->Value(), to + 1);
  EXPECT_EQ(m.errors->WithLabelValues({"stop_container"})->Value(), errs + 2);
}

// A listening unix socket at `path`.
int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

// A stand-in engine on a unix socket, answering what a test sets.
class StubEngine {
 public:
  using Handler = std::function<void(base::http::ServerRequest&, base::http::ResponseWriter&)>;
  explicit StubEngine(Handler h) : path_(dir_.File("engine.sock")) {
    fd_ = ListenUnix(path_);
    server_ = std::move(base::http::Server::New(std::move(h)).value());
    thread_ = std::thread([this] { (void)server_->Serve(fd_); });
  }
  ~StubEngine() {
    (void)server_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  base::testing::TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

base::http::Response Json(int status, std::string body) {
  base::http::Response r(static_cast<boost::beast::http::status>(status), 11);
  r.set(boost::beast::http::field::content_type, "application/json");
  r.body() = std::move(body);
  return r;
}

TEST(DockerClient, PinsTheApiVersionAndSetsTheShmDefault) {
  std::vector<std::string> paths;
  std::string create_body;
  base::Mutex mu;
  StubEngine engine([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      paths.push_back(r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query));
    }
    if (r.path.ends_with("/version")) {
      (void)w.Send(Json(200, R"({"Version":"20.10.24","ApiVersion":"1.41"})"));
    } else if (r.path == "/v1.41/containers/create") {
      {
        base::MutexLock l(mu);
        create_body = r.msg.body();
      }
      (void)w.Send(Json(201, R"({"Id":"abc","Warnings":[]})"));
    } else if (r.path == "/v1.41/containers/gone/json") {
      (void)w.Send(Json(404, R"({"message":"No such container: gone"})"));
    } else if (r.path == "/v1.41/containers/0ld/json") {
      (void)w.Send(Json(404, R"({"message":"page not found"})"));
    } else {
      (void)w.Send(Json(500, R"({"message":"unexpected"})"));
    }
  });
  auto c = NewDockerClient({.socket_path = engine.path()});
  EngineContainerCreateConfig cc;
  cc.Name = "cvz_POD_a_b_c_0";
  cc.Config = EngineConfig{};
  cc.Config->Image = "busybox";
  cc.HostConfig = EngineHostConfig{};
  auto created = c->CreateContainer({}, cc);
  ASSERT_TRUE(created.ok()) << created.status().ToString();
  EXPECT_EQ(created->Id, "abc");
  EXPECT_EQ(cc.HostConfig->ShmSize, 67108864);
  auto gone = c->InspectContainer({}, "gone");
  EXPECT_TRUE(IsContainerNotFoundError(gone.status()));
  EXPECT_EQ(gone.status().message(), "Error: No such container: gone");
  // A 404 in other words is an absent container all the same.
  auto old = c->InspectContainer({}, "0ld");
  EXPECT_TRUE(IsContainerNotFoundError(old.status()));
  EXPECT_EQ(old.status().message(), "Error: No such container: 0ld");
  base::MutexLock l(mu);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "/version");
  EXPECT_EQ(paths[1], "/v1.41/containers/create?name=cvz_POD_a_b_c_0");
  EXPECT_NE(create_body.find("\"ShmSize\":67108864"), std::string::npos) << create_body;
  EXPECT_NE(create_body.find("\"Image\":\"busybox\""), std::string::npos) << create_body;
}

// The engine's error answers are JSON: its words come back decoded,
// whatever escapes it wrote them with.
TEST(DockerClient, TheEnginesErrorWordsAreDecoded) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"message":"conflict: \"web\" \u003cunset\u003e \u0026 in use\tnow"})",
       "Error response from daemon: conflict: \"web\" <unset> & in use\tnow"},
      {"{\"message\":\"driver failed\\r\\n\"}\n", "Error response from daemon: driver failed"},
      {"not json at all\n", "Error response from daemon: not json at all"},
  };
  for (const auto& c : cases) {
    StubEngine engine([&](base::http::ServerRequest&, base::http::ResponseWriter& w) {
      (void)w.Send(Json(500, c.body));
    });
    auto client = NewDockerClient({.socket_path = engine.path()});
    auto info = client->Info({});
    ASSERT_FALSE(info.ok()) << c.body;
    EXPECT_EQ(info.status().message(), c.want) << c.body;
  }
}

// A container's absence is the engine's words naming an engine ID, of the
// kind the client gives them: nothing, or a name in other letters, after
// the words is no such answer.
TEST(ContainerNotFound, TheEnginesWordsNamingAnId) {
  struct Case {
    base::Status err;
    bool want;
  } cases[] = {
      {base::Status(kErrContainerNotFound, "Error: No such container: abc123"), true},
      {base::Status(kErrContainerNotFound, "Error response from daemon: No such container: 0ld"), true},
      {base::Status(kErrContainerNotFound, "Error: No such container: "), false},
      {base::Status(kErrContainerNotFound, "Error: No such container: Web"), false},
      {base::UnknownError("Error response from daemon: No such container: abc123"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsContainerNotFoundError(c.err), c.want) << c.err.message();
}

// Credentials travel as the engine reads them back: their JSON, empty
// members left out and HTML characters escaped, in URL-safe Base64.
TEST(DockerClient, RegistryCredentialsAsTheHeaderCarriesThem) {
  const std::pair<EngineAuthConfig, std::string> cases[] = {
      {{}, "e30K"},
      {{.Username = "u", .Password = "p<&>"}, "eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6InBcdTAwM2NcdTAwMjZcdTAwM2UifQo="},
      {{.Username = "u", .Password = "??>"}, "eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6Ij8_XHUwMDNlIn0K"},
  };
  for (const auto& [auth, want] : cases) {
    auto got = Base64EncodeAuth(auth);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_EQ(*got, want);
  }
}

// The periodic pull line: the message's id and status, then the sizes and,
// once the layer's start is known, the time left at the rate so far.
TEST(PullProgress, TextByWhatTheMessageCarries) {
  const base::clock::Time now{std::chrono::seconds(1'700'000'100)};
  auto msg = [](std::string id, std::optional<PullProgressDetail> d) {
    PullMessage m;
    m.id = std::move(id);
    m.status = "Downloading";
    m.progressDetail = d;
    return m;
  };
  const struct {
    std::optional<PullMessage> m;
    std::string want;
  } cases[] = {
      {std::nullopt, "No progress"},
      {msg("", std::nullopt), "Downloading"},
      {msg("a1", std::nullopt), "a1: Downloading"},
      {msg("a1", PullProgressDetail{}), "a1: Downloading "},
      {msg("a1", PullProgressDetail{.current = 1500}), "a1: Downloading 1.5 kB"},
      {msg("a1", PullProgressDetail{.current = 1500, .total = 6000}), "a1: Downloading 1.5 kB/6 kB"},
      // 100 s for a quarter: 300 s to go.
      {msg("a1", PullProgressDetail{.current = 1500, .total = 6000, .start = 1'700'000'000}),
       "a1: Downloading 1.5 kB/6 kB 5m0s"},
      {msg("a1", PullProgressDetail{.current = 6000, .total = 6000, .start = 1'700'000'000}),
       "a1: Downloading 6 kB/6 kB 0s"},
      // Past the total, a start to come, or one no clock holds: no time left.
      {msg("a1", PullProgressDetail{.current = 7000, .total = 6000, .start = 1'700'000'000}),
       "a1: Downloading 7 kB/6 kB"},
      {msg("a1", PullProgressDetail{.current = 1500, .total = 6000, .start = 1'700'000'200}),
       "a1: Downloading 1.5 kB/6 kB"},
      {msg("a1", PullProgressDetail{.current = 1500, .total = 6000, .start = std::numeric_limits<int64_t>::max()}),
       "a1: Downloading 1.5 kB/6 kB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatPullProgress(c.m ? &*c.m : nullptr, now), c.want);
  }
}

// The engine's own words for an absent image, found anywhere in the text.
TEST(ImageNotFound, TheEnginesOwnWords) {
  EXPECT_FALSE(IsEngineImageNotFoundError(base::OkStatus()));
  EXPECT_TRUE(IsEngineImageNotFoundError(base::UnknownError("Error response from daemon: No such image: busybox:1")));
  EXPECT_FALSE(IsEngineImageNotFoundError(base::UnknownError("Error response from daemon: conflict")));
  // The asked ID is quoted with its own quotes escaped, and the kind, not
  // the text, is what callers test.
  auto quoted = ImageNotFoundError("app\"1");
  EXPECT_EQ(quoted.message(), "no such image: \"app\\\"1\"");
  EXPECT_TRUE(IsImageNotFoundError(quoted));
  EXPECT_FALSE(IsImageNotFoundError(base::NotFound(quoted.message())));
}

// "fake://" is the in-memory engine at its start: the version the shim's
// minimum accepts, nothing held.
TEST(ConnectToDocker, TheFakeEndpointIsTheInMemoryEngine) {
  auto engine = ConnectToDocker("fake://", {}, {});
  ASSERT_TRUE(engine.ok()) << engine.status().ToString();
  ASSERT_NE(dynamic_cast<FakeDockerClient*>(engine->get()), nullptr);
  auto v = (*engine)->Version({});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Version, "1.11.2");
  EXPECT_EQ(v->ApiVersion, "1.22");
  auto all = (*engine)->ListContainers({}, {.All = true});
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

// A flag goes to the engine as "1" when set and not at all otherwise; the
// log tail always goes, and so does an image inspection's size.
TEST(DockerClient, SendsOnlyTheFlagsThatAreSet) {
  std::vector<std::string> targets;
  base::Mutex mu;
  StubEngine engine([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      targets.push_back(r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query));
    }
    if (r.path.ends_with("/version")) {
      (void)w.Send(Json(200, R"({"Version":"20.10.24","ApiVersion":"1.41"})"));
    } else if (r.path.starts_with("/v1.41/images/")) {
      (void)w.Send(Json(200, R"({"Id":"sha256:)" + std::string(64, 'a') + R"(","RepoTags":["busybox:1"]})"));
    } else {
      (void)w.Send(Json(r.path.ends_with("/logs") ? 200 : 204, ""));
    }
  });
  const std::string image_id = "sha256:" + std::string(64, 'a');
  auto c = NewDockerClient({.socket_path = engine.path()});
  struct Case {
    const char* name;
    std::function<base::Status()> call;
    std::string target;
  };
  const Case cases[] = {
      {"remove, nothing set", [&] { return c->RemoveContainer({}, "c1", {}); }, "/v1.41/containers/c1"},
      {"remove, force and volumes",
       [&] { return c->RemoveContainer({}, "c1", {.RemoveVolumes = true, .Force = true}); },
       "/v1.41/containers/c1?force=1&v=1"},
      {"logs, nothing set", [&] { return c->Logs({}, "c1", {}, {}); }, "/v1.41/containers/c1/logs?tail="},
      {"logs, both streams followed",
       [&] { return c->Logs({}, "c1", {.ShowStdout = true, .ShowStderr = true, .Follow = true, .Tail = "10"}, {}); },
       "/v1.41/containers/c1/logs?follow=1&stderr=1&stdout=1&tail=10"},
      // An image is inspected with its size asked for, by either name.
      {"image by id", [&] { return c->InspectImageByID({}, image_id).status(); },
       "/v1.41/images/" + image_id + "/json?size=1"},
      {"image by reference", [&] { return c->InspectImageByRef({}, "busybox:1").status(); },
       "/v1.41/images/busybox:1/json?size=1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      base::MutexLock l(mu);
      targets.clear();
    }
    base::Status st = k.call();
    EXPECT_TRUE(st.ok()) << st.message();
    base::MutexLock l(mu);
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), k.target);
  }
}

// An empty endpoint is the engine's own command line's: its address from
// DOCKER_HOST, and the API version asked for from DOCKER_API_VERSION until
// the engine's own is pinned.
TEST(DockerClient, AnEmptyEndpointTakesTheAddressAndAPIVersionFromTheEnvironment) {
  std::vector<std::string> paths;
  base::Mutex mu;
  StubEngine engine([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      base::MutexLock l(mu);
      paths.push_back(r.path);
    }
    if (r.path.ends_with("/version")) {
      (void)w.Send(Json(200, R"({"Version":"20.10.24","ApiVersion":"1.41"})"));
    } else {
      (void)w.Send(Json(200, R"({"ID":"x"})"));
    }
  });
  base::testing::ScopedEnv host("DOCKER_HOST", ("unix://" + engine.path()).c_str());
  struct Case {
    const char* api_version;  // DOCKER_API_VERSION; null: unset
    const char* first;        // the version request's path
  };
  for (const auto& c : std::vector<Case>{{"1.40", "/v1.40/version"}, {nullptr, "/version"}, {"", "/version"}}) {
    SCOPED_TRACE(c.api_version ? c.api_version : "(unset)");
    base::testing::ScopedEnv version("DOCKER_API_VERSION", c.api_version);
    {
      base::MutexLock l(mu);
      paths.clear();
    }
    auto client = ConnectToDocker("", std::chrono::minutes(2), std::chrono::minutes(1));
    ASSERT_TRUE(client.ok()) << client.status().ToString();
    (void)(*client)->Info({});
    base::MutexLock l(mu);
    EXPECT_EQ(paths, (std::vector<std::string>{c.first, "/v1.41/info"}));
  }
}

TEST(DockerClient, AnUnreachableEngineIsAnErrorNotAnExit) {
  base::testing::TempDir dir;
  auto c = NewDockerClient({.socket_path = dir.File("none.sock")});
  auto v = c->Version({});
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().message(), "Cannot connect to the Docker daemon. Is the docker daemon running on this host?");
  // A down engine still gives a client; its time-out is logged as a duration.
  base::testing::LogCapture log;
  EXPECT_TRUE(ConnectToDocker("unix://" + dir.File("none.sock"), std::chrono::minutes(2), std::chrono::minutes(1)).ok());
  EXPECT_TRUE(log.Has("Start docker client with request timeout=2m0s")) << ::testing::PrintToString(log.Lines());
  // An endpoint no client can be made for says what failed, then why.
  EXPECT_EQ(ConnectToDocker("tcp://127.0.0.1:1", {}, {}).status().message(),
            "Couldn't connect to docker: unsupported docker host \"tcp://127.0.0.1:1\": only a local engine on a unix "
            "socket is served");
  EXPECT_EQ(ConnectToDocker("nothing", {}, {}).status().message(),
            "Couldn't connect to docker: unable to parse docker host `nothing`");
}

TEST(DockerClient, PullFailuresAndTheCallersDeadline) {
  std::atomic<int> removed{0};
  std::atomic<bool> present{false};
  std::stop_source caller;  // the caller of the pull that gives up
  std::string answer;
  base::Mutex mu;
  StubEngine engine([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    if (r.path.ends_with("/version")) {
      (void)w.Send(Json(200, R"({"ApiVersion":"1.41"})"));
    } else if (r.path.ends_with("/images/create")) {
      std::string a;
      {
        base::MutexLock l(mu);
        a = answer;
      }
      if (a == "slow") {
        present = true;  // the engine finishes the pull whatever the client does
        caller.request_stop();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!r.gone.stop_requested() && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      (void)w.StartStream(200, {});
      (void)w.WriteChunk(a == "slow" ? R"({"status":"done"})" : a);
    } else if (r.path.find("/images/") != std::string::npos && r.msg.method() == boost::beast::http::verb::delete_) {
      ++removed;
      present = false;
      (void)w.Send(Json(200, "[]"));
    } else if (r.path.ends_with("/images/busybox:1.35/json") && present) {
      (void)w.Send(Json(200, R"({"Id":"sha256:1","RepoTags":["busybox:1.35"]})"));
    } else {
      (void)w.Send(Json(404, R"({"message":"No such image: x"})"));
    }
  });
  auto c = NewDockerClient({.socket_path = engine.path()});
  struct Case {
    std::string stream;
    std::string want;  // "" for success
  } cases[] = {
      {"{\"status\":\"Pulling\"}\n{\"status\":\"Done\"}\n", ""},
      {"{\"errorDetail\":{\"message\":\"denied\"},\"error\":\"denied\"}{\"status\":\"later\"}", "denied"},
      {"{\"error\":\"manifest unknown\"}", "manifest unknown"},  // "error" alone still fails the pull
  };
  for (const auto& k : cases) {
    {
      base::MutexLock l(mu);
      answer = k.stream;
    }
    auto st = c->PullImage({}, "busybox:1.35", {}, {});
    EXPECT_EQ(st.ok() ? "" : st.message(), k.want) << k.stream;
  }
  {
    base::MutexLock l(mu);
    answer = "slow";
  }
  CallContext ctx;
  ctx.cancel = caller.get_token();
  auto late = c->PullImage(ctx, "busybox:1.35", {}, {});
  EXPECT_EQ(late.code(), base::Code::kCancelled) << late.ToString();
  // The pull went on after the caller gave up: what it added is removed.
  EXPECT_EQ(removed.load(), 1);
  EXPECT_FALSE(present.load());
  // A caller whose deadline has passed gets the time-out, not the engine's answer.
  CallContext past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_TRUE(base::Is(c->Version(past).status(), kErrOperationTimeout));
}

// A pull the engine sends nothing for is cancelled at the first report past
// its deadline, and the log names the deadline and the last progress.
TEST(DockerClient, APullWithoutProgressIsCancelledPastItsDeadline) {
  StubEngine engine([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    if (r.path.ends_with("/version")) {
      (void)w.Send(Json(200, R"({"ApiVersion":"1.41"})"));
    } else if (r.path.ends_with("/images/create")) {
      (void)w.StartStream(200, {});
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!r.gone.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else {
      (void)w.Send(Json(404, R"({"message":"No such image: x"})"));
    }
  });
  base::clock::FakeClock clk;
  auto c = NewDockerClient({.socket_path = engine.path(), .clock = &clk});
  base::testing::LogCapture log;
  std::atomic<bool> done{false};
  base::Status st;
  std::thread pull([&] {
    st = c->PullImage({}, "busybox:1.35", {}, {});
    done = true;
  });
  // Ten seconds a report: the seventh, 70 s in, is the first past 1 min.
  for (int steps = 0; !done && steps < 100;) {
    if (clk.Waiters() > 0) {
      clk.Step(std::chrono::seconds(10));
      ++steps;
    } else {
      std::this_thread::yield();
    }
  }
  pull.join();
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(log.Has("Cancel pulling image \"busybox:1.35\" because of no progress for 1m0s, latest progress: "
                      "\"No progress\""))
      << ::testing::PrintToString(log.Lines());
}

// A short request's deadline is the client's time-out (119 s when none is
// given), a stop's the longer of its grace period and that time-out; once it
// passes, the answer is the time-out whatever the engine still does.
TEST(DockerClient, ShortRequestDeadlinesTable) {
  using std::chrono::seconds;
  // Each case's request is held by the engine until the test lets it go.
  struct Gate {
    base::Notification arrived, release;
  };
  base::Mutex mu;
  std::shared_ptr<Gate> gate;
  StubEngine engine([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    if (r.path.ends_with("/version")) {
      (void)w.Send(Json(200, R"({"ApiVersion":"1.41"})"));
      return;
    }
    std::shared_ptr<Gate> g;
    {
      base::MutexLock l(mu);
      g = gate;
    }
    g->arrived.Notify();
    while (!g->release.WaitFor(std::chrono::milliseconds(5)) && !r.gone.stop_requested()) {
    }
    base::http::Response done(boost::beast::http::status::no_content, 11);
    (void)w.Send(std::move(done));
  });
  struct Case {
    std::chrono::milliseconds timeout;  // the client's request time-out
    int64_t grace;                      // -1: a start, else a stop with this grace period
    seconds step;                       // how far the clock moves while the engine holds the request
    bool timed_out;
  } cases[] = {
      {std::chrono::milliseconds(0), -1, seconds(118), false},
      {std::chrono::milliseconds(0), -1, seconds(119), true},
      {seconds(120), 300, seconds(299), false},
      {seconds(120), 300, seconds(300), true},
      {seconds(120), 10, seconds(119), false},
      {seconds(120), 10, seconds(120), true},
      // A grace no duration holds waits as long as any: no overflow.
      {seconds(120), INT64_MAX, seconds(300), false},
  };
  for (const auto& k : cases) {
    const std::string name = fmt::format("timeout {} ms, grace {}, step {} s", k.timeout.count(), k.grace,
                                         k.step.count());
    base::clock::FakeClock clk;
    auto c = NewDockerClient({.socket_path = engine.path(), .request_timeout = k.timeout, .clock = &clk});
    auto g = std::make_shared<Gate>();
    {
      base::MutexLock l(mu);
      gate = g;
    }
    base::Status st;
    std::thread call([&] { st = k.grace < 0 ? c->StartContainer({}, "abc") : c->StopContainer({}, "abc", k.grace); });
    g->arrived.Wait();
    ASSERT_TRUE(base::clock::testing::WaitersWithin(clk, 1, seconds(30))) << name;
    clk.Step(k.step);
    g->release.Notify();
    call.join();
    EXPECT_EQ(base::Is(st, kErrOperationTimeout), k.timed_out) << name << ": " << st.ToString();
    if (!k.timed_out) EXPECT_TRUE(st.ok()) << name << ": " << st.ToString();
  }
}

// An engine that writes its answers byte for byte: the version, and to
// every other request the given status line (a refusal unless told), header
// lines and body, then it closes.
class RawEngine {
 public:
  RawEngine(std::string head, std::string body, std::string status = "HTTP/1.1 500 Internal Server Error")
      : path_(dir_.File("engine.sock")), head_(std::move(head)), body_(std::move(body)), status_(std::move(status)) {
    fd_ = ListenUnix(path_);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) Answer(c);
    });
  }
  ~RawEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }

 private:
  void Answer(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string version = R"({"ApiVersion":"1.41"})";
    std::string out = req.find("/version ") != std::string::npos
                          ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(version.size()) + "\r\n\r\n" + version
                          : status_ + "\r\n" + head_ + "\r\n" + body_;
    for (size_t at = 0; at < out.size();) {
      ssize_t n = ::write(c, out.data() + at, out.size() - at);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  base::testing::TempDir dir_;
  std::string path_;
  std::string head_;
  std::string body_;
  std::string status_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(DockerClient, ARefusedAttachOrExecWhoseLengthIsNoNumberIsAnError) {
  const std::string body = R"({"message":"engine trouble"})";
  for (const std::string length : {"many", "99999999999999999999999", "-1", ""}) {
    RawEngine engine("Content-Type: application/json\r\nContent-Length: " + length + "\r\n", body);
    auto c = NewDockerClient({.socket_path = engine.path()});
    base::Status attach = c->AttachToContainer({}, "abc", EngineAttachOptions{}, StreamOptions{});
    EXPECT_EQ(attach.message(), "Error response from daemon: engine trouble") << length;
    base::Status exec = c->StartExec({}, "abc", EngineExecStartOptions{}, StreamOptions{});
    EXPECT_EQ(exec.message(), "Error response from daemon: engine trouble") << length;
  }
}

// An interactive exec tells its caller once, when the engine took the
// attach and before any output is copied (the terminal is sized then); a
// refused one never does.
TEST(DockerClient, AnInteractiveExecSignalsItsStartOnceBeforeItsOutput) {
  RawEngine engine("Connection: Upgrade\r\nUpgrade: tcp\r\n", Frame(1, "out") + Frame(2, "err"),
                   "HTTP/1.1 101 UPGRADED");
  auto c = NewDockerClient({.socket_path = engine.path()});
  StringSink out, err;
  int started = 0;
  std::string seen_at_start = "unset";
  StreamOptions so;
  so.OutputStream = &out;
  so.ErrorStream = &err;
  so.ExecStarted = [&] {
    ++started;
    seen_at_start = out.data + err.data;
  };
  ASSERT_TRUE(c->StartExec({}, "abc", EngineExecStartOptions{}, so).ok());
  EXPECT_EQ(started, 1);
  EXPECT_EQ(seen_at_start, "");
  EXPECT_EQ(out.data, "out");
  EXPECT_EQ(err.data, "err");

  RawEngine refused("Content-Type: application/json\r\nContent-Length: 2\r\n", "{}");
  auto r = NewDockerClient({.socket_path = refused.path()});
  EXPECT_FALSE(r->StartExec({}, "abc", EngineExecStartOptions{}, so).ok());
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
