// An exec or attach session's WebSocket channels driven on the connection's
// event loop: what the client sends is read there and handed to each
// channel (buffered for a reader, pushed to whoever took the channel's
// input, or routed to a function), and what goes to the client queues for
// the loop, so no thread reads the client or watches it idle. The idle
// time-out is a loop timer: no message either way for that long ends the
// connection.
//
// The framing is wsstream::Conn's: the channel's number first (a digit in
// base64 text messages), data sent on channels that do not read dropped,
// numbers past the last channel dropped.
//
// Thread safety: every call from any thread; the callbacks on the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/loop_idle_watch.h"
#include "base/http/websocket.h"
#include "base/http/websocket_loop.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/stop.h"
#include "machinery/util/framer/io.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"
#include "server/util/wsstream/conn.h"

namespace unicorv::pkg::corvlet::server::remotecommand {

class LoopChannels : public std::enable_shared_from_this<LoopChannels> {
 public:
  // What waits for the connection's queue before a writer waits, and what
  // that queue holds unsent before it stops taking more: a session whose
  // client reads nothing holds about twice this.
  static constexpr size_t kPending = 64 << 10;
  // What the client's input may hold unread (or not yet credited) before
  // nothing more is read from it.
  static constexpr size_t kReceiveWindow = 1 << 20;

  using DataFunc = SessionStream::PushFunc;
  using CreditFunc = SessionStream::CreditFunc;

  LoopChannels(std::vector<::unicorv::server::util::wsstream::ChannelType> channels, bool base64);

  // What the client sends on channel `num` goes to `f` on the loop, as it
  // comes (and the end once the client went); before Start.
  void Route(uint8_t num, DataFunc f);
  // Takes `ws` over onto its loop; false (and `ws` left) without a loop.
  // `on_closed` runs on the loop once the connection ended.
  bool Start(std::unique_ptr<base::http::WebSocketConn>& ws, std::chrono::milliseconds idle,
             std::function<void()> on_closed);

  // One message on channel `num`, whole; waits while kPending waits for the
  // connection's queue. Channels that do not write drop it.
  base::Status Send(uint8_t num, std::string_view data);
  // Send that never waits: the caller asks Full first.
  base::Status Queue(uint8_t num, std::string_view data);
  // Whether kPending waits for the connection's queue; then `room` runs
  // once, when less does or the connection ended.
  bool Full(std::function<void()> room);
  // What the client sent on `num`; waits until some came, the client went
  // or CloseRead.
  framer::IoResult Read(uint8_t num, std::span<char> buf);
  // Ends reading `num`: a waiting Read gets the end, later data is dropped.
  void CloseRead(uint8_t num);
  // From now on `num`'s data goes to `f` on the loop (and the end once the
  // client went); the answered function gives room back for what went on.
  CreditFunc Push(uint8_t num, DataFunc f);
  // A normal close after what is queued; the client has up to `linger` to
  // answer it, then the connection ends. Returns once it ended.
  void CloseGracefully(std::chrono::milliseconds linger);
  // CloseGracefully that never waits: `over` runs once the connection
  // ended (at once when it had).
  void CloseWhenSent(std::chrono::milliseconds linger, std::function<void()> over);

 private:
  struct In {
    bool readable = false;
    DataFunc route;  // set before Start; data goes there at once
    std::deque<std::string> data;
    size_t off = 0;   // of data.front(), read
    DataFunc push;
    bool end_pushed = false;
    bool closed = false;  // CloseRead
  };

  void Received(std::string m);
  void Deliver(uint8_t num);
  void Credit(size_t n);
  void Taken(size_t n) REQUIRES(mu_);
  void Room();
  void Ended(const base::Status& why);
  void PostFlush() REQUIRES(mu_);
  void Flush();

  const bool base64_;
  std::function<void()> on_closed_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<bool> writable_;
  std::vector<In> in_ GUARDED_BY(mu_);
  std::shared_ptr<base::http::LoopWebSocket> ws_ GUARDED_BY(mu_);
  std::chrono::milliseconds linger_ GUARDED_BY(mu_){0};
  std::deque<std::string> out_ GUARDED_BY(mu_);
  size_t pending_ GUARDED_BY(mu_) = 0;
  size_t held_ GUARDED_BY(mu_) = 0;  // input handed on or buffered, not yet given back
  bool holding_ GUARDED_BY(mu_) = false;
  bool full_ GUARDED_BY(mu_) = false;
  bool flush_posted_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;
  bool close_sent_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> rooms_ GUARDED_BY(mu_);  // Full's
  std::vector<std::function<void()>> after_ GUARDED_BY(mu_);  // CloseWhenSent's
  std::unique_ptr<base::clock::Timer> linger_timer_ GUARDED_BY(mu_);
  base::Notification over_;
  base::http::LoopIdleWatch idle_;  // goes before ws_
};

// A channel of a LoopChannels session as the runtime's streams.
class LoopChannelIo final : public container::ReadWriteCloser, public SessionStream {
 public:
  LoopChannelIo(std::shared_ptr<LoopChannels> s, uint8_t num) : s_(std::move(s)), num_(num) {}
  framer::IoResult Read(std::span<char> buf) override { return s_->Read(num_, buf); }
  framer::IoResult Write(std::string_view data) override;
  base::Status Close() override {
    s_->CloseRead(num_);
    return base::OkStatus();
  }
  CreditFunc PushInput(PushFunc f) override { return s_->Push(num_, std::move(f)); }
  bool CanQueue() const override { return true; }
  base::Status Queue(std::string_view data) override { return s_->Queue(num_, data); }
  bool Full(std::function<void()> room) override { return s_->Full(std::move(room)); }

 private:
  const std::shared_ptr<LoopChannels> s_;
  const uint8_t num_;
};

class LoopChannelWriter final : public container::WriteCloser, public SessionStream {
 public:
  LoopChannelWriter(std::shared_ptr<LoopChannels> s, uint8_t num) : io_(std::move(s), num) {}
  framer::IoResult Write(std::string_view data) override { return io_.Write(data); }
  base::Status Close() override { return base::OkStatus(); }
  bool CanQueue() const override { return true; }
  base::Status Queue(std::string_view data) override { return io_.Queue(data); }
  bool Full(std::function<void()> room) override { return io_.Full(std::move(room)); }

 private:
  LoopChannelIo io_;
};

}  // namespace unicorv::pkg::corvlet::server::remotecommand
