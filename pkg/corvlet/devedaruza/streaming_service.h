// The streaming side of the runtime shim: commands in containers, attach
// and port forwarding, as one-use URLs of the streaming server and as the
// live streams that server runs.
//
// Thread safety: stateless over the engine client; any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/port_dial.h"
#include "pkg/corvlet/devedaruza/service_options.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"
#include "pkg/corvlet/server/streaming/server.h"

namespace unicorv::pkg::corvlet::devedaruza {

// What a finished exec reports.
struct ExecExit {
  int64_t exit_code = 0;
};
inline constexpr base::ErrorKind kErrExecExited{base::Code::kUnknown, "Error executing in Docker Container"};

using server::streaming::ErrorStreamingDisabled;

class StreamingService {
 public:
  // `client` (not instrumented: streams are long) outlives the service;
  // `nsenter`, when set, is the program commands run through instead of
  // the engine's exec; `config` unset: no streaming server. `clock` (null:
  // the real one) times the asks for a loop session's exit code.
  StreamingService(libdocker::Interface& client, std::optional<std::string> nsenter,
                   const std::optional<server::streaming::Config>& config, base::clock::Clock* clock = nullptr);
  // Waits for the exit codes still being asked for: their tasks use the
  // service and its client.
  ~StreamingService();

  // A command that ran and exited non-zero gives its output and a
  // kErrExecExited error; `exit_code` receives the code.
  base::Status ExecSync(const Ctx& ctx, const std::string& id, const std::vector<std::string>& cmd,
                        std::chrono::seconds timeout, std::string* out, std::string* err, int* exit_code);
  // A one-use URL of the streaming server once the container (the sandbox)
  // is found running; without a streaming server ErrorStreamingDisabled.
  base::Result<rt::ExecResponse> Exec(const Ctx& ctx, const rt::ExecRequest& req);
  base::Result<rt::AttachResponse> Attach(const Ctx& ctx, const rt::AttachRequest& req);
  base::Result<rt::PortForwardResponse> PortForward(const Ctx& ctx, const rt::PortForwardRequest& req);

  // Live streams. Exec runs in the engine, as the container's user, in its
  // namespaces and under its seccomp profile; with `nsenter` set, through
  // that program as this process's user instead.
  base::Status StreamExec(const Ctx& ctx, const std::string& id, const std::vector<std::string>& cmd,
                          libdocker::ByteSource* in, libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                          int* exit_code, server::remotecommand::SizeQueue* resize = nullptr);
  // Terminal sizes from `resize` go to the container's terminal; the queue
  // is closed when the call returns.
  base::Status StreamAttach(const Ctx& ctx, const std::string& id, libdocker::ByteSource* in,
                            libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                            server::remotecommand::SizeQueue* resize = nullptr);
  // StreamExec and StreamAttach whose output the engine client copies on
  // its connection's loop (libdocker::StreamOptions::Done): the sinks never
  // wait, `full` telling when they hold enough. `done` gets what the call
  // would answer (and the exit code) once, on a thread that must not wait
  // (an exec's exit code is asked for on a pool, one ask a task, the next
  // on a timer: a command still seen running holds no thread meanwhile);
  // the streams and `resize` must live until then.
  using Full = std::function<bool(std::function<void()> room)>;
  void StartStreamExec(const Ctx& ctx, const std::string& id, const std::vector<std::string>& cmd,
                       libdocker::ByteSource* in, libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                       server::remotecommand::SizeQueue* resize, Full full,
                       std::function<void(base::Status, int exit_code)> done);
  void StartStreamAttach(const Ctx& ctx, const std::string& id, libdocker::ByteSource* in, libdocker::ByteSink* out,
                         libdocker::ByteSink* err, bool tty, server::remotecommand::SizeQueue* resize, Full full,
                         std::function<void(base::Status)> done);
  // Splices `stream` to the TCP port on the sandbox's loopback.
  base::Status StreamPortForward(const Ctx& ctx, const std::string& sandbox_id, int32_t port,
                                 libdocker::ByteSource* in, libdocker::ByteSink* out);
  // The TCP port on the sandbox's loopback, connected: a descriptor the
  // caller owns.
  base::Result<int> DialPortForward(const Ctx& ctx, const std::string& sandbox_id, int32_t port);
  // The same without waiting on the pod: the engine's calls run here, the
  // connect is waited for on the loops (at most the dial's limit). `done`
  // gets the connection or why none, once: here when that is known at
  // once, else on a loop.
  void DialPortForwardLater(const Ctx& ctx, const std::string& sandbox_id, int32_t port, PortDialDone done);

  // The streaming server's URLs (404 without a streaming server).
  // `hold` is kept until the request's session ended.
  void ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w, std::shared_ptr<void> hold = nullptr);

 private:
  base::Result<libdocker::EngineContainerDetails> CheckContainerStatus(const Ctx& ctx, const std::string& id);
  // After an exec's streams ended with `started`: its exit code, or a kill
  // of a command whose caller's time ran out.
  base::Status ExecEnded(const Ctx& ctx, const std::string& container_id, const std::string& exec_id,
                         base::Status started, int* exit_code);
  // ExecEnded for a session whose streams ended well, as pool tasks and
  // timers (exit_asks.cc).
  struct ExitAsk;
  void AskExit(std::shared_ptr<ExitAsk> ask);
  void AskExitNow(const std::shared_ptr<ExitAsk>& ask);
  void AskExitLater(std::shared_ptr<ExitAsk> ask);
  void ExitKnown(const std::shared_ptr<ExitAsk>& ask, base::Status st, int code);
  // Counts an exit-code task in, or out (the destructor waits for none).
  void EndingIn();
  void EndingOut();

  libdocker::Interface& client_;
  std::optional<std::string> nsenter_;
  base::clock::Clock& clock_;
  base::Mutex ending_mu_;
  base::CondVar ending_cv_;
  int ending_ GUARDED_BY(ending_mu_) = 0;  // exit-code asks queued, running or timed
  // Asks whose timer found the pool's queue full: the next ask to end
  // submits them again (a timer may not run what a refusal would).
  std::vector<std::shared_ptr<ExitAsk>> refused_ GUARDED_BY(ending_mu_);
  std::unique_ptr<server::streaming::Server> streaming_;
};

// The streaming server's runtime over the service's live streams; the
// service outlives it.
std::shared_ptr<server::streaming::Runtime> NewStreamingRuntime(StreamingService* service);

}  // namespace unicorv::pkg::corvlet::devedaruza
