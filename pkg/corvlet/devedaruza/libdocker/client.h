// The engine client contract: every engine operation the runtime makes, over
// the engine's HTTP API (docker_client.h) or in memory (fake_client.h), and
// the error kinds callers tell apart.
//
// Every operation takes the caller's CallContext: its cancellation and
// deadline bound the engine request beside the client's own time-outs, so a
// runtime call whose caller has gone stops waiting on the engine.
//
// Thread safety: implementations are called from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/devedaruza/libdocker/types.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

// The caller's side of one operation.
struct CallContext {
  std::stop_token cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A streaming call's client is gone: its streams end, what it started
  // in the container goes on (StreamOptions::ClientGone).
  std::stop_token client_gone;
};

// Byte streams of the streaming operations. A source answers 0 at its end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // Makes a blocked and every later Read answer 0: the stream's other side
  // has ended and the copy must not outlive the call.
  virtual void Interrupt() {}
  // Hands the bytes to `f` as they arrive (and then the end), on a thread
  // that must not wait, so the caller needs no thread reading the source.
  // Answers the function that gives room back for `n` bytes once they went
  // on (callable from any thread, as long as anyone holds it): the source
  // lets at most its window be given to `f` ahead of it. Null: no pushing,
  // Read it.
  using PushFunc = std::function<void(std::string_view data, bool end)>;
  using CreditFunc = std::function<void(size_t n)>;
  virtual CreditFunc Push(PushFunc f) { return nullptr; }
};
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual base::Status Write(std::string_view data) = 0;
  virtual void Close() {}
};

struct StreamOptions {
  bool RawTerminal = false;          // one raw stream, not the 8-byte framed one
  ByteSource* InputStream = nullptr;  // null: the input is closed at once
  ByteSink* OutputStream = nullptr;   // null: discarded
  ByteSink* ErrorStream = nullptr;
  // Called once when an interactive exec has been attached, before its
  // streams are pumped.
  std::function<void()> ExecStarted;
  // Requested once the streams' client is gone: the copy ends at once with
  // kErrClientGone (a quiet command would hold it for ever), and what runs
  // in the container goes on.
  std::stop_token ClientGone;
  // Set: an attach or exec answers once its streams run, and the output is
  // copied on the engine connection's loop, so no thread waits on it; Done
  // gets what the call would have answered, once, on a thread that must not
  // wait. The sinks must not wait then either: Full answers whether they
  // hold enough now, and then calls `room` once (from any thread) when
  // they took it; reading the engine waits for that. Where the streams
  // cannot go on a loop, the call holds them as without Done and Done gets
  // their end before it answers. An error answered means Done is never
  // called.
  std::function<void(base::Status)> Done;
  std::function<bool(std::function<void()> room)> Full;
};
inline constexpr base::ErrorKind kErrClientGone{base::Code::kUnavailable, "the client of the stream is gone"};

// "no such image: %q" with the asked id or reference.
inline constexpr base::ErrorKind kErrImageNotFound{base::Code::kNotFound, "no such image"};
base::Status ImageNotFoundError(std::string_view id);
bool IsImageNotFoundError(const base::Status& s);
// Whether an error carries the engine's own words for an image it does not
// hold ("No such image:"); an absent error does not.
bool IsEngineImageNotFoundError(const base::Status& s);

// A request that outlived its deadline: "operation timeout: context deadline exceeded".
inline constexpr base::ErrorKind kErrOperationTimeout{base::Code::kDeadlineExceeded, "operation timeout"};
base::Status OperationTimeout();

// The engine's answer for a container it does not hold ("No such container:
// <id>"); the client gives it this kind where it reads the engine's answer.
inline constexpr base::ErrorKind kErrContainerNotFound{base::Code::kNotFound, "no such container"};
// An error of that kind whose words name the container by an engine ID
// (lower-case letters and digits) after "No such container: ".
bool IsContainerNotFoundError(const base::Status& s);

// A duration as the engine client's log lines print it: "2m0s", "1m0s".
std::string DurationText(std::chrono::nanoseconds d);

// A pull the registry's gateway refused (502, 503 or 504 in the engine's
// error record): worth a retry later.
inline constexpr base::ErrorKind kErrRegistryGateway{base::Code::kUnavailable, "registry gateway error"};

class Interface {
 public:
  virtual ~Interface() = default;
  using Ctx = CallContext;

  virtual base::Status AttachToContainer(const Ctx& ctx, const std::string& id, const EngineAttachOptions& opts,
                                         const StreamOptions& streams) = 0;
  virtual base::Result<EngineContainerCreateResponse> CreateContainer(const Ctx& ctx,
                                                                      EngineContainerCreateConfig& config) = 0;
  virtual base::Result<EngineExecCreateResponse> CreateExec(const Ctx& ctx, const std::string& id,
                                                            const EngineExecConfig& config) = 0;
  virtual base::Result<std::vector<EngineImageHistoryEntry>> ImageHistory(const Ctx& ctx, const std::string& id) = 0;
  virtual base::Result<EngineInfo> Info(const Ctx& ctx) = 0;
  virtual base::Result<EngineContainerDetails> InspectContainer(const Ctx& ctx, const std::string& id) = 0;
  virtual base::Result<EngineExecDetails> InspectExec(const Ctx& ctx, const std::string& id) = 0;
  virtual base::Result<EngineImageDetails> InspectImageByID(const Ctx& ctx, const std::string& id) = 0;
  virtual base::Result<EngineImageDetails> InspectImageByRef(const Ctx& ctx, const std::string& ref) = 0;
  virtual base::Result<std::vector<EngineContainerSummary>> ListContainers(const Ctx& ctx,
                                                                           const EngineContainerListOptions& opts) = 0;
  virtual base::Result<std::vector<EngineImageSummary>> ListImages(const Ctx& ctx,
                                                                   const EngineImageListOptions& opts) = 0;
  virtual base::Status Logs(const Ctx& ctx, const std::string& id, const EngineLogsOptions& opts,
                            const StreamOptions& streams) = 0;
  virtual base::Status PullImage(const Ctx& ctx, const std::string& image, const EngineAuthConfig& auth,
                                 const EngineImagePullOptions& opts) = 0;
  virtual base::Status RemoveContainer(const Ctx& ctx, const std::string& id,
                                       const EngineContainerRemoveOptions& opts) = 0;
  virtual base::Result<std::vector<EngineImageDeleteEntry>> RemoveImage(const Ctx& ctx, const std::string& image,
                                                                        const EngineImageRemoveOptions& opts) = 0;
  virtual base::Status ResizeContainerTTY(const Ctx& ctx, const std::string& id, unsigned height,
                                          unsigned width) = 0;
  virtual base::Status ResizeExecTTY(const Ctx& ctx, const std::string& id, unsigned height, unsigned width) = 0;
  virtual base::Status StartContainer(const Ctx& ctx, const std::string& id) = 0;
  virtual base::Status StartExec(const Ctx& ctx, const std::string& id, const EngineExecStartOptions& opts,
                                 const StreamOptions& streams) = 0;
  virtual base::Status StopContainer(const Ctx& ctx, const std::string& id, int64_t grace_seconds) = 0;
  virtual base::Result<EngineVersion> Version(const Ctx& ctx) = 0;
};

// "fake://" gives the in-memory engine. Any other endpoint is
// "scheme://address" with the scheme "unix" (the runtime speaks to a local
// engine only); an empty one reads DOCKER_HOST, else the default socket,
// and asks for the API version in DOCKER_API_VERSION until it pins the
// engine's.
// Fails, never ends the process: the caller's restart loop decides.
// `request_timeout` zero: 119 s.
base::Result<std::shared_ptr<Interface>> ConnectToDocker(const std::string& endpoint,
                                                         std::chrono::milliseconds request_timeout,
                                                         std::chrono::milliseconds image_pull_progress_deadline);

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
