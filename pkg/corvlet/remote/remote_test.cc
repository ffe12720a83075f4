// The clients against a scripted gRPC server on a unix socket in a
// temporary directory: answer checks, error texts, absent statuses and the
// exec exit code.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <limits>
#include <map>
#include <stop_token>
#include <thread>

#include "base/stop.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.grpc.pb.h"
#include "pkg/corvlet/remote/remote.h"

namespace unicorv::pkg::corvlet::remote {
namespace {

namespace rt = ::runtime;
using namespace std::chrono_literals;

// Each handler answers from the request and from public members that a test sets before a call or
// reads after it. Handlers run on the server's threads and the members have no lock, so tests
// touch them only between blocking calls, when no handler is running.
class ScriptedRuntime final : public rt::RuntimeService::Service {
 public:
  grpc::Status Version(grpc::ServerContext*, const rt::VersionRequest* req, rt::VersionResponse* resp) override {
    // Echoes the requested version, so this field is filled as long as the client sends a version.
    resp->set_version(req->version());
    resp->set_runtime_name("scripted");
    resp->set_runtime_version("1.0.0");
    // When skipped, the field stays an empty string, which proto3 does not tell apart from unset.
    // That is the one gap the client has to notice.
    if (full_version) resp->set_runtime_api_version("0.1.0");
    return grpc::Status::OK;
  }
  grpc::Status RunPodSandbox(grpc::ServerContext*, const rt::RunPodSandboxRequest*,
                             rt::RunPodSandboxResponse*) override {
    return grpc::Status::OK;  // no id
  }
  grpc::Status PodSandboxStatus(grpc::ServerContext*, const rt::PodSandboxStatusRequest* req,
                                rt::PodSandboxStatusResponse* resp) override {
    // This status has an id and a name but no namespace or uid, so the client refuses it for its
    // metadata. An ID that is neither "known" nor in the map leaves the status message unset, and
    // the client turns that into ok with a null pointer.
    if (req->pod_sandbox_id() == "known") {
      resp->mutable_status()->set_id("known");
      resp->mutable_status()->mutable_metadata()->set_name("p");
    }
    if (auto it = sandboxes.find(req->pod_sandbox_id()); it != sandboxes.end()) *resp->mutable_status() = it->second;
    return grpc::Status::OK;
  }
  grpc::Status ContainerStatus(grpc::ServerContext*, const rt::ContainerStatusRequest* req,
                               rt::ContainerStatusResponse* resp) override {
    // An ID not in the map leaves the status message unset, which is not the same as a status that
    // is present with empty fields: the first is answered as null, the second is refused.
    if (auto it = containers.find(req->container_id()); it != containers.end()) *resp->mutable_status() = it->second;
    return grpc::Status::OK;
  }
  grpc::Status StopContainer(grpc::ServerContext* ctx, const rt::StopContainerRequest* req,
                             rt::StopContainerResponse*) override {
    stop_deadline = ctx->deadline();
    // The arrival time is taken here, not in the test, so a deadline can be bounded from the
    // moment the call came in.
    stop_seen = std::chrono::system_clock::now();
    // The call fails every time. The error text test needs the failure; the deadline tests ignore
    // the result and read only the two times recorded above.
    return grpc::Status(grpc::StatusCode::UNKNOWN, "no such container " + req->container_id());
  }
  grpc::Status ExecSync(grpc::ServerContext*, const rt::ExecSyncRequest* req, rt::ExecSyncResponse* resp) override {
    last_exec_timeout = req->timeout();
    resp->set_stdout("out");
    resp->set_stderr("boom");
    // Only the first word decides the exit code, so {"false", "-x"} gives 1 and {"true"} gives 0.
    // Reading cmd(0) requires a command of at least one word.
    resp->set_exit_code(req->cmd(0) == "false" ? 1 : 0);
    return grpc::Status::OK;
  }
  grpc::Status Status(grpc::ServerContext*, const rt::StatusRequest*, rt::StatusResponse* resp) override {
    // A count of 1 gives RuntimeReady alone and a count of 2 gives RuntimeReady and Other.
    // NetworkReady is never sent, so a pass with two shows that the client does not insist on that
    // type.
    for (int i = 0; i < conditions; ++i) resp->mutable_status()->add_conditions()->set_type(i ? "Other" : "RuntimeReady");
    return grpc::Status::OK;
  }
  bool full_version = true;
  int conditions = 1;
  // Statuses answered by ID.
  std::map<std::string, rt::PodSandboxStatus> sandboxes;
  std::map<std::string, rt::ContainerStatus> containers;
  // Starts at -1 because the exec test expects 2 and then 0; a call that never arrived could not
  // be mistaken for either.
  int64_t last_exec_timeout = -1;
  // The last StopContainer call's deadline (max: none) and when it arrived.
  std::chrono::system_clock::time_point stop_deadline, stop_seen;
};

// Image side of the same server. The image name in the request selects the behaviour: "present" is
// complete, "sizeless" lacks its size, "held" blocks a pull, and for another name ImageStatus
// leaves the image unset.
class ScriptedImages final : public rt::ImageService::Service {
 public:
  grpc::Status ImageStatus(grpc::ServerContext* ctx, const rt::ImageStatusRequest* req,
                           rt::ImageStatusResponse* resp) override {
    status_deadline = ctx->deadline();
    status_seen = std::chrono::system_clock::now();
    if (req->image().image() == "present") {
      resp->mutable_image()->set_id("sha256:1");
      resp->mutable_image()->set_size(10);
    } else if (req->image().image() == "sizeless") {
      // The size stays 0, proto3's default, so the client cannot tell it from a missing size and
      // refuses the image.
      resp->mutable_image()->set_id("sha256:2");
    }
    return grpc::Status::OK;
  }
  grpc::Status PullImage(grpc::ServerContext*, const rt::PullImageRequest* req, rt::PullImageResponse* resp) override {
    if (req->image().image() == "held") {  // a pull that goes on until released
      // The first notification tells the test that the call has reached the server; the second
      // lets the handler return. Whoever pulls "held" must release it, since the server's Shutdown
      // waits for running handlers.
      pull_entered.Notify();
      pull_release.Wait();
    }
    // Without credentials in the request, auth() yields the default message and the recorded user
    // is empty.
    user = req->auth().username();
    resp->set_image_ref("sha256:pulled");
    return grpc::Status::OK;
  }
  std::string user;
  std::chrono::system_clock::time_point status_deadline, status_seen;
  base::Notification pull_entered, pull_release;
};

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = "unix://" + dir_.path() + "/rt.sock";
    grpc::ServerBuilder b;
    b.AddListeningPort("unix:" + dir_.path() + "/rt.sock", grpc::InsecureServerCredentials());
    b.RegisterService(&runtime_);
    b.RegisterService(&images_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // The 30 s request time-out enters the bound in StopContainerAlwaysHasADeadline, so changing
    // it here means changing that test too.
    auto r = NewRemoteRuntimeService(endpoint_, 30s);
    ASSERT_TRUE(r.ok());
    rs_ = std::move(r).value();
    auto i = NewRemoteImageService(endpoint_, 30s);
    ASSERT_TRUE(i.ok());
    is_ = std::move(i).value();
  }
  void TearDown() override { server_->Shutdown(); }

  // Members are destroyed in reverse order: clients first, then the server, then the services it
  // holds by plain pointer, and the directory with the socket last. Keep server_ below the two
  // services.
  base::testing::TempDir dir_;
  std::string endpoint_;
  ScriptedRuntime runtime_;
  ScriptedImages images_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<apis::cri::RuntimeService> rs_;
  std::unique_ptr<apis::cri::ImageManagerService> is_;
};

TEST_F(RemoteTest, VersionNeedsEveryField) {
  auto v = rs_->Version("0.1.0");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(v->runtime_name(), "scripted");
  runtime_.full_version = false;
  auto bad = rs_->Version("0.1.0");
  ASSERT_FALSE(bad.ok());
  // Only the start is compared, because the rest of the message prints the answer in a form this
  // test does not fix.
  EXPECT_TRUE(bad.status().message().starts_with("not all fields are set in VersionResponse (")) << bad.status().message();
}

TEST_F(RemoteTest, AnswerChecks) {
  rt::PodSandboxConfig cfg;
  cfg.mutable_metadata()->set_name("p");
  // The server reports success but sends no id, so the error has to come from the client's own
  // check.
  auto run = rs_->RunPodSandbox(cfg);
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(run.status().message().starts_with("PodSandboxId is not set for sandbox ")) << run.status().message();

  auto absent = rs_->PodSandboxStatus("unknown");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, nullptr) << "no status is not an error";
  auto partial = rs_->PodSandboxStatus("known");
  ASSERT_FALSE(partial.ok());
  EXPECT_TRUE(partial.status().message().starts_with("Name, Namespace or Uid is not in metadata "));

  auto st = rs_->Status();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.status().message(), "RuntimeReady or NetworkReady condition are not set");
}

// The whole text, or, for a text that ends by naming the metadata (whose
// text form is the protocol library's), that text followed by the quoted
// metadata.
bool Names(std::string_view got, std::string_view want) {
  // For "Name is not in metadata ", 24 characters long, got[24] must be a quote and so must the
  // last character. The size must exceed 25, which keeps the index in range and stops a single
  // quote from counting as both the opening and the closing one.
  if (!want.ends_with("metadata ")) return got == want;
  return got.starts_with(want) && got.size() > want.size() + 1 && got[want.size()] == '"' && got.back() == '"';
}

// A status the runtime answers is handed on only when it holds what the
// agent reads; the first missing field is named.
TEST_F(RemoteTest, StatusesMissingAFieldAreRefused) {
  // A status with every checked field set. Each case copies it and removes one thing, so a refusal
  // has a single possible cause.
  rt::ContainerStatus whole;
  whole.set_id("c1");
  whole.mutable_metadata()->set_name("app");
  whole.set_created_at(1);
  whole.mutable_image()->set_image("busybox");
  whole.set_image_ref("sha256:1");
  struct ContainerCase {
    const char* id;
    std::function<void(rt::ContainerStatus&)> change;
    std::string error;  // empty: answered
  };
  // "no-metadata" drops the whole message while "no-name" keeps it with an empty name, and the
  // error texts differ. For images, a dropped message and an empty name share one text.
  const std::vector<ContainerCase> containers = {
      {"whole", [](rt::ContainerStatus&) {}, ""},
      {"no-id", [](rt::ContainerStatus& s) { s.clear_id(); }, "Id is not set"},
      {"no-metadata", [](rt::ContainerStatus& s) { s.clear_metadata(); }, "Metadata is not set"},
      {"no-name", [](rt::ContainerStatus& s) { s.mutable_metadata()->clear_name(); }, "Name is not in metadata "},
      {"no-created", [](rt::ContainerStatus& s) { s.clear_created_at(); }, "CreatedAt is not set"},
      {"no-image", [](rt::ContainerStatus& s) { s.clear_image(); }, "Image is not set"},
      {"empty-image", [](rt::ContainerStatus& s) { s.mutable_image()->clear_image(); }, "Image is not set"},
      {"no-ref", [](rt::ContainerStatus& s) { s.clear_image_ref(); }, "ImageRef is not set"},
  };
  for (const auto& c : containers) {
    rt::ContainerStatus st = whole;
    c.change(st);
    runtime_.containers[c.id] = st;
  }
  for (const auto& c : containers) {
    auto got = rs_->ContainerStatus(c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.id << ": " << got.status().message();
      ASSERT_NE(*got, nullptr) << c.id;
      EXPECT_EQ((*got)->image_ref(), "sha256:1") << c.id;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.id;
    EXPECT_TRUE(Names(got.status().message(), c.error)) << c.id << ": " << got.status().message();
  }
  auto absent = rs_->ContainerStatus("unknown");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, nullptr) << "no status is not an error";

  rt::PodSandboxStatus sandbox;
  sandbox.set_id("s1");
  sandbox.mutable_metadata()->set_name("web");
  sandbox.mutable_metadata()->set_namespace_("default");
  sandbox.mutable_metadata()->set_uid("u1");
  sandbox.set_created_at(1);
  struct SandboxCase {
    const char* id;
    std::function<void(rt::PodSandboxStatus&)> change;
    std::string error;
  };
  // Only the uid is removed for the text shared by name, namespace and uid. The "known" sandbox in
  // AnswerChecks covers a status with a name alone.
  const std::vector<SandboxCase> sandboxes = {
      {"whole", [](rt::PodSandboxStatus&) {}, ""},
      {"no-id", [](rt::PodSandboxStatus& s) { s.clear_id(); }, "Id is not set"},
      {"no-metadata", [](rt::PodSandboxStatus& s) { s.clear_metadata(); }, "Metadata is not set"},
      {"no-uid", [](rt::PodSandboxStatus& s) { s.mutable_metadata()->clear_uid(); },
       "Name, Namespace or Uid is not in metadata "},
      {"no-created", [](rt::PodSandboxStatus& s) { s.clear_created_at(); }, "CreatedAt is not set"},
  };
  for (const auto& c : sandboxes) {
    rt::PodSandboxStatus st = sandbox;
    c.change(st);
    runtime_.sandboxes[c.id] = st;
  }
  for (const auto& c : sandboxes) {
    auto got = rs_->PodSandboxStatus(c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.id << ": " << got.status().message();
      ASSERT_NE(*got, nullptr) << c.id;
      EXPECT_EQ((*got)->metadata().uid(), "u1") << c.id;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.id;
    EXPECT_TRUE(Names(got.status().message(), c.error)) << c.id << ": " << got.status().message();
  }

  // Two conditions of any types pass; one does not.
  runtime_.conditions = 2;
  auto two = rs_->Status();
  ASSERT_TRUE(two.ok()) << two.status().message();
  EXPECT_EQ((*two)->conditions_size(), 2);
}

TEST_F(RemoteTest, ErrorsCarryTheServersText) {
  // gRPC's UNKNOWN has the number 2, and the text after "desc = " is what the handler returned.
  auto s = rs_->StopContainer("c9", 0);
  EXPECT_EQ(s.message(), "rpc error: code = 2 desc = no such container c9");
  // These two texts lack the "rpc error" prefix that FromGrpc puts on each status it converts, and
  // they differ in their first letter.
  EXPECT_EQ(rs_->ContainerStats({}).status().message(), "Not implemented");
  EXPECT_EQ(is_->ImageFsInfo({}).status().message(), "not implemented");
}

// A stop always carries a deadline: the grace added to the request time-out
// (30 s here), or the time-out alone where the sum would not be positive.
TEST_F(RemoteTest, StopContainerAlwaysHasADeadline) {
  constexpr auto kNone = std::chrono::system_clock::time_point::max();
  struct Case {
    int64_t grace;
    bool timeout_alone;
  } cases[] = {{30, false}, {0, false}, {-30, true}, {-200, true}, {std::numeric_limits<int64_t>::min(), true},
               {std::numeric_limits<int64_t>::max(), false}};
  // Graces are in seconds. -30 + 30 is 0 and -200 + 30 is -170, neither positive, so the time-out
  // stands alone. The two int64 extremes do not fit in nanoseconds, yet the call must still carry
  // a finite deadline.
  for (const Case& c : cases) {
    // Reset for each case, so that a deadline left by the previous call cannot satisfy the check.
    runtime_.stop_deadline = kNone;
    (void)rs_->StopContainer("c9", c.grace);
    EXPECT_NE(runtime_.stop_deadline, kNone) << c.grace;
    // The wire carries the deadline as a time-out, rounded up.
    if (c.timeout_alone) EXPECT_LE(runtime_.stop_deadline, runtime_.stop_seen + 31s) << c.grace;
  }
}

// A request time-out of zero or less (a setting that slipped past the
// defaults) still gives each call a deadline: 2 min.
TEST_F(RemoteTest, ARequestTimeoutThatIsNotPositiveIsTwoMinutes) {
  constexpr auto kNone = std::chrono::system_clock::time_point::max();
  for (auto given : {0ns, -1ns, std::chrono::nanoseconds(-1min)}) {
    auto rs = NewRemoteRuntimeService(endpoint_, given);
    auto is = NewRemoteImageService(endpoint_, given);
    ASSERT_TRUE(rs.ok() && is.ok());
    runtime_.stop_deadline = kNone;
    images_.status_deadline = kNone;
    (void)(*rs)->StopContainer("c9", 0);
    (void)(*is)->ImageStatus(rt::ImageSpec());
    EXPECT_NE(runtime_.stop_deadline, kNone) << given.count();
    EXPECT_NE(images_.status_deadline, kNone) << given.count();
    // 121 s is the 2 min default plus one second for the rounding of the time-out on the wire.
    EXPECT_LE(images_.status_deadline, images_.status_seen + 121s) << given.count();
  }
}

TEST_F(RemoteTest, ExecSyncExitCodeAndTimeoutSeconds) {
  // 2900 ms is sent as 2, not rounded up to 3.
  auto ok = rs_->ExecSync("c1", {"true"}, 2900ms);
  EXPECT_TRUE(ok.Err.ok());
  EXPECT_EQ(ok.Stdout, "out");
  EXPECT_EQ(runtime_.last_exec_timeout, 2) << "whole seconds, truncated";
  auto failed = rs_->ExecSync("c1", {"false", "-x"}, 0ns);
  ASSERT_FALSE(failed.Err.ok());
  // A non-zero exit fills both parts of Err: the exit object with the code, and a status whose
  // text joins the command words with spaces and ends with stderr.
  ASSERT_NE(failed.Err.exit, nullptr);
  EXPECT_EQ(failed.Err.exit->ExitStatus(), 1);
  EXPECT_EQ(failed.Err.status.message(), "command 'false -x' exited with 1: boom");
  EXPECT_EQ(failed.Stderr, "boom");
  EXPECT_EQ(runtime_.last_exec_timeout, 0);
}

TEST_F(RemoteTest, ImageStatusAndPull) {
  auto missing = is_->ImageStatus(rt::ImageSpec());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, nullptr);
  rt::ImageSpec spec;
  spec.set_image("present");
  EXPECT_EQ((*is_->ImageStatus(spec))->id(), "sha256:1");
  spec.set_image("sizeless");
  auto bad = is_->ImageStatus(spec);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "Id or size of image \"sizeless\" is not set");
  rt::AuthConfig auth;
  auth.set_username("alice");
  // The spec still names "sizeless", which matters only to ImageStatus; a pull returns the
  // reference regardless.
  auto ref = is_->PullImage(spec, &auth);
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(*ref, "sha256:pulled");
  EXPECT_EQ(images_.user, "alice");
}

// A pull has no deadline, but the runtime's stop ends it: the caller is
// answered Cancelled at once, whatever the runtime does afterwards.
TEST_F(RemoteTest, PullEndsWithTheStop) {
  std::stop_source stop;
  // A client of its own, because the fixture's was built without a stop token.
  auto is = NewRemoteImageService(endpoint_, 30s, stop.get_token());
  ASSERT_TRUE(is.ok());
  rt::ImageSpec spec;
  spec.set_image("held");
  // The placeholder is an error other than Cancelled, so the final check passes only if the pull
  // itself stored its result.
  base::Result<std::string> got = base::UnknownError("not answered");
  // The pull blocks, so it runs on its own thread. That thread writes got, and the test reads it
  // only after join.
  std::thread pull([&] { got = (*is)->PullImage(spec, nullptr); });
  // Waiting for the handler ensures that the stop hits a call in progress, not one that has yet to
  // start.
  images_.pull_entered.Wait();
  stop.request_stop();
  images_.pull_release.Notify();  // the runtime would answer now: too late
  pull.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), base::Code::kCancelled) << got.status().message();

  // The server would answer this name at once, so Cancelled can only come from the stop.
  spec.set_image("present");  // after the stop no pull starts
  EXPECT_EQ((*is)->PullImage(spec, nullptr).status().code(), base::Code::kCancelled);
}

// Needs no server: the endpoint is refused when the client is created, before a call is made.
TEST(RemoteEndpoint, OnlyUnixSockets) {
  auto r = NewRemoteRuntimeService("tcp://127.0.0.1:1", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "only support unix socket endpoint");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::remote
