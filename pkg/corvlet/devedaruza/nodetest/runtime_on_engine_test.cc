// The runtime against a real engine: sandboxes and containers through the
// runtime interface's socket, commands, attach, port forwarding, logs, a
// restart of the runtime that finds its sandbox again, and an engine with
// another log driver under the nsenter exec handler.
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/http/test_util.h"
#include "base/testing/nodebed/bed.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.grpc.pb.h"
#include "pkg/corvlet/devedaruza/docker_server.h"
#include "pkg/corvlet/devedaruza/docker_service.h"
#include "machinery/util/httpstream/spdy/test_util.h"
#include "pkg/corvlet/server/streaming/test_peer.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

namespace nb = base::testing::nodebed;

struct StringSink : libdocker::ByteSink {
  std::string data;
  base::Status Write(std::string_view d) override {
    data.append(d);
    return base::OkStatus();
  }
};

// Hands out a fixed string piece by piece. Once it is used up Read returns 0, which the reader
// takes as the end of input.
struct StringSource : libdocker::ByteSource {
  std::string data;
  size_t off = 0;
  explicit StringSource(std::string d) : data(std::move(d)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min(n, data.size() - off);
    std::memcpy(buf, data.data() + off, take);
    off += take;
    return take;
  }
};

// One runtime (service and socket) over the shared engine.
struct Runtime {
  // The order of these members matters: they are destroyed from the last to the first, so the
  // stubs and the server go before the service, to which the server was given a plain pointer.
  std::unique_ptr<DockerService> service;
  std::unique_ptr<DockerServer> server;
  std::unique_ptr<rt::RuntimeService::Stub> rt;
  std::unique_ptr<rt::ImageService::Stub> img;

  // `streaming`: with the streaming server under "/cri/".
  static std::unique_ptr<Runtime> Start(const nb::Engine& engine, const std::string& root, const std::string& sock,
                                        bool streaming = false, const std::string& exec_handler = "native") {
    auto r = std::make_unique<Runtime>();
    auto client = libdocker::ConnectToDocker(engine.endpoint(), std::chrono::seconds(60), std::chrono::seconds(60));
    EXPECT_TRUE(client.ok()) << client.status().ToString();
    DockerServiceOptions o;
    o.root_directory = root;
    o.pod_sandbox_image = engine.info().pause_image;
    // Sets nothing up: sandboxes get a namespace of their own with loopback
    // only, as under a real CNI plug-in.
    o.network_plugin = NewNoopNetworkPlugin("cni");
    o.cgroup_driver = "";
    o.exec_handler = exec_handler;
    // The bed's engine only, never the host's.
    std::string pid_file = root + ".engine.pid";
    // The file lies beside the root directory, not in it: for "/t/root" it is
    // "/t/root.engine.pid". The stream is a temporary, so it is closed and the pid written out
    // before the service is created.
    std::ofstream(pid_file) << engine.info().engine_pid;
    auto host = std::make_shared<cm::SystemHost>(cm::RealSystemHost());
    host->DockerPidFile = pid_file;
    host->ContainerdPidFile = root + ".containerd.pid";  // none: not looked for by name either
    host->PidOf = [](const std::string& name) -> base::Result<std::vector<int>> {
      return base::NotFound("no " + name + " of the bed's");
    };
    o.engine_processes.host = host;
    if (streaming) {
      o.streaming = server::streaming::DefaultStreamingConfig();
      // With no scheme or host in the base, the URLs the service returns are bare paths such as
      // "/cri/exec/...", which StreamingFront can complete with its own address.
      o.streaming->BaseURL = "/cri/";
    }
    auto s = DockerService::New(*client, o);
    EXPECT_TRUE(s.ok()) << s.status().ToString();
    // An EXPECT lets the function go on, so the failed case must leave here; callers check for
    // null before they use the runtime.
    if (!s.ok()) return nullptr;
    r->service = std::move(s).value();
    EXPECT_TRUE(r->service->Start().ok());
    r->server = std::make_unique<DockerServer>("unix://" + sock, r->service.get());
    auto st = r->server->Start();
    EXPECT_TRUE(st.ok()) << st.ToString();
    auto ch = grpc::CreateChannel("unix:" + sock, grpc::InsecureChannelCredentials());
    r->rt = rt::RuntimeService::NewStub(ch);
    r->img = rt::ImageService::NewStub(ch);
    return r;
  }
};

// A gRPC client context serves one call only, so each call gets a new one. In Call().get() the
// temporary lives to the end of the full expression, which is long enough for the blocking stubs.
// The deadline makes a stuck engine fail the test instead of hanging it.
std::unique_ptr<grpc::ClientContext> Call(int seconds = 60) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return c;
}

// The attempt is left at 0, so with this uid MakeSandboxName gives
// "cvz_POD_web_default_0a1b2c3d_0". A test that changes the uid gets a name of its own.
rt::PodSandboxConfig SandboxConfig(const std::string& logs) {
  rt::PodSandboxConfig s;
  auto* m = s.mutable_metadata();
  m->set_name("web");
  m->set_namespace_("default");
  m->set_uid("0a1b2c3d");
  s.set_hostname("web");
  s.set_log_directory(logs);
  s.mutable_dns_config()->add_servers("10.0.0.10");
  s.mutable_dns_config()->add_searches("default.svc.cluster.local");
  (*s.mutable_labels())["app"] = "web";
  return s;
}

// Builds a container request whose log path is relative to the sandbox's log directory: "server"
// gives "server_0.log". The role label equals the name, so a label selector can pick out one
// container.
rt::ContainerConfig ContainerConfig(const std::string& name, const std::string& image,
                                    std::vector<std::string> cmd) {
  rt::ContainerConfig c;
  c.mutable_metadata()->set_name(name);
  c.mutable_image()->set_image(image);
  for (auto& a : cmd) c.add_command(a);
  c.set_log_path(name + "_0.log");
  c.mutable_linux();  // the node agent always sends one: it joins the sandbox's namespaces
  (*c.mutable_labels())["io.corvane.container.name"] = name;
  (*c.mutable_labels())["role"] = name;
  return c;
}

// Runs a command and returns its standard output alone; what it writes to standard error is
// dropped. A failed call is recorded and gives an empty string, while a non-zero exit is not a
// failure and shows only through code.
std::string Exec(Runtime& r, const std::string& id, std::vector<std::string> cmd, int* code = nullptr) {
  rt::ExecSyncRequest req;
  req.set_container_id(id);
  for (auto& a : cmd) req.add_cmd(a);
  rt::ExecSyncResponse resp;
  auto st = r.rt->ExecSync(Call().get(), req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  if (code) *code = resp.exit_code();
  return resp.stdout();
}

// Waits for `what` (a condition on the runtime) with a deadline.
template <class F>
void WaitFor(const std::string& what, F f) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    // ASSERT_LT leaves this function only. After a time-out the calling test goes on, with the
    // failure recorded.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// One long scenario whose stages build on one another: the sandbox id is used to the end, and the
// stages that stop, remove and restart must stay after those that need the running containers.
TEST(RuntimeOnEngine, PodLifecycleThroughTheSocket) {
  auto engine = nb::SharedEngine();
  ASSERT_TRUE(engine.ok()) << engine.status().ToString();
  const std::string busybox = (*engine)->info().busybox_image;
  base::testing::TempDir dir("devedaruza-e2e");
  std::filesystem::create_directories(dir.File("logs"));
  // The "run" directory is not created here, so the runtime has to make it, and its mode is
  // checked below along with the socket's.
  const std::string sock = dir.File("run/runtime.sock");
  auto r = Runtime::Start(**engine, dir.File("root"), sock);
  ASSERT_TRUE(r);

  struct stat st;
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  // Masking with 0777 leaves out the file type bits. The socket and its directory are open to the
  // owner alone, as whoever can connect controls the containers.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  rt::VersionResponse ver;
  ASSERT_TRUE(r->rt->Version(Call().get(), {}, &ver).ok());
  EXPECT_EQ(ver.runtime_name(), "docker");
  EXPECT_TRUE(ver.runtime_api_version().ends_with(".0")) << ver.runtime_api_version();

  // The sandbox.
  auto sb = SandboxConfig(dir.File("logs"));
  rt::RunPodSandboxRequest run;
  *run.mutable_config() = sb;
  rt::RunPodSandboxResponse ran;
  auto s = r->rt->RunPodSandbox(Call().get(), run, &ran);
  ASSERT_TRUE(s.ok()) << s.error_message();
  const std::string sid = ran.pod_sandbox_id();
  rt::PodSandboxStatusRequest sreq;
  sreq.set_pod_sandbox_id(sid);
  rt::PodSandboxStatusResponse sresp;
  ASSERT_TRUE(r->rt->PodSandboxStatus(Call().get(), sreq, &sresp).ok());
  EXPECT_EQ(sresp.status().state(), rt::SANDBOX_READY);
  EXPECT_EQ(sresp.status().metadata().name(), "web");
  EXPECT_EQ(sresp.status().labels().at("app"), "web");

  // Two containers in it: a listener and a sleeper.
  std::vector<std::string> ids;
  // The server's loop starts a new nc after each connection, so each one is answered with a single
  // "pong". Its first line, "started", is what the log stage looks for.
  for (auto [name, cmd] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"server", {"sh", "-c", "echo started; while true; do echo pong | nc -l -p 8080; done"}},
           {"sleeper", {"sleep", "3600"}}}) {
    rt::CreateContainerRequest req;
    req.set_pod_sandbox_id(sid);
    *req.mutable_config() = ContainerConfig(name, busybox, cmd);
    *req.mutable_sandbox_config() = sb;
    rt::CreateContainerResponse resp;
    auto cs = r->rt->CreateContainer(Call().get(), req, &resp);
    ASSERT_TRUE(cs.ok()) << cs.error_message();
    rt::StartContainerRequest start;
    start.set_container_id(resp.container_id());
    rt::StartContainerResponse started;
    auto ss = r->rt->StartContainer(Call().get(), start, &started);
    ASSERT_TRUE(ss.ok()) << ss.error_message();
    ids.push_back(resp.container_id());
  }
  const std::string server = ids[0], sleeper = ids[1];

  // Listing by filter.
  rt::ListContainersRequest lreq;
  lreq.mutable_filter()->set_pod_sandbox_id(sid);
  lreq.mutable_filter()->mutable_state()->set_state(rt::CONTAINER_RUNNING);
  rt::ListContainersResponse lresp;
  ASSERT_TRUE(r->rt->ListContainers(Call().get(), lreq, &lresp).ok());
  // Two, not three: the sandbox's own engine container is not listed as a container.
  EXPECT_EQ(lresp.containers_size(), 2);
  (*lreq.mutable_filter()->mutable_label_selector())["role"] = "sleeper";
  lresp.Clear();
  ASSERT_TRUE(r->rt->ListContainers(Call().get(), lreq, &lresp).ok());
  ASSERT_EQ(lresp.containers_size(), 1);
  EXPECT_EQ(lresp.containers(0).id(), sleeper);

  // One network, IPC and PID namespace for the pod, with the sandbox's DNS file.
  for (const char* ns : {"net", "ipc", "pid"}) {
    // The link's text names the namespace with its number, such as "net:[4026532281]", so equal
    // text means the same namespace.
    std::string link = std::string("/proc/self/ns/") + ns;
    EXPECT_EQ(Exec(*r, server, {"readlink", link}), Exec(*r, sleeper, {"readlink", link})) << ns;
  }
  // With a shared PID namespace, process 1 in the sleeper is the sandbox's pause process, not
  // sleep.
  EXPECT_NE(Exec(*r, sleeper, {"cat", "/proc/1/cmdline"}).find("/pause"), std::string::npos);
  // The arguments in cmdline are separated by NUL bytes, so tr turns them into spaces before the
  // search. The server's shell carries the same text in its script, so a match does not depend on
  // nc running at that moment.
  EXPECT_NE(Exec(*r, sleeper, {"sh", "-c", "cat /proc/*/cmdline | tr '\\0' ' '"}).find("nc -l -p 8080"),
            std::string::npos);
  std::string resolv = Exec(*r, sleeper, {"cat", "/etc/resolv.conf"});
  EXPECT_NE(resolv.find("nameserver 10.0.0.10"), std::string::npos) << resolv;
  EXPECT_NE(resolv.find("search default.svc.cluster.local"), std::string::npos) << resolv;

  // Exec: output, error and exit code apart.
  rt::ExecSyncRequest ereq;
  ereq.set_container_id(sleeper);
  for (const char* a : {"sh", "-c", "echo out; echo err >&2; exit 3"}) ereq.add_cmd(a);
  rt::ExecSyncResponse eresp;
  ASSERT_TRUE(r->rt->ExecSync(Call().get(), ereq, &eresp).ok());
  EXPECT_EQ(eresp.stdout(), "out\n");
  EXPECT_EQ(eresp.stderr(), "err\n");
  EXPECT_EQ(eresp.exit_code(), 3);

  // An exec past its time-out fails, and its command is ended.
  rt::ExecSyncRequest slow;
  slow.set_container_id(sleeper);
  // The odd length, 321 seconds, marks this process among the others in /proc. The shell's own
  // argument holds "sleep 321" too, so a shell left behind would be found as well.
  for (const char* a : {"sh", "-c", "sleep 321"}) slow.add_cmd(a);
  slow.set_timeout(1);
  auto ts = r->rt->ExecSync(Call().get(), slow, &eresp);
  EXPECT_EQ(ts.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << ts.error_message();
  // The call can return before the process has ended, so its end is waited for. The searching
  // shell does not contain the text and cannot match itself.
  WaitFor("the timed-out exec to end", [&] {
    return Exec(*r, sleeper, {"sh", "-c", "cat /proc/*/cmdline | tr '\\0' ' '"}).find("sleep 321") == std::string::npos;
  });

  // The caller's own deadline reaches the engine call: the call ends with
  // it and so does the command.
  {
    rt::ExecSyncRequest held;
    held.set_container_id(sleeper);
    for (const char* a : {"sh", "-c", "sleep 432"}) held.add_cmd(a);
    // This context replaces Call() to get a one-second deadline, and the request sets no time-out
    // of its own, so the deadline is what ends the call.
    grpc::ClientContext short_call;
    short_call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    auto hs = r->rt->ExecSync(&short_call, held, &eresp);
    EXPECT_EQ(hs.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << hs.error_message();
    // The status above can come from the client's own gRPC library. Only the command's
    // disappearance shows that the deadline reached the engine side.
    WaitFor("the exec whose caller gave up to end", [&] {
      return Exec(*r, sleeper, {"sh", "-c", "cat /proc/*/cmdline | tr '\\0' ' '"}).find("sleep 432") == std::string::npos;
    });
  }

  // Exec with standard input, through the engine's own exec.
  {
    // cat ends when the input does, and id -u then prints 0 for root; that second line shows that
    // the end of input reached the command.
    StringSource in("hello through stdin\n");
    StringSink out, err;
    int code = -1;
    auto es = r->service->StreamExec({}, sleeper, {"sh", "-c", "cat; id -u"}, &in, &out, &err, false, &code);
    ASSERT_TRUE(es.ok()) << es.ToString();
    EXPECT_EQ(out.data, "hello through stdin\n0\n");
    EXPECT_EQ(code, 0);
  }

  // A port forward to the listener on the pod's loopback.
  {
    StringSource in("");
    StringSink out;
    // The sandbox's config maps no port; the forward reaches the listener inside the pod's own
    // network namespace.
    auto ps = r->service->StreamPortForward({}, sid, 8080, &in, &out);
    ASSERT_TRUE(ps.ok()) << ps.ToString();
    EXPECT_EQ(out.data, "pong\n");
  }

  // Attach to a container that echoes its input.
  {
    rt::CreateContainerRequest req;
    req.set_pod_sandbox_id(sid);
    *req.mutable_config() = ContainerConfig("echo", busybox, {"cat"});
    // stdin keeps an input open for cat, and stdin_once has it closed when the first attached
    // client is done, which lets cat end.
    req.mutable_config()->set_stdin(true);
    req.mutable_config()->set_stdin_once(true);
    *req.mutable_sandbox_config() = sb;
    rt::CreateContainerResponse resp;
    ASSERT_TRUE(r->rt->CreateContainer(Call().get(), req, &resp).ok());
    // A file already at its log path: the link cannot be made, which is
    // logged and does not fail the start of a container that runs.
    std::ofstream(dir.File("logs/echo_0.log")) << "in the way";
    rt::StartContainerRequest start;
    start.set_container_id(resp.container_id());
    rt::StartContainerResponse started;
    auto ss = r->rt->StartContainer(Call().get(), start, &started);
    ASSERT_TRUE(ss.ok()) << ss.error_message();
    StringSource in("ping over attach\n");
    StringSink out, err;
    auto as = r->service->StreamAttach({}, resp.container_id(), &in, &out, &err, false);
    ASSERT_TRUE(as.ok()) << as.ToString();
    // cat repeats its input unchanged, so the output is exactly what was sent; no terminal is
    // involved that would echo it a second time.
    EXPECT_EQ(out.data, "ping over attach\n");
  }

  // Logs: the link at the asked path leads to the engine's log file.
  rt::ContainerStatusRequest csreq;
  csreq.set_container_id(server);
  rt::ContainerStatusResponse csresp;
  ASSERT_TRUE(r->rt->ContainerStatus(Call().get(), csreq, &csresp).ok());
  EXPECT_EQ(csresp.status().state(), rt::CONTAINER_RUNNING);
  EXPECT_EQ(csresp.status().finished_at(), 0);
  // The status gives the path that was asked for, log directory plus "server_0.log", and not the
  // engine's own file behind the link.
  EXPECT_EQ(csresp.status().log_path(), dir.File("logs/server_0.log"));
  WaitFor("the log line", [&] {
    auto text = base::ReadFile(dir.File("logs/server_0.log"));
    return text.ok() && text->find("started") != std::string::npos;
  });

  // Stop and remove one container.
  rt::StopContainerRequest stop;
  stop.set_container_id(sleeper);
  stop.set_timeout(1);
  rt::StopContainerResponse stopped;
  ASSERT_TRUE(r->rt->StopContainer(Call().get(), stop, &stopped).ok());
  csreq.set_container_id(sleeper);
  ASSERT_TRUE(r->rt->ContainerStatus(Call().get(), csreq, &csresp).ok());
  EXPECT_EQ(csresp.status().state(), rt::CONTAINER_EXITED);
  EXPECT_GT(csresp.status().finished_at(), csresp.status().started_at());
  rt::RemoveContainerRequest rm;
  rm.set_container_id(sleeper);
  rt::RemoveContainerResponse removed;
  ASSERT_TRUE(r->rt->RemoveContainer(Call().get(), rm, &removed).ok());
  // symlink_status looks at the link itself. Following it would report a dangling link as absent
  // and hide one left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.File("logs/sleeper_0.log"))));

  // A restart of the runtime: the sandbox is found again, from the engine
  // and from its checkpoint.
  r.reset();
  r = Runtime::Start(**engine, dir.File("root"), sock);
  ASSERT_TRUE(r);
  rt::ListPodSandboxRequest list;
  rt::ListPodSandboxResponse listed;
  ASSERT_TRUE(r->rt->ListPodSandbox(Call().get(), list, &listed).ok());
  ASSERT_EQ(listed.items_size(), 1);
  EXPECT_EQ(listed.items(0).id(), sid);
  EXPECT_EQ(listed.items(0).state(), rt::SANDBOX_READY);
  // Its container removed behind the runtime's back: the checkpoint still
  // names it, and stop and remove still work.
  ASSERT_TRUE(std::filesystem::exists(dir.File("root/sandbox/" + sid)));
  {
    libdocker::EngineContainerRemoveOptions force;
    force.Force = true;
    auto raw = libdocker::ConnectToDocker((*engine)->endpoint(), std::chrono::seconds(60), std::chrono::seconds(60));
    ASSERT_TRUE((*raw)->RemoveContainer({}, sid, force).ok());
  }
  listed.Clear();
  ASSERT_TRUE(r->rt->ListPodSandbox(Call().get(), list, &listed).ok());
  ASSERT_EQ(listed.items_size(), 1);
  // The engine no longer has the sandbox, so the name "web" can only come from the checkpoint, and
  // the state is given as not ready.
  EXPECT_EQ(listed.items(0).state(), rt::SANDBOX_NOTREADY);
  EXPECT_EQ(listed.items(0).metadata().name(), "web");
  rt::StopPodSandboxRequest sstop;
  sstop.set_pod_sandbox_id(sid);
  rt::StopPodSandboxResponse sstopped;
  auto sst = r->rt->StopPodSandbox(Call().get(), sstop, &sstopped);
  EXPECT_TRUE(sst.ok()) << sst.error_message();
  rt::RemovePodSandboxRequest srm;
  srm.set_pod_sandbox_id(sid);
  rt::RemovePodSandboxResponse sremoved;
  auto srs = r->rt->RemovePodSandbox(Call().get(), srm, &sremoved);
  EXPECT_TRUE(srs.ok()) << srs.error_message();
  // Removing a second time must also succeed, since a caller that missed the first answer will ask
  // again.
  srs = r->rt->RemovePodSandbox(Call().get(), srm, &sremoved);
  EXPECT_TRUE(srs.ok()) << srs.error_message();
  listed.Clear();
  ASSERT_TRUE(r->rt->ListPodSandbox(Call().get(), list, &listed).ok());
  EXPECT_EQ(listed.items_size(), 0);
  rt::ListContainersRequest all;
  rt::ListContainersResponse none;
  ASSERT_TRUE(r->rt->ListContainers(Call().get(), all, &none).ok());
  // The server and echo containers were never removed one by one, so an empty list shows that they
  // went with the sandbox. It also needs other tests on the shared engine to leave nothing behind.
  EXPECT_EQ(none.containers_size(), 0);
}

TEST(RuntimeOnEngine, ImagesThroughTheSocket) {
  auto engine = nb::SharedEngine();
  ASSERT_TRUE(engine.ok()) << engine.status().ToString();
  base::testing::TempDir dir("devedaruza-e2e");
  auto r = Runtime::Start(**engine, dir.File("root"), dir.File("runtime.sock"));
  ASSERT_TRUE(r);
  rt::ImageStatusRequest req;
  req.mutable_image()->set_image((*engine)->info().busybox_image);
  rt::ImageStatusResponse resp;
  ASSERT_TRUE(r->img->ImageStatus(Call().get(), req, &resp).ok());
  ASSERT_TRUE(resp.has_image());
  EXPECT_EQ(resp.image().repo_tags(0), (*engine)->info().busybox_image);
  // An image that is missing is not an error: the call succeeds and the response has no image set.
  req.mutable_image()->set_image("unicorv.local/absent:1");
  resp.Clear();
  ASSERT_TRUE(r->img->ImageStatus(Call().get(), req, &resp).ok());
  EXPECT_FALSE(resp.has_image());
  rt::ListImagesRequest lreq;
  rt::ListImagesResponse lresp;
  ASSERT_TRUE(r->img->ListImages(Call().get(), lreq, &lresp).ok());
  EXPECT_GE(lresp.images_size(), 2);
  // No registry is reachable: a pull fails with the engine's reason.
  rt::PullImageRequest pull;
  pull.mutable_image()->set_image("127.0.0.1:1/none:1");  // the bed's loopback: nothing listens
  rt::PullImageResponse pulled;
  auto ps = r->img->PullImage(Call().get(), pull, &pulled);
  EXPECT_FALSE(ps.ok());
  rt::RemoveImageRequest rm;
  rm.mutable_image()->set_image("unicorv.local/absent:1");
  rt::RemoveImageResponse removed;
  EXPECT_TRUE(r->img->RemoveImage(Call().get(), rm, &removed).ok());
  rt::ImageFsInfoResponse fs;
  EXPECT_EQ(r->img->ImageFsInfo(Call().get(), {}, &fs).error_message(), "not implemented");
}

namespace httpstream = ::unicorv::machinery::util::httpstream;
namespace spdy = ::unicorv::machinery::util::httpstream::spdy;

// The streaming URL of the runtime served over loopback, as the agent's
// "/cri/" path serves it, and a SPDY client of it.
struct StreamingFront {
  // Each request goes straight to the service through a plain pointer, so the runtime must outlive
  // the front; in the test it is declared first and therefore destroyed last.
  explicit StreamingFront(DockerService* s)
      : http([s](base::http::ServerRequest& r, base::http::ResponseWriter& w) { s->ServeHTTP(r, w); }) {}
  std::unique_ptr<httpstream::Connection> Dial(const std::string& url, const std::string& version) {
    auto up = spdy::testing::UpgradeTo(http.Url(url), {version});
    // The request can succeed and still bring no connection, when the server answers without
    // upgrading; the HTTP status is then shown. Callers get null in either case and must check.
    EXPECT_TRUE(up.ok() && up->conn) << (up.ok() ? std::to_string(up->resp.status) : up.status().ToString());
    return up.ok() ? std::move(up->conn) : nullptr;
  }
  std::shared_ptr<httpstream::Stream> Open(httpstream::Connection& c, const std::string& type,
                                           const std::string& port = "") {
    auto s = server::streaming::testing::OpenStream(c, type, port);
    EXPECT_TRUE(s) << "stream " << type << " refused";
    return s;
  }
  static std::string ReadAll(httpstream::Stream& s) { return server::streaming::testing::ReadToEnd(s); }
  // ws_peer.py's view of `url`: its JSON output.
  std::string WebSocket(const std::string& url, const std::string& protocol) {
    auto [out, ok] = server::streaming::testing::RunWsPeer("../../server/streaming/ws_peer.py", http.addr, url, protocol);
    EXPECT_TRUE(ok) << out;
    return out;
  }
  base::http::testing::TestServer http;
};

// Lower-case hex, two digits a byte: "hi\n" gives "68690a". The loop variable is unsigned because
// a negative char would index outside the table.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Exec, attach and port forwarding through the runtime interface's URLs,
// on real containers: the URL from the gRPC call, the stream over SPDY
// (version 4) or WebSocket.
TEST(RuntimeOnEngine, StreamsThroughTheStreamingServer) {
  auto engine = nb::SharedEngine();
  ASSERT_TRUE(engine.ok()) << engine.status().ToString();
  const std::string busybox = (*engine)->info().busybox_image;
  base::testing::TempDir dir("devedaruza-streams");
  std::filesystem::create_directories(dir.File("logs"));
  auto r = Runtime::Start(**engine, dir.File("root"), dir.File("run/runtime.sock"), /*streaming=*/true);
  ASSERT_TRUE(r);
  StreamingFront front(r->service.get());

  auto sb = SandboxConfig(dir.File("logs"));
  // The uid is part of the engine name, so this one keeps the sandbox apart from the lifecycle
  // test's on the shared engine.
  sb.mutable_metadata()->set_uid("streams-1");
  rt::RunPodSandboxRequest run;
  *run.mutable_config() = sb;
  rt::RunPodSandboxResponse ran;
  auto s = r->rt->RunPodSandbox(Call().get(), run, &ran);
  ASSERT_TRUE(s.ok()) << s.error_message();
  const std::string sid = ran.pod_sandbox_id();
  // Creates and starts a container in the sandbox and returns its id. It uses EXPECT, as ASSERT
  // needs a function that returns void. in sets both stdin and stdin_once, so the input ends with
  // the first client.
  auto start = [&](const std::string& name, std::vector<std::string> cmd, bool in) {
    rt::CreateContainerRequest req;
    req.set_pod_sandbox_id(sid);
    *req.mutable_config() = ContainerConfig(name, busybox, std::move(cmd));
    req.mutable_config()->set_stdin(in);
    req.mutable_config()->set_stdin_once(in);
    *req.mutable_sandbox_config() = sb;
    rt::CreateContainerResponse resp;
    auto cs = r->rt->CreateContainer(Call().get(), req, &resp);
    EXPECT_TRUE(cs.ok()) << cs.error_message();
    rt::StartContainerRequest st;
    st.set_container_id(resp.container_id());
    rt::StartContainerResponse started;
    auto ss = r->rt->StartContainer(Call().get(), st, &started);
    EXPECT_TRUE(ss.ok()) << ss.error_message();
    return resp.container_id();
  };
  // The page is written before httpd starts, and exec puts httpd in the shell's place. This
  // container also serves the exec stages, so it is stopped only near the end.
  const std::string web = start(
      "web", {"sh", "-c", "mkdir -p /www && echo hello-from-httpd > /www/index.html && exec httpd -f -p 8080 -h /www"},
      false);
  auto exec_url = [&](std::vector<std::string> cmd, bool in, bool tty) {
    rt::ExecRequest req;
    req.set_container_id(web);
    for (auto& a : cmd) req.add_cmd(a);
    req.set_stdin(in);
    req.set_tty(tty);
    rt::ExecResponse resp;
    auto st = r->rt->Exec(Call().get(), req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_TRUE(resp.url().starts_with("/cri/exec/")) << resp.url();
    return resp.url();
  };

  // echo hi: its output, then the exit status on the error stream.
  {
    auto conn = front.Dial(exec_url({"echo", "hi"}, false, false), httpstream::kStreamProtocolV4Name);
    ASSERT_TRUE(conn);
    auto error = front.Open(*conn, "error");
    auto out = front.Open(*conn, "stdout");
    auto err = front.Open(*conn, "stderr");
    EXPECT_EQ(StreamingFront::ReadAll(*out), "hi\n");
    EXPECT_EQ(StreamingFront::ReadAll(*error), R"({"metadata":{},"status":"Success"})");
  }
  // A non-zero exit, and standard input.
  {
    auto conn = front.Dial(exec_url({"sh", "-c", "cat; exit 3"}, true, false), httpstream::kStreamProtocolV4Name);
    ASSERT_TRUE(conn);
    auto error = front.Open(*conn, "error");
    auto in = front.Open(*conn, "stdin");
    auto out = front.Open(*conn, "stdout");
    auto err = front.Open(*conn, "stderr");
    ASSERT_TRUE(in->Write("typed in\n").ok());
    // Closing the stream is what ends cat; without it the shell never gets to exit 3 and the reads
    // below would block.
    ASSERT_TRUE(in->Close().ok());
    EXPECT_EQ(StreamingFront::ReadAll(*out), "typed in\n");
    std::string status = StreamingFront::ReadAll(*error);
    // A failed command is reported as a status with a reason, and the code itself travels as text
    // in a cause: "3".
    EXPECT_NE(status.find(R"("reason":"NonZeroExitCode")"), std::string::npos) << status;
    EXPECT_NE(status.find(R"({"reason":"ExitCode","message":"3"})"), std::string::npos) << status;
  }
  // A terminal whose size the client sets.
  {
    // The new size may arrive after the shell has started, so the script polls for it, 600 times
    // 0.1 second or about a minute at most, and then prints whatever size it has.
    auto conn = front.Dial(
        exec_url({"sh", "-c", "i=0; while [ \"$(stty size 2>/dev/null)\" != '40 100' ] && [ $i -lt 600 ]; do "
                              "i=$((i+1)); sleep 0.1; done; stty size"},
                 true, true),
        httpstream::kStreamProtocolV4Name);
    ASSERT_TRUE(conn);
    auto error = front.Open(*conn, "error");
    auto in = front.Open(*conn, "stdin");
    auto out = front.Open(*conn, "stdout");
    // With a terminal there is a resize stream and no stderr stream, as a terminal has a single
    // output.
    auto resize = front.Open(*conn, "resize");
    ASSERT_TRUE(resize->Write(R"({"Width":100,"Height":40})").ok());
    // stty prints rows before columns, so width 100 and height 40 read "40 100". The terminal
    // turns the newline into "\r\n".
    EXPECT_EQ(StreamingFront::ReadAll(*out), "40 100\r\n");
  }
  // The same exec over WebSocket (v4 binary channels).
  {
    std::string got = front.WebSocket(exec_url({"echo", "hi"}, false, false), "v4.channel.cvz.internal");
    // Each message is expected as channel number and hex payload: channel 1 is standard output,
    // here "68690a", and channel 3 the error stream with the final status.
    EXPECT_NE(got.find("[1, \"" + Hex("hi\n") + "\"]"), std::string::npos) << got;
    EXPECT_NE(got.find("[3, \"" + Hex(R"({"metadata":{},"status":"Success"})") + "\"]"), std::string::npos) << got;
  }
  // Attach to a container reading its standard input.
  {
    const std::string cat = start("cat", {"cat"}, true);
    rt::AttachRequest req;
    req.set_container_id(cat);
    req.set_stdin(true);
    rt::AttachResponse resp;
    auto st = r->rt->Attach(Call().get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    auto conn = front.Dial(resp.url(), httpstream::kStreamProtocolV4Name);
    ASSERT_TRUE(conn);
    auto error = front.Open(*conn, "error");
    auto in = front.Open(*conn, "stdin");
    auto out = front.Open(*conn, "stdout");
    auto err = front.Open(*conn, "stderr");
    ASSERT_TRUE(in->Write("ping over attach\n").ok());
    ASSERT_TRUE(in->Close().ok());
    EXPECT_EQ(StreamingFront::ReadAll(*out), "ping over attach\n");
  }
  // A port forward to the pod's web server.
  {
    rt::PortForwardRequest req;
    req.set_pod_sandbox_id(sid);
    rt::PortForwardResponse resp;
    auto st = r->rt->PortForward(Call().get(), req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    auto conn = front.Dial(resp.url(), "portforward.cvz.internal");
    ASSERT_TRUE(conn);
    std::string answer;
    // httpd may not be listening yet, so the request is repeated with a new pair of streams on the
    // same connection until the page comes back.
    WaitFor("the pod's web server to answer", [&] {
      auto error = front.Open(*conn, "error", "8080");
      auto data = front.Open(*conn, "data", "8080");
      if (!error || !data) return false;
      (void)data->Write("GET /index.html HTTP/1.0\r\n\r\n");
      (void)data->Close();
      answer = StreamingFront::ReadAll(*data);
      return answer.find("hello-from-httpd") != std::string::npos;
    });
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  }
  // A stopped container gets no URL.
  {
    rt::StopContainerRequest stop;
    stop.set_container_id(web);
    stop.set_timeout(1);
    rt::StopContainerResponse stopped;
    ASSERT_TRUE(r->rt->StopContainer(Call().get(), stop, &stopped).ok());
    rt::ExecRequest req;
    req.set_container_id(web);
    req.add_cmd("true");
    rt::ExecResponse resp;
    // The refusal comes from the gRPC call itself, before a URL exists; a client never gets to
    // dial.
    auto st = r->rt->Exec(Call().get(), req, &resp);
    EXPECT_FALSE(st.ok());
    EXPECT_NE(st.error_message().find("container not running"), std::string::npos) << st.error_message();
  }
  // The web and cat containers go with the sandbox. The lifecycle test counts the sandboxes on the
  // shared engine, so nothing may stay behind.
  rt::StopPodSandboxRequest sstop;
  sstop.set_pod_sandbox_id(sid);
  rt::StopPodSandboxResponse sstopped;
  EXPECT_TRUE(r->rt->StopPodSandbox(Call().get(), sstop, &sstopped).ok());
  rt::RemovePodSandboxRequest srm;
  srm.set_pod_sandbox_id(sid);
  rt::RemovePodSandboxResponse sremoved;
  EXPECT_TRUE(r->rt->RemovePodSandbox(Call().get(), srm, &sremoved).ok());
}

// An engine whose log driver writes no files the agent reads, and commands
// through the host's nsenter.
TEST(RuntimeOnEngine, NsenterExecAndLogsReadFromTheEngine) {
  // An engine of its own, because the log driver is set for the whole engine and the lifecycle
  // test needs log files it can read.
  auto engine = nb::Engine::Start({.log_driver = "local"});
  ASSERT_TRUE(engine.ok()) << engine.status().ToString();
  const std::string busybox = (*engine)->info().busybox_image;
  base::testing::TempDir dir("devedaruza-e2e");
  std::filesystem::create_directories(dir.File("logs"));
  auto r = Runtime::Start(**engine, dir.File("root"), dir.File("run/runtime.sock"), false, "nsenter");
  ASSERT_TRUE(r);
  auto client = libdocker::ConnectToDocker((*engine)->endpoint(), std::chrono::seconds(60), std::chrono::seconds(60));
  ASSERT_TRUE(client.ok());
  auto files = IsCRISupportedLogDriver(**client, {});
  ASSERT_TRUE(files.ok()) << files.status().ToString();
  // Checks the premise first: if this driver's files could be read, the log part below would prove
  // nothing about reading from the engine.
  EXPECT_FALSE(*files);

  auto sb = SandboxConfig(dir.File("logs"));
  rt::RunPodSandboxRequest run;
  *run.mutable_config() = sb;
  rt::RunPodSandboxResponse ran;
  auto s = r->rt->RunPodSandbox(Call().get(), run, &ran);
  ASSERT_TRUE(s.ok()) << s.error_message();
  rt::CreateContainerRequest req;
  req.set_pod_sandbox_id(ran.pod_sandbox_id());
  *req.mutable_config() = ContainerConfig(
      "app", busybox, {"sh", "-c", "echo one; echo two >&2; echo three > /tmp/marker; exec sleep 3600"});
  // The value holds a space, so the later check would notice it being split on the way through
  // nsenter.
  auto* env = req.mutable_config()->add_envs();
  env->set_key("GREETING");
  env->set_value("hi there");
  *req.mutable_sandbox_config() = sb;
  rt::CreateContainerResponse created;
  auto cs = r->rt->CreateContainer(Call().get(), req, &created);
  ASSERT_TRUE(cs.ok()) << cs.error_message();
  const std::string id = created.container_id();
  rt::StartContainerRequest start;
  start.set_container_id(id);
  rt::StartContainerResponse started;
  ASSERT_TRUE(r->rt->StartContainer(Call().get(), start, &started).ok());

  // The logs, read from the engine.
  StringSink out, err;
  WaitFor("both lines in the log", [&] {
    // A sink only appends, so without clearing a second try would see the lines twice and never
    // match.
    out.data.clear();
    err.data.clear();
    return GetContainerLogs(**client, {}, id, {}, &out, &err).ok() && out.data == "one\n" && err.data == "two\n";
  });
  StringSink stamped;
  // Both outputs go into one sink, since either line can be the last: the order between the two
  // streams is not fixed. The Z before the text ends the UTC time stamp.
  ASSERT_TRUE(GetContainerLogs(**client, {}, id, {.Timestamps = true, .TailLines = 1}, &stamped, &stamped).ok());
  EXPECT_TRUE(stamped.data.ends_with("Z two\n") || stamped.data.ends_with("Z one\n")) << stamped.data;
  EXPECT_EQ(std::count(stamped.data.begin(), stamped.data.end(), '\n'), 1) << stamped.data;

  // The container's file system, host name and environment, its exit code;
  // the capabilities are this process's, not the container's.
  WaitFor("the marker", [&] { return Exec(*r, id, {"cat", "/tmp/marker"}) == "three\n"; });
  int code = 0;
  EXPECT_EQ(Exec(*r, id, {"sh", "-c", "echo \"$(hostname)/$GREETING\"; exit 4"}, &code), "web/hi there\n");
  EXPECT_EQ(code, 4);
  auto caps = [](const std::string& status) {
    size_t at = status.find("CapEff:");
    return at == std::string::npos ? std::string() : status.substr(at, status.find('\n', at) - at);
  };
  std::string own = caps(base::ReadFile("/proc/self/status").value_or(""));
  // Without this check two empty results would compare equal and the test would pass for nothing.
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(caps(Exec(*r, id, {"cat", "/proc/self/status"})), own);

  rt::StopPodSandboxRequest stop;
  stop.set_pod_sandbox_id(ran.pod_sandbox_id());
  rt::StopPodSandboxResponse stopped;
  EXPECT_TRUE(r->rt->StopPodSandbox(Call().get(), stop, &stopped).ok());
  rt::RemovePodSandboxRequest rm;
  rm.set_pod_sandbox_id(ran.pod_sandbox_id());
  rt::RemovePodSandboxResponse removed;
  EXPECT_TRUE(r->rt->RemovePodSandbox(Call().get(), rm, &removed).ok());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza
