// The streaming server's runtime: its streams handed to the service's live
// exec, attach and port forwarding.
#include "base/http/ready.h"
#include "base/log.h"
#include "pkg/corvlet/devedaruza/streaming_service.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

namespace framer = ::unicorv::machinery::util::framer;
using server::remotecommand::SizeQueue;

// A stream's reader as the engine client reads input. Interrupt closes it,
// which ends a read blocked in another thread.
class ReaderSource final : public libdocker::ByteSource {
 public:
  explicit ReaderSource(framer::ReadCloser* r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto got = r_->Read(std::span<char>(buf, n));
    // Its end or its failure both end the input.
    return got.n > 0 ? got.n : size_t{0};
  }
  void Interrupt() override { (void)r_->Close(); }
  CreditFunc Push(PushFunc f) override { return server::remotecommand::PushInput(r_, std::move(f)); }

 private:
  framer::ReadCloser* r_;
};

class WriterSink final : public libdocker::ByteSink {
 public:
  explicit WriterSink(container::WriteCloser* w) : w_(w) {}
  base::Status Write(std::string_view d) override { return w_->Write(d).status; }
  void Close() override { (void)w_->Close(); }

 private:
  container::WriteCloser* w_;
};

// A session's writer that queues without waiting (SessionStream::Queue).
class QueueSink final : public libdocker::ByteSink {
 public:
  explicit QueueSink(server::remotecommand::SessionStream* s) : s_(s) {}
  base::Status Write(std::string_view d) override { return s_->Queue(d); }

 private:
  server::remotecommand::SessionStream* s_;
};

// The session stream of `w` when it can queue; null otherwise.
server::remotecommand::SessionStream* Queueing(container::WriteCloser* w) {
  auto* s = dynamic_cast<server::remotecommand::SessionStream*>(w);
  return s && s->CanQueue() ? s : nullptr;
}

// The sinks of a session whose output is copied on a loop, for as long as
// the copy runs.
struct LoopSinks {
  std::optional<ReaderSource> src;
  std::optional<QueueSink> out, err;
  server::remotecommand::SessionStream* full = nullptr;  // whose queue tells when to wait

  // False when a stream asked for cannot queue, or with input alone when it
  // is no session's stream (it could not be pushed).
  bool Make(framer::ReadCloser* in, container::WriteCloser* o, container::WriteCloser* e) {
    auto* qo = Queueing(o);
    auto* qe = Queueing(e);
    if ((o && !qo) || (e && !qe)) return false;
    if (!qo && !qe && !dynamic_cast<server::remotecommand::SessionStream*>(in)) return false;
    if (in) src.emplace(in);
    if (qo) out.emplace(qo);
    if (qe) err.emplace(qe);
    full = qo ? qo : qe;
    return true;
  }
  StreamingService::Full FullFunc() const {
    if (!full) return nullptr;  // no output to wait for
    return [s = full](std::function<void()> room) { return s->Full(std::move(room)); };
  }
};

// The forwarded stream's writing half; closing it tells the client the
// pod's side has ended.
class StreamSink final : public libdocker::ByteSink {
 public:
  explicit StreamSink(container::ReadWriteCloser& s) : s_(s) {}
  base::Status Write(std::string_view d) override { return s_.Write(d).status; }

 private:
  container::ReadWriteCloser& s_;
};

// The forwarded stream's reading half: Interrupt half-closes the stream and
// leaves the read to end when the client ends its side (or the connection
// goes), as a TCP connection does.
class StreamSource final : public libdocker::ByteSource {
 public:
  explicit StreamSource(container::ReadWriteCloser& s) : s_(s) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto got = s_.Read(std::span<char>(buf, n));
    return got.n > 0 ? got.n : size_t{0};
  }
  void Interrupt() override { (void)s_.Close(); }

 private:
  container::ReadWriteCloser& s_;
};

// The call of a session's streams: it ends when their client goes.
Ctx Streams(const framer::Reader* in, const framer::Writer* out, const framer::Writer* err) {
  Ctx c;
  c.client_gone = server::remotecommand::ClientGone(in, out, err);
  return c;
}

class StreamingRuntime final : public server::streaming::Runtime {
 public:
  explicit StreamingRuntime(StreamingService* s) : s_(s) {}

  base::Status Exec(const std::string& id, const std::vector<std::string>& cmd, framer::ReadCloser* in,
                    container::WriteCloser* out, container::WriteCloser* err, bool tty, SizeQueue* resize,
                    std::optional<int>* exit_code) override {
    std::optional<ReaderSource> src;
    std::optional<WriterSink> o, e;
    if (in) src.emplace(in);
    if (out) o.emplace(out);
    if (err) e.emplace(err);
    int code = 0;
    base::Status st = s_->StreamExec(Streams(in, out, err), id, cmd, src ? &*src : nullptr, o ? &*o : nullptr, e ? &*e : nullptr, tty,
                                     &code, resize);
    if (base::Is(st, kErrExecExited)) *exit_code = code;
    return st;
  }

  base::Status Attach(const std::string& id, framer::ReadCloser* in, container::WriteCloser* out,
                      container::WriteCloser* err, bool tty, SizeQueue* resize) override {
    std::optional<ReaderSource> src;
    std::optional<WriterSink> o, e;
    if (in) src.emplace(in);
    if (out) o.emplace(out);
    if (err) e.emplace(err);
    return s_->StreamAttach(Streams(in, out, err), id, src ? &*src : nullptr, o ? &*o : nullptr, e ? &*e : nullptr, tty, resize);
  }

  bool StartExec(const std::string& id, const std::vector<std::string>& cmd, framer::ReadCloser* in,
                 container::WriteCloser* out, container::WriteCloser* err, bool tty, SizeQueue* resize,
                 std::function<void(base::Status, std::optional<int>)> done) override {
    auto sinks = std::make_shared<LoopSinks>();
    if (!sinks->Make(in, out, err)) return false;
    s_->StartStreamExec(Streams(in, out, err), id, cmd, sinks->src ? &*sinks->src : nullptr,
                        sinks->out ? &*sinks->out : nullptr, sinks->err ? &*sinks->err : nullptr, tty, resize,
                        sinks->FullFunc(), [sinks, done = std::move(done)](base::Status st, int code) mutable {
                          std::optional<int> exit;
                          if (base::Is(st, kErrExecExited)) exit = code;
                          sinks.reset();
                          done(std::move(st), exit);
                        });
    return true;
  }

  bool StartAttach(const std::string& id, framer::ReadCloser* in, container::WriteCloser* out,
                   container::WriteCloser* err, bool tty, SizeQueue* resize,
                   std::function<void(base::Status)> done) override {
    auto sinks = std::make_shared<LoopSinks>();
    if (!sinks->Make(in, out, err)) return false;
    s_->StartStreamAttach(Streams(in, out, err), id, sinks->src ? &*sinks->src : nullptr,
                          sinks->out ? &*sinks->out : nullptr, sinks->err ? &*sinks->err : nullptr, tty, resize,
                          sinks->FullFunc(), [sinks, done = std::move(done)](base::Status st) mutable {
                            sinks.reset();
                            done(std::move(st));
                          });
    return true;
  }

  base::Status PortForward(const std::string& sandbox_id, int32_t port, container::ReadWriteCloser& stream) override {
    StreamSource in(stream);
    StreamSink out(stream);
    return s_->StreamPortForward({}, sandbox_id, port, &in, &out);
  }

  base::Result<std::unique_ptr<base::http::HijackedConn>> DialPort(const std::string& sandbox_id,
                                                                   int32_t port) override {
    UNICORV_ASSIGN_OR_RETURN(int fd, s_->DialPortForward({}, sandbox_id, port));
    return base::http::AdoptSocket(fd, "localhost:" + std::to_string(port) + " in the sandbox " + sandbox_id);
  }
  bool DialsPorts() const override { return true; }
  bool DialPortLater(const std::string& sandbox_id, int32_t port, DialDone done) override {
    s_->DialPortForwardLater({}, sandbox_id, port, std::move(done));
    return true;
  }

 private:
  StreamingService* s_;
};

}  // namespace

std::shared_ptr<server::streaming::Runtime> NewStreamingRuntime(StreamingService* service) {
  return std::make_shared<StreamingRuntime>(service);
}

}  // namespace unicorv::pkg::corvlet::devedaruza
