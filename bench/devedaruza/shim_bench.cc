// A pod's sandbox and one container started through the runtime's gRPC
// socket, beside the same engine calls made directly with the engine
// client, on the node test bed's engine; and a listing of 100 containers.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <fstream>

#include "base/testing/nodebed/bed.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.grpc.pb.h"
#include "pkg/corvlet/devedaruza/docker_server.h"
#include "pkg/corvlet/devedaruza/docker_service.h"

namespace ds = unicorv::pkg::corvlet::devedaruza;
namespace nb = unicorv::base::testing::nodebed;
namespace rt = ::runtime;
namespace libdocker = ds::libdocker;

namespace {

// Members are destroyed in reverse order of declaration: the stub, then the server, then the
// service the server points to, then the client and the directory holding the socket. Reordering
// the fields would change that.
struct World {
  nb::Engine* engine = nullptr;
  unicorv::base::testing::TempDir dir{"shim-bench"};
  std::shared_ptr<libdocker::Interface> client;
  std::unique_ptr<ds::DockerService> service;
  std::unique_ptr<ds::DockerServer> server;
  std::unique_ptr<rt::RuntimeService::Stub> stub;

  ~World() {
    // Runs before any member is destroyed, so the server has stopped by the time its service goes
    // away. The test covers a World whose server was never made.
    if (server) server->Stop();
  }

  // Made once; torn down at exit (its temporary directory too), before the
  // shared engine it was made over.
  static World& Get() {
    // The lambda runs on the first call only, and later calls share its result. SharedEngine() is
    // called inside it, so a function static made there is complete before this one and is
    // destroyed after it.
    static std::unique_ptr<World> w = [] {
      auto w = std::make_unique<World>();
      auto e = nb::SharedEngine();
      if (!e.ok()) {
        std::fprintf(stderr, "engine: %s\n", e.status().ToString().c_str());
        std::abort();
      }
      w->engine = *e;
      w->client = *libdocker::ConnectToDocker(w->engine->endpoint(), std::chrono::seconds(60), std::chrono::seconds(60));
      ds::DockerServiceOptions o;
      o.root_directory = w->dir.File("root");
      // The same pause image that BM_DirectPodStart uses, so both benchmarks start the same
      // sandbox.
      o.pod_sandbox_image = w->engine->info().pause_image;
      o.network_plugin = ds::NewNoopNetworkPlugin("cni");
      o.cgroup_driver = "";
      o.manage_engine_processes = false;
      w->service = std::move(ds::DockerService::New(w->client, o)).value();
      w->server = std::make_unique<ds::DockerServer>("unix://" + w->dir.File("rt.sock"), w->service.get());
      if (!w->server->Start().ok()) std::abort();
      w->stub = rt::RuntimeService::NewStub(
          grpc::CreateChannel("unix:" + w->dir.File("rt.sock"), grpc::InsecureChannelCredentials()));
      return w;
    }();
    return *w;
  }
};

// The name and UID both come from i, so different numbers give different pods: 3 gives "bench3"
// with UID "u3".
rt::PodSandboxConfig Sandbox(int i) {
  rt::PodSandboxConfig s;
  s.mutable_metadata()->set_name("bench" + std::to_string(i));
  s.mutable_metadata()->set_namespace_("default");
  s.mutable_metadata()->set_uid("u" + std::to_string(i));
  return s;
}

rt::ContainerConfig Container(const std::string& image, const std::string& name = "app") {
  rt::ContainerConfig c;
  c.mutable_metadata()->set_name(name);
  c.mutable_image()->set_image(image);
  // Sleeps for an hour, so the container is still running when the benchmark takes it down.
  c.add_command("sleep");
  c.add_command("3600");
  // Not a leftover: calling the mutable accessor marks the linux section as present, though empty.
  c.mutable_linux();
  return c;
}

// Aborts instead of skipping, since each later call needs an id from the one before.
void Check(const grpc::Status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "call failed: %s\n", s.error_message().c_str());
    std::abort();
  }
}

void BM_ShimPodStart(benchmark::State& state) {
  World& w = World::Get();
  int i = 0;
  for (auto _ : state) {
    auto sb = Sandbox(i++);
    // A gRPC client context serves a single call, so the three calls need three.
    grpc::ClientContext c1, c2, c3;
    rt::RunPodSandboxRequest run;
    *run.mutable_config() = sb;
    rt::RunPodSandboxResponse ran;
    Check(w.stub->RunPodSandbox(&c1, run, &ran));
    rt::CreateContainerRequest cr;
    // The sandbox id from the first answer ties the container to its pod, and the container id
    // from the second answer goes into the start request.
    cr.set_pod_sandbox_id(ran.pod_sandbox_id());
    *cr.mutable_config() = Container(w.engine->info().busybox_image);
    *cr.mutable_sandbox_config() = sb;
    rt::CreateContainerResponse created;
    Check(w.stub->CreateContainer(&c2, cr, &created));
    rt::StartContainerRequest sr;
    sr.set_container_id(created.container_id());
    rt::StartContainerResponse started;
    Check(w.stub->StartContainer(&c3, sr, &started));
    // Clean-up is untimed and calls the service directly, bypassing the socket. Doing it in each
    // iteration keeps pods from piling up and slowing later starts.
    state.PauseTiming();
    (void)w.service->StopPodSandbox({}, ran.pod_sandbox_id());
    (void)w.service->RemovePodSandbox({}, ran.pod_sandbox_id());
    state.ResumeTiming();
  }
}
// The count is fixed because the library otherwise adds iterations until the timed part is long
// enough, and the untimed clean-up would make that slow.
BENCHMARK(BM_ShimPodStart)->Unit(benchmark::kMillisecond)->Iterations(20);

// The same engine requests without the runtime: inspect of the sandbox
// image, create and start of the sandbox, create and start of the container
// in its namespaces.
void BM_DirectPodStart(benchmark::State& state) {
  World& w = World::Get();
  int i = 0;
  for (auto _ : state) {
    std::string n = std::to_string(i++);
    (void)w.client->InspectImageByRef({}, w.engine->info().pause_image);
    libdocker::EngineContainerCreateConfig sb;
    sb.Name = "direct_POD_" + n;
    sb.Config = libdocker::EngineConfig{.Image = w.engine->info().pause_image};
    // "shareable" lets another container join this one's IPC namespace, which the app container
    // does below.
    sb.HostConfig = libdocker::EngineHostConfig{.NetworkMode = "none", .IpcMode = "shareable"};
    auto sid = w.client->CreateContainer({}, sb);
    // The sandbox has to be running before the app container starts, because a container can only
    // join the namespaces of a running one.
    if (!sid.ok() || !w.client->StartContainer({}, sid->Id).ok()) std::abort();
    libdocker::EngineContainerCreateConfig c;
    c.Name = "direct_app_" + n;
    c.Config = libdocker::EngineConfig{.Cmd = {"sleep", "3600"}, .Image = w.engine->info().busybox_image};
    // The engine's form for joining another container: the one string is used for the network, IPC
    // and PID namespaces alike.
    std::string join = "container:" + sid->Id;
    c.HostConfig = libdocker::EngineHostConfig{.NetworkMode = join, .IpcMode = join, .PidMode = join};
    auto cid = w.client->CreateContainer({}, c);
    if (!cid.ok() || !w.client->StartContainer({}, cid->Id).ok()) std::abort();
    state.PauseTiming();
    // Force removes a running container without a separate stop. The app container goes first, as
    // it lives in the sandbox's namespaces.
    libdocker::EngineContainerRemoveOptions force{.RemoveVolumes = true, .Force = true};
    (void)w.client->RemoveContainer({}, cid->Id, force);
    (void)w.client->RemoveContainer({}, sid->Id, force);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DirectPodStart)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ListContainers100(benchmark::State& state) {
  World& w = World::Get();
  // A number far above the 0 to 19 used by BM_ShimPodStart, so the sandbox names can't collide.
  auto sb = Sandbox(100000);
  auto sid = w.service->RunPodSandbox({}, &sb);
  if (!sid.ok()) std::abort();
  // The containers, c0 to c99, are created but not started, and straight through the service; only
  // the listing crosses the socket.
  for (int i = 0; i < 100; ++i) {
    auto c = Container(w.engine->info().busybox_image, "c" + std::to_string(i));
    if (!w.service->CreateContainer({}, *sid, &c, &sb).ok()) std::abort();
  }
  for (auto _ : state) {
    grpc::ClientContext ctx;
    rt::ListContainersRequest req;
    rt::ListContainersResponse resp;
    Check(w.stub->ListContainers(&ctx, req, &resp));
    // The request has no filter, so this also catches containers left behind by another benchmark,
    // which would distort the figure.
    if (resp.containers_size() != 100) std::abort();
  }
  (void)w.service->StopPodSandbox({}, *sid);
  (void)w.service->RemovePodSandbox({}, *sid);
}
BENCHMARK(BM_ListContainers100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
