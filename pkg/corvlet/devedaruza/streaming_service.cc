#include "pkg/corvlet/devedaruza/streaming_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/http/ready.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/worker_pool.h"
#include "pkg/corvlet/devedaruza/exit_asks.h"
#include "pkg/corvlet/devedaruza/helpers.h"
#include "pkg/corvlet/devedaruza/nsenter_exec.h"
#include "pkg/corvlet/devedaruza/port_dial.h"
#include "pkg/corvlet/devedaruza/security.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

namespace {

struct BufferSink : libdocker::ByteSink {
  std::string* buf;
  explicit BufferSink(std::string* b) : buf(b) {}
  base::Status Write(std::string_view d) override {
    buf->append(d);
    return base::OkStatus();
  }
};

// What one read of a forwarded stream takes at most.
constexpr size_t kForwardBuffer = 256 << 10;

// How long a dial of a pod's port may wait. A port on the sandbox's
// loopback that listens takes the connection at once; one whose pod never
// takes its connections (a full backlog, dropped SYNs) would otherwise
// hold the dialling thread for the kernel's retries, some two minutes.
constexpr auto kDialTimeout = std::chrono::seconds(10);

// How long one size may take the engine.
constexpr auto kResizeTimeout = std::chrono::seconds(10);

// Where sizes go to the engine: never the thread that decoded them, which
// may be a connection's loop that an engine call would hold up for every
// other connection it drives.
base::WorkerPool& ResizePool() {
  static auto* pool = new base::WorkerPool({.name = "tty-resize", .max_threads = 4, .max_queue = 4096});
  return *pool;
}

// The engine's side of one session's streams, the same for a call that
// waits and one whose output is copied on a loop.
libdocker::StreamOptions SessionStreams(const Ctx& ctx, libdocker::ByteSource* in, libdocker::ByteSink* out,
                                        libdocker::ByteSink* err, bool tty) {
  libdocker::StreamOptions so;
  so.InputStream = in;
  so.OutputStream = out;
  so.ErrorStream = err;
  so.RawTerminal = tty;
  so.ClientGone = ctx.client_gone;
  return so;
}

libdocker::EngineAttachOptions AttachStreams(libdocker::ByteSource* in, libdocker::ByteSink* out,
                                             libdocker::ByteSink* err) {
  libdocker::EngineAttachOptions o;
  o.Stream = true;
  o.Stdin = in != nullptr;
  o.Stdout = out != nullptr;
  o.Stderr = err != nullptr;
  return o;
}

libdocker::EngineExecConfig ExecStreams(const std::vector<std::string>& cmd, libdocker::ByteSource* in,
                                        libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty) {
  libdocker::EngineExecConfig ec;
  ec.Cmd = cmd;
  ec.AttachStdin = in != nullptr;
  ec.AttachStdout = out != nullptr;
  ec.AttachStderr = err != nullptr;
  ec.Tty = tty;
  return ec;
}

// Hands a terminal's sizes to the engine, from Start until the end of the
// call that owns it, one at a time on the resize pool: the latest size
// waiting goes next, the ones it replaced are passed over, and so are zero
// sizes. A size under way when the call ends still completes.
class ResizeLoop {
 public:
  using ResizeFunc = std::function<base::Status(const Ctx& ctx, unsigned h, unsigned w)>;
  explicit ResizeLoop(server::remotecommand::SizeQueue* q) : q_(q) {}
  ~ResizeLoop() { End(); }
  // No size goes after this; the queue is not used again (its owner may
  // free it). Not at once with Start.
  void End() {
    if (q_) q_->Close();
    if (sizes_) sizes_->Stop();
    q_ = nullptr;
  }
  void Start(ResizeFunc resize) {
    if (!q_ || sizes_) return;
    sizes_ = std::make_shared<Sizes>(std::move(resize));
    q_->Deliver([sizes = sizes_](container::TerminalSize s) {
      if (s.Width == 0 || s.Height == 0) return;
      sizes->Offer(s);
    });
  }

 private:
  class Sizes : public std::enable_shared_from_this<Sizes> {
   public:
    explicit Sizes(ResizeFunc f) : resize_(std::move(f)) {}
    // Never waits: the decoder may be a connection's loop.
    void Offer(container::TerminalSize s) {
      base::MutexLock l(mu_);
      if (stopped_) return;
      next_ = s;
      if (running_) return;
      running_ = true;
      if (!ResizePool().TrySubmitHolding([self = shared_from_this()] { self->Run(); })) {
        running_ = false;
        next_.reset();
        base::LogError("Failed to resize the terminal: too many resizes waiting");
      }
    }
    void Stop() {
      base::MutexLock l(mu_);
      stopped_ = true;
      next_.reset();
    }

   private:
    void Run() {
      for (;;) {
        container::TerminalSize s;
        {
          base::MutexLock l(mu_);
          if (!next_ || stopped_) {
            running_ = false;
            return;
          }
          s = *next_;
          next_.reset();
        }
        Ctx ctx;
        ctx.deadline = std::chrono::steady_clock::now() + kResizeTimeout;
        if (auto st = resize_(ctx, s.Height, s.Width); !st.ok()) {
          base::LogError("Failed to resize the terminal: {}", st.message());
        }
      }
    }

    const ResizeFunc resize_;
    base::Mutex mu_;
    std::optional<container::TerminalSize> next_ GUARDED_BY(mu_);
    bool running_ GUARDED_BY(mu_) = false;
    bool stopped_ GUARDED_BY(mu_) = false;
  };

  server::remotecommand::SizeQueue* q_;
  std::shared_ptr<Sizes> sizes_;
};

}  // namespace

StreamingService::StreamingService(libdocker::Interface& client, std::optional<std::string> nsenter,
                                   const std::optional<server::streaming::Config>& config, base::clock::Clock* clock)
    : client_(client), nsenter_(std::move(nsenter)), clock_(clock ? *clock : base::clock::RealClock::Get()) {
  if (config) streaming_ = server::streaming::Server::New(*config, NewStreamingRuntime(this));
}

StreamingService::~StreamingService() {
  base::MutexLock lock(ending_mu_);
  while (ending_ > 0) ending_cv_.Wait(lock);
}

void StreamingService::EndingIn() {
  base::MutexLock lock(ending_mu_);
  ++ending_;
}

void StreamingService::EndingOut() {
  base::MutexLock lock(ending_mu_);
  if (--ending_ == 0) ending_cv_.NotifyAll();
}

void StreamingService::ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w,
                                 std::shared_ptr<void> hold) {
  if (streaming_) return streaming_->ServeHTTP(req, w, std::move(hold));
  (void)w.Send(base::http::PlainError(404, "404 page not found"));
}

base::Result<libdocker::EngineContainerDetails> StreamingService::CheckContainerStatus(const Ctx& ctx,
                                                                                    const std::string& id) {
  UNICORV_ASSIGN_OR_RETURN(auto c, client_.InspectContainer(ctx, id));
  if (!c.State.Running) return base::FailedPrecondition("container not running (" + c.Id + ")");
  return c;
}

base::Status StreamingService::StreamExec(const Ctx& ctx, const std::string& id, const std::vector<std::string>& cmd,
                                       libdocker::ByteSource* in, libdocker::ByteSink* out, libdocker::ByteSink* err,
                                       bool tty, int* exit_code, server::remotecommand::SizeQueue* resize) {
  // Whatever way this returns, the resizing below ends with it.
  ResizeLoop sizes(resize);
  UNICORV_ASSIGN_OR_RETURN(auto c, CheckContainerStatus(ctx, id));
  if (nsenter_) return NsenterExec(ctx, *nsenter_, c, cmd, in, out, err, tty, resize, exit_code);
  libdocker::EngineExecConfig ec = ExecStreams(cmd, in, out, err, tty);
  auto exec = client_.CreateExec(ctx, c.Id, ec);
  if (!exec.ok()) {
    return base::Status(exec.status().code(),
                        "failed to exec in container - Exec setup failed - " + exec.status().message());
  }
  libdocker::StreamOptions so = SessionStreams(ctx, in, out, err, tty);
  // Sizes are applied only once the engine runs the exec.
  so.ExecStarted = [&] {
    sizes.Start([this, exec_id = exec->Id](const Ctx& c, unsigned h, unsigned w) {
      return client_.ResizeExecTTY(c, exec_id, h, w);
    });
  };
  return ExecEnded(ctx, c.Id, exec->Id, client_.StartExec(ctx, exec->Id, {false, tty}, so), exit_code);
}

base::Status StreamingService::ExecEnded(const Ctx& ctx, const std::string& container_id, const std::string& exec_id,
                                         base::Status started, int* exit_code) {
  if (!started.ok()) {
    if (base::Is(started, libdocker::kErrOperationTimeout) || started.code() == base::Code::kCancelled) {
      // The caller's time is up: the command must not run on unseen.
      if (auto d = client_.InspectExec({}, exec_id); d.ok() && d->Running && d->Pid > 0) {
        ::kill(static_cast<pid_t>(d->Pid), SIGKILL);
      }
    }
    return started;
  }
  for (int i = 0; i < kExitAsks; ++i) {
    if (i > 0 && !base::SleepFor(ctx.cancel, kExitAskGap)) return base::Cancelled("context canceled");
    UNICORV_ASSIGN_OR_RETURN(auto d, client_.InspectExec(ctx, exec_id));
    if (!d.Running) return ExitStatus(d, exit_code);
  }
  base::LogError("Exec session {} in container {} terminated but process still running!", exec_id, container_id);
  return base::OkStatus();
}

void StreamingService::StartStreamExec(const Ctx& ctx, const std::string& id, const std::vector<std::string>& cmd,
                                       libdocker::ByteSource* in, libdocker::ByteSink* out, libdocker::ByteSink* err,
                                       bool tty, server::remotecommand::SizeQueue* resize, Full full,
                                       std::function<void(base::Status, int)> done) {
  // The resizing ends with the output, before `done` (which may free the
  // queue), whichever way it ends.
  auto sizes = std::make_shared<ResizeLoop>(resize);
  auto c = CheckContainerStatus(ctx, id);
  if (!c.ok()) {
    sizes->End();
    return done(c.status(), 0);
  }
  if (nsenter_) {
    int code = 0;
    base::Status st = NsenterExec(ctx, *nsenter_, *c, cmd, in, out, err, tty, resize, &code);
    sizes->End();
    return done(std::move(st), code);
  }
  libdocker::EngineExecConfig ec = ExecStreams(cmd, in, out, err, tty);
  auto exec = client_.CreateExec(ctx, c->Id, ec);
  if (!exec.ok()) {
    sizes->End();
    return done(base::Status(exec.status().code(),
                             "failed to exec in container - Exec setup failed - " + exec.status().message()),
                0);
  }
  libdocker::StreamOptions so = SessionStreams(ctx, in, out, err, tty);
  so.Full = std::move(full);
  so.ExecStarted = [this, sizes, exec_id = exec->Id] {
    sizes->Start([this, exec_id](const Ctx& c, unsigned h, unsigned w) {
      return client_.ResizeExecTTY(c, exec_id, h, w);
    });
  };
  // The exit code is asked for off the engine connection's loop, which the
  // engine's answer would hold up.
  so.Done = [this, ctx, sizes, cid = c->Id, exec_id = exec->Id, done](base::Status started) {
    sizes->End();
    if (started.ok()) {
      auto ask = std::make_shared<ExitAsk>();
      ask->ctx = ctx;
      ask->container_id = cid;
      ask->exec_id = exec_id;
      ask->done = done;
      return AskExit(std::move(ask));
    }
    // The kill of a command whose caller's time ran out: one task.
    auto end = [this, ctx, cid, exec_id, done, started] {
      int code = 0;
      base::Status st = ExecEnded(ctx, cid, exec_id, started, &code);
      done(std::move(st), code);
      EndingOut();
    };
    EndingIn();
    if (!ExecEndPool().TrySubmitHolding(end)) {
      EndingOut();
      base::LogError("Exec session {} in container {} ended with no room to ask for its exit code", exec_id, cid);
      done(base::Unavailable("too many exec sessions ending at once"), 0);
    }
  };
  base::Status st = client_.StartExec(ctx, exec->Id, {false, tty}, so);
  if (!st.ok()) {
    int code = 0;
    sizes->End();
    done(ExecEnded(ctx, c->Id, exec->Id, std::move(st), &code), code);
  }
}

base::Status StreamingService::ExecSync(const Ctx& ctx, const std::string& id, const std::vector<std::string>& cmd,
                                     std::chrono::seconds timeout, std::string* out, std::string* err,
                                     int* exit_code) {
  Ctx bounded = ctx;
  // The time-out is the runtime caller's: one past what a deadline can hold
  // (over a century) bounds nothing, where adding it to now overflowed.
  constexpr std::chrono::seconds kLongestTimeout{int64_t{1} << 32};
  if (timeout.count() > 0 && timeout <= kLongestTimeout) {
    auto d = std::chrono::steady_clock::now() + timeout;
    if (!bounded.deadline || d < *bounded.deadline) bounded.deadline = d;
  }
  BufferSink o(out), e(err);
  *exit_code = 0;
  return StreamExec(bounded, id, cmd, nullptr, &o, &e, false, exit_code);
}

base::Status StreamingService::StreamAttach(const Ctx& ctx, const std::string& id, libdocker::ByteSource* in,
                                         libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                                         server::remotecommand::SizeQueue* resize) {
  ResizeLoop sizes(resize);
  UNICORV_RETURN_IF_ERROR(CheckContainerStatus(ctx, id).status());
  sizes.Start([this, id](const Ctx& c, unsigned h, unsigned w) { return client_.ResizeContainerTTY(c, id, h, w); });
  libdocker::EngineAttachOptions o = AttachStreams(in, out, err);
  libdocker::StreamOptions so = SessionStreams(ctx, in, out, err, tty);
  return client_.AttachToContainer(ctx, id, o, so);
}

void StreamingService::StartStreamAttach(const Ctx& ctx, const std::string& id, libdocker::ByteSource* in,
                                         libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                                         server::remotecommand::SizeQueue* resize, Full full,
                                         std::function<void(base::Status)> done) {
  auto sizes = std::make_shared<ResizeLoop>(resize);
  if (auto c = CheckContainerStatus(ctx, id); !c.ok()) {
    sizes->End();
    return done(c.status());
  }
  sizes->Start([this, id](const Ctx& c, unsigned h, unsigned w) { return client_.ResizeContainerTTY(c, id, h, w); });
  libdocker::EngineAttachOptions o = AttachStreams(in, out, err);
  libdocker::StreamOptions so = SessionStreams(ctx, in, out, err, tty);
  so.Full = std::move(full);
  so.Done = [sizes, done](base::Status st) {
    sizes->End();
    done(std::move(st));
  };
  if (base::Status st = client_.AttachToContainer(ctx, id, o, so); !st.ok()) {
    sizes->End();
    done(std::move(st));
  }
}

base::Result<int> StreamingService::DialPortForward(const Ctx& ctx, const std::string& sandbox_id, int32_t port) {
  if (port < 0 || port > 65535) return base::InvalidArgument("invalid port " + std::to_string(port));
  UNICORV_ASSIGN_OR_RETURN(auto c, CheckContainerStatus(ctx, sandbox_id));
  UNICORV_ASSIGN_OR_RETURN(std::string netns, GetNetworkNamespace(c));
  UNICORV_ASSIGN_OR_RETURN(int fd, SocketInNetns(netns));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect waits at most the send time-out, then answers
  // EINPROGRESS; the time-out goes again once connected.
  timeval limit{.tv_sec = static_cast<time_t>(kDialTimeout.count()), .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int e = errno == EINPROGRESS || errno == EAGAIN ? ETIMEDOUT : errno;
    ::close(fd);
    return base::ErrnoStatus(e, "unable to do port forwarding: connect to localhost:" + std::to_string(port) +
                                    " in the sandbox " + sandbox_id);
  }
  timeval none{};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  return fd;
}

void StreamingService::DialPortForwardLater(const Ctx& ctx, const std::string& sandbox_id, int32_t port,
                                            PortDialDone done) {
  if (port < 0 || port > 65535) return done(base::InvalidArgument("invalid port " + std::to_string(port)));
  // The engine's calls stay on the caller's thread: engine time, which a
  // pod cannot hold. Only the connect is waited for on the loops.
  auto c = CheckContainerStatus(ctx, sandbox_id);
  if (!c.ok()) return done(c.status());
  auto netns = GetNetworkNamespace(*c);
  if (!netns.ok()) return done(netns.status());
  auto made = SocketInNetns(*netns);
  if (!made.ok()) return done(made.status());
  const int fd = *made;
  std::string what =
      "unable to do port forwarding: connect to localhost:" + std::to_string(port) + " in the sandbox " + sandbox_id;
  std::string peer = "localhost:" + std::to_string(port) + " in the sandbox " + sandbox_id;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return done(base::ErrnoStatus(e, what));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    return done(base::http::AdoptSocket(fd, std::move(peer)));
  }
  if (errno != EINPROGRESS) {
    int e = errno == EAGAIN ? ETIMEDOUT : errno;
    ::close(fd);
    return done(base::ErrnoStatus(e, what));
  }
  AwaitPortDial(fd, std::move(peer), std::move(what), kDialTimeout, std::move(done));
}

base::Status StreamingService::StreamPortForward(const Ctx& ctx, const std::string& sandbox_id, int32_t port,
                                              libdocker::ByteSource* in, libdocker::ByteSink* out) {
  UNICORV_ASSIGN_OR_RETURN(int fd, DialPortForward(ctx, sandbox_id, port));
  std::stop_callback stop(ctx.cancel, [fd] { ::shutdown(fd, SHUT_RDWR); });
  std::jthread input([&] {
    // Large reads: one takes all the stream has buffered (several frames),
    // and one send hands it to the pod's socket.
    std::vector<char> buf(kForwardBuffer);
    while (in) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      size_t off = 0;
      while (off < *n) {
        ssize_t w = ::send(fd, buf.data() + off, *n - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      if (off < *n) break;
    }
    ::shutdown(fd, SHUT_WR);
  });
  base::Status st;
  char buf[32 << 10];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out) {
      st = out->Write(std::string_view(buf, static_cast<size_t>(n)));
      if (!st.ok()) break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  if (in) in->Interrupt();
  input.join();
  ::close(fd);
  return st;
}

base::Result<rt::ExecResponse> StreamingService::Exec(const Ctx& ctx, const rt::ExecRequest& req) {
  if (!streaming_) return ErrorStreamingDisabled("exec");
  UNICORV_RETURN_IF_ERROR(CheckContainerStatus(ctx, req.container_id()).status());
  return streaming_->GetExec(req);
}

base::Result<rt::AttachResponse> StreamingService::Attach(const Ctx& ctx, const rt::AttachRequest& req) {
  if (!streaming_) return ErrorStreamingDisabled("attach");
  UNICORV_RETURN_IF_ERROR(CheckContainerStatus(ctx, req.container_id()).status());
  return streaming_->GetAttach(req);
}

base::Result<rt::PortForwardResponse> StreamingService::PortForward(const Ctx& ctx, const rt::PortForwardRequest& req) {
  if (!streaming_) return ErrorStreamingDisabled("port forward");
  UNICORV_RETURN_IF_ERROR(CheckContainerStatus(ctx, req.pod_sandbox_id()).status());
  return streaming_->GetPortForward(req);
}

}  // namespace unicorv::pkg::corvlet::devedaruza
