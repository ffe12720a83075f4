// The clients against a scripted gRPC server on a unix socket in a
// temporary directory: answer checks, error texts, absent statuses and the
// exec exit code.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include "base/testing/temp_dir.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.grpc.pb.h"
#include "pkg/corvlet/remote/remote.h"

namespace unicorv::pkg::corvlet::remote {
namespace {

namespace rt = ::runtime;
using namespace std::chrono_literals;

class ScriptedRuntime final : public rt::RuntimeService::Service {
 public:
  grpc::Status Version(grpc::ServerContext*, const rt::VersionRequest* req, rt::VersionResponse* resp) override {
    resp->set_version(req->version());
    resp->set_runtime_name("scripted");
    resp->set_runtime_version("1.0.0");
    if (full_version) resp->set_runtime_api_version("0.1.0");
    return grpc::Status::OK;
  }
  grpc::Status RunPodSandbox(grpc::ServerContext*, const rt::RunPodSandboxRequest*,
                             rt::RunPodSandboxResponse*) override {
    return grpc::Status::OK;  // no id
  }
  grpc::Status PodSandboxStatus(grpc::ServerContext*, const rt::PodSandboxStatusRequest* req,
                                rt::PodSandboxStatusResponse* resp) override {
    if (req->pod_sandbox_id() == "known") {
      resp->mutable_status()->set_id("known");
      resp->mutable_status()->mutable_metadata()->set_name("p");
    }
    return grpc::Status::OK;
  }
  grpc::Status StopContainer(grpc::ServerContext*, const rt::StopContainerRequest* req,
                             rt::StopContainerResponse*) override {
    return grpc::Status(grpc::StatusCode::UNKNOWN, "no such container " + req->container_id());
  }
  grpc::Status ExecSync(grpc::ServerContext*, const rt::ExecSyncRequest* req, rt::ExecSyncResponse* resp) override {
    last_exec_timeout = req->timeout();
    resp->set_stdout("out");
    resp->set_stderr("boom");
    resp->set_exit_code(req->cmd(0) == "false" ? 1 : 0);
    return grpc::Status::OK;
  }
  grpc::Status Status(grpc::ServerContext*, const rt::StatusRequest*, rt::StatusResponse* resp) override {
    resp->mutable_status()->add_conditions()->set_type("RuntimeReady");
    return grpc::Status::OK;
  }
  bool full_version = true;
  int64_t last_exec_timeout = -1;
};

class ScriptedImages final : public rt::ImageService::Service {
 public:
  grpc::Status ImageStatus(grpc::ServerContext*, const rt::ImageStatusRequest* req,
                           rt::ImageStatusResponse* resp) override {
    if (req->image().image() == "present") {
      resp->mutable_image()->set_id("sha256:1");
      resp->mutable_image()->set_size(10);
    } else if (req->image().image() == "sizeless") {
      resp->mutable_image()->set_id("sha256:2");
    }
    return grpc::Status::OK;
  }
  grpc::Status PullImage(grpc::ServerContext*, const rt::PullImageRequest* req, rt::PullImageResponse* resp) override {
    user = req->auth().username();
    resp->set_image_ref("sha256:pulled");
    return grpc::Status::OK;
  }
  std::string user;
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
    auto r = NewRemoteRuntimeService(endpoint_, 30s);
    ASSERT_TRUE(r.ok());
    rs_ = std::move(r).value();
    auto i = NewRemoteImageService(endpoint_, 30s);
    ASSERT_TRUE(i.ok());
    is_ = std::move(i).value();
  }
  void TearDown() override { server_->Shutdown(); }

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
  EXPECT_TRUE(bad.status().message().starts_with("not all fields are set in VersionResponse (")) << bad.status().message();
}

TEST_F(RemoteTest, AnswerChecks) {
  rt::PodSandboxConfig cfg;
  cfg.mutable_metadata()->set_name("p");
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

TEST_F(RemoteTest, ErrorsCarryTheServersText) {
  auto s = rs_->StopContainer("c9", 0);
  EXPECT_EQ(s.message(), "rpc error: code = 2 desc = no such container c9");
  EXPECT_EQ(rs_->ContainerStats({}).status().message(), "Not implemented");
  EXPECT_EQ(is_->ImageFsInfo({}).status().message(), "not implemented");
}

TEST_F(RemoteTest, ExecSyncExitCodeAndTimeoutSeconds) {
  auto ok = rs_->ExecSync("c1", {"true"}, 2900ms);
  EXPECT_TRUE(ok.Err.ok());
  EXPECT_EQ(ok.Stdout, "out");
  EXPECT_EQ(runtime_.last_exec_timeout, 2) << "whole seconds, truncated";
  auto failed = rs_->ExecSync("c1", {"false", "-x"}, 0ns);
  ASSERT_FALSE(failed.Err.ok());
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
  auto ref = is_->PullImage(spec, &auth);
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(*ref, "sha256:pulled");
  EXPECT_EQ(images_.user, "alice");
}

TEST(RemoteEndpoint, OnlyUnixSockets) {
  auto r = NewRemoteRuntimeService("tcp://127.0.0.1:1", 1s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "only support unix socket endpoint");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::remote
