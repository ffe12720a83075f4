// The streaming server: turns the runtime interface's exec, attach and
// port-forward calls into one-use URLs, and serves those URLs with the
// remote-command and port-forward protocols against a streaming runtime.
//
// Thread safety: every operation may be called from any thread; the only
// shared state is the request cache.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"
#include "machinery/util/framer/io.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/server/portforward/portforward.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"
#include "pkg/corvlet/server/streaming/request_cache.h"

namespace unicorv::pkg::corvlet::server::streaming {

namespace framer = ::unicorv::machinery::util::framer;

struct Config {
  std::string Addr;                       // listen address of Start; host of a derived base URL
  std::optional<std::string> BaseURL;     // "/cri/", or "scheme://host/path"; unset: from Addr
  std::chrono::milliseconds StreamIdleTimeout{std::chrono::hours(4)};
  std::chrono::milliseconds StreamCreationTimeout{std::chrono::seconds(30)};
  std::vector<std::string> SupportedRemoteCommandProtocols;
  std::vector<std::string> SupportedPortForwardProtocols;
  std::optional<base::http::TlsFiles> TLSConfig;
  // Forwarded connections of all port-forward sessions at once.
  size_t MaxForwardedConnections = portforward::kMaxForwardedConnections;
  // How long a port's dial waits for its session's turn, and what the port
  // is told past it: the runtime's own time-out and its error, which a dial
  // holding the turn ends with at worst (zero: no bound). Clock: tests.
  std::chrono::milliseconds DialTurnTimeout{std::chrono::minutes(2)};
  base::Status DialTurnError = base::DeadlineExceeded("context deadline exceeded");
  base::clock::Clock* DialTurnClock = nullptr;
};
const Config& DefaultStreamingConfig();

// What does the work in the container. Exec sets *exit_code when the
// command ran and exited non-zero (its error then is the exit error).
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual base::Status Exec(const std::string& container_id, const std::vector<std::string>& cmd,
                            framer::ReadCloser* in, container::WriteCloser* out, container::WriteCloser* err, bool tty,
                            remotecommand::SizeQueue* resize, std::optional<int>* exit_code) = 0;
  virtual base::Status Attach(const std::string& container_id, framer::ReadCloser* in, container::WriteCloser* out,
                              container::WriteCloser* err, bool tty, remotecommand::SizeQueue* resize) = 0;
  // Exec and Attach whose output is copied without a thread of the
  // caller's while they run: true, and `done` gets what the call would
  // answer once (see remotecommand::Executor::StartExecInContainer); false:
  // nothing was started.
  virtual bool StartExec(const std::string& container_id, const std::vector<std::string>& cmd,
                         framer::ReadCloser* in, container::WriteCloser* out, container::WriteCloser* err, bool tty,
                         remotecommand::SizeQueue* resize, std::function<void(base::Status, std::optional<int>)> done) {
    return false;
  }
  virtual bool StartAttach(const std::string& container_id, framer::ReadCloser* in, container::WriteCloser* out,
                           container::WriteCloser* err, bool tty, remotecommand::SizeQueue* resize,
                           std::function<void(base::Status)> done) {
    return false;
  }
  virtual base::Status PortForward(const std::string& sandbox_id, int32_t port,
                                   container::ReadWriteCloser& stream) = 0;
  // The sandbox's port as a connection the server copies to on its loops
  // (no thread per forwarded connection); Unimplemented: PortForward.
  virtual base::Result<std::unique_ptr<base::http::HijackedConn>> DialPort(const std::string& /*sandbox_id*/,
                                                                           int32_t /*port*/) {
    return base::Unimplemented("dialling a port");
  }
  // Whether DialPort dials.
  virtual bool DialsPorts() const { return false; }
  // DialPort without waiting on the sandbox: true, and `done` gets what
  // DialPort would answer, once, before this returns or later on a loop;
  // false: nothing was started.
  using DialDone = std::function<void(base::Result<std::unique_ptr<base::http::HijackedConn>>)>;
  virtual bool DialPortLater(const std::string& /*sandbox_id*/, int32_t /*port*/, DialDone /*done*/) { return false; }
};

// NotFound "streaming method %s disabled".
base::Status ErrorStreamingDisabled(std::string_view method);
// The error as an HTTP answer: NotFound 404, ResourceExhausted 429 with
// Retry-After, anything else 500; the body is the error's text.
base::Status WriteError(const base::Status& err, base::http::ResponseWriter& w);

class Server {
 public:
  static std::unique_ptr<Server> New(Config config, std::shared_ptr<Runtime> runtime);

  base::Result<rt::ExecResponse> GetExec(const rt::ExecRequest& req);
  base::Result<rt::AttachResponse> GetAttach(const rt::AttachRequest& req);
  base::Result<rt::PortForwardResponse> GetPortForward(const rt::PortForwardRequest& req);
  // `hold` is kept until the request's session ended.
  void ServeHTTP(base::http::ServerRequest& r, base::http::ResponseWriter& w, std::shared_ptr<void> hold = nullptr);
  // Serves on Addr until `stop`; stay_up false is not built.
  base::Status Start(bool stay_up, std::stop_token stop = {});
  base::Status Stop();

  const Config& config() const { return config_; }
  RequestCache& cache() { return cache_; }

 private:
  Server(Config config, std::shared_ptr<Runtime> runtime);
  std::string BuildURL(const std::string& method, const std::string& token) const;
  void ServeExec(const rt::ExecRequest& req, base::http::ServerRequest& r, base::http::ResponseWriter& w,
                 std::shared_ptr<void> hold);
  void ServeAttach(const rt::AttachRequest& req, base::http::ServerRequest& r, base::http::ResponseWriter& w,
                   std::shared_ptr<void> hold);
  void ServePortForward(const rt::PortForwardRequest& req, base::http::ServerRequest& r,
                        base::http::ResponseWriter& w, std::shared_ptr<void> hold);

  Config config_;
  std::shared_ptr<Runtime> runtime_;
  RequestCache cache_;
  std::shared_ptr<portforward::ForwardBudget> forwards_;
  std::string origin_;  // "scheme://host" of the base, or "" for a relative one
  std::string dir_;     // the base path up to and with its last "/"
};

}  // namespace unicorv::pkg::corvlet::server::streaming
