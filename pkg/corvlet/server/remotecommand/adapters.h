// The runtime's stream contracts over the two transports: a SPDY stream and
// a WebSocket channel.
#pragma once

#include <atomic>
#include <memory>

#include "machinery/util/httpstream/httpstream.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"
#include "pkg/corvlet/server/remotecommand/spdy_output.h"
#include "server/util/wsstream/conn.h"

namespace unicorv::pkg::corvlet::server::remotecommand {

namespace httpstream = ::unicorv::machinery::util::httpstream;
namespace wsstream = ::unicorv::server::util::wsstream;
namespace framer = ::unicorv::machinery::util::framer;

// Reads and writes one SPDY stream. Close on the reading side resets the
// stream (so a Read blocked in another thread ends); on the writing side
// it half-closes it, so the client reads to the end. With an output, the
// writing side can also queue without waiting (its stream `num` there).
class SpdyStreamIo final : public container::ReadWriteCloser, public SessionStream {
 public:
  enum class CloseMode { kHalfClose, kReset };
  SpdyStreamIo(std::shared_ptr<httpstream::Stream> s, CloseMode mode, std::shared_ptr<SpdyOutput> out = nullptr,
               size_t num = 0)
      : s_(std::move(s)), mode_(mode), out_(std::move(out)), num_(num) {}
  framer::IoResult Read(std::span<char> buf) override;
  framer::IoResult Write(std::string_view data) override;
  base::Status Close() override;
  CreditFunc PushInput(PushFunc f) override;
  bool CanQueue() const override { return out_ != nullptr; }
  base::Status Queue(std::string_view data) override;
  bool Full(std::function<void()> room) override;
  httpstream::Stream& stream() { return *s_; }
  // Whether a read saw the client end its side.
  bool ended() const { return ended_; }

 private:
  std::shared_ptr<httpstream::Stream> s_;
  CloseMode mode_;
  const std::shared_ptr<SpdyOutput> out_;
  const size_t num_;
  std::atomic<bool> ended_{false};
};

// A writer over a SPDY stream whose Close half-closes it.
class SpdyWriter final : public container::WriteCloser, public SessionStream {
 public:
  explicit SpdyWriter(std::shared_ptr<httpstream::Stream> s, std::shared_ptr<SpdyOutput> out = nullptr,
                      size_t num = 0)
      : io_(std::move(s), SpdyStreamIo::CloseMode::kHalfClose, std::move(out), num) {}
  framer::IoResult Write(std::string_view data) override { return io_.Write(data); }
  base::Status Close() override { return io_.Close(); }
  bool CanQueue() const override { return io_.CanQueue(); }
  base::Status Queue(std::string_view data) override { return io_.Queue(data); }
  bool Full(std::function<void()> room) override { return io_.Full(std::move(room)); }

 private:
  SpdyStreamIo io_;
};

// A WebSocket channel both ways; Close ends reading only (the channel
// protocol has no way to end one direction).
class ChannelIo final : public container::ReadWriteCloser, public SessionStream {
 public:
  explicit ChannelIo(wsstream::Channel* c) : c_(c) {}
  framer::IoResult Read(std::span<char> buf) override { return c_->Read(buf); }
  framer::IoResult Write(std::string_view data) override { return c_->Write(data); }
  base::Status Close() override { return c_->Close(); }

 private:
  wsstream::Channel* c_;
};

class ChannelWriter final : public container::WriteCloser, public SessionStream {
 public:
  explicit ChannelWriter(wsstream::Channel* c) : c_(c) {}
  framer::IoResult Write(std::string_view data) override { return c_->Write(data); }
  base::Status Close() override { return base::OkStatus(); }

 private:
  wsstream::Channel* c_;
};

}  // namespace unicorv::pkg::corvlet::server::remotecommand
