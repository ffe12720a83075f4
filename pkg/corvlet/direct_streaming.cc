#include "pkg/corvlet/direct_streaming.h"

#include <fmt/format.h>

#include <memory>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/httpstream/httpstream.h"
#include "pkg/corvlet/container/exec_exit.h"
#include "pkg/corvlet/server/portforward/portforward.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"

namespace unicorv::pkg::corvlet {
namespace {

namespace rc = server::remotecommand;
namespace pf = server::portforward;
namespace framer = ::unicorv::machinery::util::framer;

// The protocols' callbacks over the runtime: pods and containers by name,
// looked up when the streams are ready.
class Joiner final : public rc::Executor, public rc::Attacher, public pf::PortForwarder {
 public:
  Joiner(container::DirectStreamingRuntime& rt, std::shared_ptr<const DirectStreamingTargets> targets)
      : rt_(rt), keep_(std::move(targets)), targets_(*keep_) {}

  base::Status ExecInContainer(const std::string& pod, const std::string& uid, const std::string& name,
                               const std::vector<std::string>& cmd, framer::ReadCloser* in,
                               container::WriteCloser* out, container::WriteCloser* err, bool tty,
                               rc::SizeQueue* resize, std::chrono::milliseconds timeout,
                               std::optional<rc::ExitCode>* exit) override {
    UNICORV_ASSIGN_OR_RETURN(auto c, Container(pod, uid, name));
    auto* reporter = dynamic_cast<container::ExecExitReporter*>(&rt_);
    if (!reporter) return rt_.ExecInContainer(c->ID, cmd, in, out, err, tty, resize, timeout);
    std::optional<int> code;
    base::Status st = reporter->ExecInContainerWithExit(c->ID, cmd, in, out, err, tty, resize, timeout, &code);
    if (code && exit) *exit = rc::ExitCode{.code = *code};
    return st;
  }
  base::Status AttachContainer(const std::string& pod, const std::string& uid, const std::string& name,
                               framer::ReadCloser* in, container::WriteCloser* out, container::WriteCloser* err,
                               bool tty, rc::SizeQueue* resize) override {
    UNICORV_ASSIGN_OR_RETURN(auto c, Container(pod, uid, name));
    return rt_.AttachContainer(c->ID, in, out, err, tty, resize);
  }
  base::Status PortForward(const std::string& pod, const std::string& uid, int32_t port,
                           container::ReadWriteCloser& stream) override {
    UNICORV_ASSIGN_OR_RETURN(container::Pod p, targets_.pod(pod, uid));
    if (p.IsEmpty()) return base::NotFound(fmt::format("pod not found ({})", base::strings::Quote(pod)));
    return rt_.PortForward(p, port, stream);
  }

 private:
  base::Result<container::ContainerPtr> Container(const std::string& pod, const std::string& uid,
                                                  const std::string& name) {
    UNICORV_ASSIGN_OR_RETURN(auto c, targets_.container(pod, uid, name));
    if (!c) return base::NotFound(fmt::format("container not found ({})", base::strings::Quote(name)));
    return c;
  }

  container::DirectStreamingRuntime& rt_;
  const std::shared_ptr<const DirectStreamingTargets> keep_;  // a session may outlive its handler
  const DirectStreamingTargets& targets_;
};

}  // namespace

server::DirectStreaming NewDirectStreaming(container::DirectStreamingRuntime& rt, DirectStreamingTargets targets,
                                           std::chrono::milliseconds idle_timeout) {
  auto shared = std::make_shared<const DirectStreamingTargets>(std::move(targets));
  const rc::ServeOptions serve{.idle_timeout = idle_timeout,
                               .protocols = machinery::util::httpstream::SupportedStreamingProtocols()};
  // The node's forwarded connections, shared out by whom a session is for,
  // as the runtime streaming server's are: each holds a process and threads.
  auto forwards = std::make_shared<pf::ForwardBudget>(pf::kMaxForwardedConnections);
  server::DirectStreaming d;
  // With the request's place kept by the session, a session on its
  // connection's loop lets its handler go once it started.
  d.Exec = [&rt, shared, serve](base::http::ServerRequest& r, base::http::ResponseWriter& w, const std::string& pod,
                                const std::string& uid, const std::string& container,
                                const std::vector<std::string>& cmd, const server::StreamOptions& opts,
                                std::shared_ptr<void> hold) {
    rc::ServeOptions o = serve;
    o.hold = std::move(hold);
    rc::ServeExec(w, r, std::make_shared<Joiner>(rt, shared), pod, uid, container, cmd, opts, o);
  };
  d.Attach = [&rt, shared, serve](base::http::ServerRequest& r, base::http::ResponseWriter& w, const std::string& pod,
                                  const std::string& uid, const std::string& container, const std::vector<std::string>&,
                                  const server::StreamOptions& opts, std::shared_ptr<void> hold) {
    rc::ServeOptions o = serve;
    o.hold = std::move(hold);
    rc::ServeAttach(w, r, std::make_shared<Joiner>(rt, shared), pod, uid, container, opts, o);
  };
  d.PortForward = [&rt, shared, idle_timeout, forwards](base::http::ServerRequest& r, base::http::ResponseWriter& w,
                                                        const std::string& pod, const std::string& uid,
                                                        const server::PortForwardOptions& opts,
                                                        std::shared_ptr<void> hold) {
    pf::ServePortForward(w, r, std::make_shared<Joiner>(rt, shared), pod, uid, opts,
                         {.idle_timeout = idle_timeout, .budget = forwards, .hold = std::move(hold)});
  };
  return d;
}

}  // namespace unicorv::pkg::corvlet
