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

 private:
  StreamingService* s_;
};

}  // namespace

std::shared_ptr<server::streaming::Runtime> NewStreamingRuntime(StreamingService* service) {
  return std::make_shared<StreamingRuntime>(service);
}

}  // namespace unicorv::pkg::corvlet::devedaruza
