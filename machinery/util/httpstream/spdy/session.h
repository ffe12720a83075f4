// One SPDY/3.1 session over a network connection: stream numbering, the
// stream and session flow-control windows, PING, GOAWAY, RST_STREAM and the
// idle time-out. The peer's frames are dispatched until the connection
// ends: on the connection's event loop when it can be driven from one
// (base/http/ready.h), else on a reading thread of the session's own. On a
// loop what the session sends goes through a queue the loop flushes, so the
// loop never waits on a peer that stops reading: a data write waits (on its
// caller's thread) while the queue is over kQueuedBytes, and a peer that
// lets control frames pile past kMaxQueuedBytes ends the session.
//
// Memory a peer can make it hold is bounded: a frame or an inflated header
// block past Limits ends the session, and data beyond the windows the
// session granted resets the stream (or, past the session window, ends the
// session), so buffered data never exceeds the windows.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/http/ready.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/stop.h"
#include "machinery/util/httpstream/httpstream.h"
#include "machinery/util/httpstream/spdy/frame.h"

namespace unicorv::machinery::util::httpstream::spdy {

class Session;

class SpdyStream final : public Stream, public std::enable_shared_from_this<SpdyStream> {
 public:
  SpdyStream(std::shared_ptr<Session> s, uint32_t id, Header headers);

  base::Status Close() override;
  const Header& Headers() const override { return headers_; }
  uint32_t Identifier() const override { return id_; }
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Reset() override;
  base::Result<size_t> Write(std::string_view data) override;

  // Waits for the peer's SYN_REPLY to a stream this side opened.
  base::Status WaitForReply(std::chrono::milliseconds timeout);
  // Accepts a stream the peer opened.
  base::Status SendReply(const Header& headers, bool fin);
  // From now on the peer's data goes to `f` on the session's reading thread
  // as it arrives, in place of Read, and its window is given back at once
  // (so `f` bounds what it keeps); `f` is called once more with `end` set
  // when the peer ended or reset the stream or the session ended (at once
  // when that happened already). Data that arrived before goes first. `f`
  // must not block, nor call the stream or the session.
  using DataFunc = std::function<void(std::string_view data, bool end)>;
  void OnData(DataFunc f);
  // As OnData, but the window is given back only as the answered function
  // is called with what was passed on (from any thread, at any time): the
  // peer then sends at most the stream's window ahead of the consumer.
  using CreditFunc = std::function<void(size_t n)>;
  CreditFunc OnDataHeld(DataFunc f);
  // Only on a session driven from a loop (Pollable): as much of `data` as
  // the windows and the send queue take now, never waiting;
  // kErrWouldBlock when none of it goes.
  bool Pollable() const;
  base::Result<size_t> TryWrite(std::string_view data);
  // `f` runs once on the session's loop when a TryWrite that would block
  // may go on: a window opened, the queue drained, or the stream or the
  // session ended (at once when one holds already). Must not block.
  void WhenWritable(std::function<void()> f);
  // Over: reset, closed both ways, or its session ended. Nothing more
  // goes either way then.
  bool Done() const;
  // Notified once this side accepted a stream the peer opened; it lives as
  // long as the stream does.
  base::Notification& ReplySent() { return reply_sent_; }

 private:
  friend class Session;
  std::shared_ptr<Session> s_;
  const uint32_t id_;
  const Header headers_;
  // Guarded by the session's mutex.
  // Received payloads, not yet read (each kept as it arrived: no copy on
  // arrival), and what of the first one was read.
  std::deque<std::string> in_;
  size_t in_off_ = 0;
  uint32_t recv_window_ = kInitialWindow;
  uint32_t uncredited_ = 0;   // read, not yet given back by WINDOW_UPDATE
  int64_t send_window_ = kInitialWindow;
  bool replied_ = false;
  bool remote_closed_ = false;
  bool local_closed_ = false;
  bool reset_ = false;
  std::string reset_why_;
  DataFunc on_data_;
  bool hold_credit_ = false;
  bool told_end_ = false;  // the end was handed to a delivery
  // Calls of on_data_ one at a time and in order; nothing after the end.
  void Deliver(const DataFunc& f, std::string_view data, bool end);
  base::Mutex deliver_mu_;  // taken before the session's mutex
  bool end_delivered_ GUARDED_BY(deliver_mu_) = false;
  base::Notification reply_sent_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr size_t kQueuedBytes = 256 << 10;
  static constexpr size_t kMaxQueuedBytes = 8 << 20;

  using OnStream = std::function<void(std::shared_ptr<SpdyStream>)>;

  // `server` picks the stream numbers (server even, client odd).
  static base::Result<std::shared_ptr<Session>> New(std::unique_ptr<base::http::HijackedConn> conn, bool server,
                                                    Limits limits = {});
  ~Session();

  // Starts the reading thread; on_stream runs on it for each stream the
  // peer opens and must not block on the peer.
  void Serve(OnStream on_stream);
  // Sends SYN_STREAM; the reply is waited for by the caller.
  base::Result<std::shared_ptr<SpdyStream>> CreateStream(const Header& headers, bool fin);
  // Sends a PING and waits for its echo.
  base::Status Ping(std::chrono::milliseconds timeout);
  // Sends GOAWAY: the peer opens no more streams; open ones go on.
  base::Status GoAway();
  // GOAWAY, then the network connection is closed and every stream fails.
  base::Status Close();
  const base::Notification& CloseChan() const { return closed_chan_; }
  // Close that never waits, for a session driven from a loop whose side is
  // done: the peer has `linger` to end the session; then every stream still
  // open is reset, GOAWAY queued, and the connection closed once what is
  // queued went (at most 2 s more). Without a loop, Close.
  void CloseAfter(std::chrono::milliseconds linger);
  // `f` runs once the session has ended (on the thread that ended it, or at
  // once when it has ended already), so whoever serves the session's
  // streams learns that its peer is gone without a thread of its own
  // waiting on CloseChan. Must not block.
  void OnClosed(std::function<void()> f);
  // From the next read on: ends the session after this long without a frame
  // either way; 0: never.
  void SetIdleTimeout(std::chrono::milliseconds d);
  // Why the session ended; OK while it runs or after Close.
  base::Status Err() const;
  // Whether the connection's loop drives the session (its streams are
  // Pollable), rather than a reading thread of its own.
  bool Polled() const { return ready_ != nullptr; }

 private:
  friend class SpdyStream;
  Session(std::unique_ptr<base::http::HijackedConn> conn, bool server, Limits limits);

  void ReadLoop();
  // The loop's side: reads what came and dispatches each whole frame.
  void Pump();
  void PumpEnd(base::Status why);
  // Queues encoded bytes (on a loop); never waits.
  base::Status Queue(std::string bytes) REQUIRES(write_mu_);
  void Flush();
  void ArmIdle();
  void CheckIdle();
  base::Status Dispatch(Frame f);
  base::Status OnData(Frame& f);
  base::Status Send(const Frame& f);
  // Already encoded frame bytes (a data frame's).
  base::Status SendEncoded(std::string_view bytes);
  void Finish(base::Status why);
  // CloseAfter's end, on the loop.
  void Linger();
  void CloseConn() { conn_->Close(); }
  // Runs `f` on the loop from a timer; holds no reference meanwhile.
  std::function<void()> OnLoopLater(void (Session::*f)());
  void Forget(uint32_t id) REQUIRES(mu_);
  void Touch();
  void Credit(SpdyStream& st, size_t n);  // mu_ not held
  // Runs the functions WhenWritable left (mu_ and write_mu_ not held).
  void WakeWriters();
  // The stream's data function, when it is to learn of its end now.
  SpdyStream::DataFunc TakeEnd(SpdyStream& st) REQUIRES(mu_);

  std::unique_ptr<base::http::HijackedConn> conn_;
  base::http::ReadyConn* const ready_;  // null: a reading thread of its own
  std::string pending_;                 // the loop's: bytes of a frame not whole yet
  const size_t max_frame_;
  const bool server_;
  FrameReader reader_;
  OnStream on_stream_;

  base::Mutex write_mu_;
  FrameWriter writer_ GUARDED_BY(write_mu_);
  base::CondVar room_;
  std::string out_ GUARDED_BY(write_mu_);  // on a loop: not yet sent
  bool flushing_ GUARDED_BY(write_mu_) = false;
  bool out_failed_ GUARDED_BY(write_mu_) = false;
  std::unique_ptr<base::clock::Timer> idle_timer_ GUARDED_BY(mu_);
  // CloseAfter's: the linger, then the wait for the queue.
  std::unique_ptr<base::clock::Timer> linger_timer_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> flush_timer_ GUARDED_BY(mu_);
  bool close_when_flushed_ GUARDED_BY(write_mu_) = false;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::map<uint32_t, std::shared_ptr<SpdyStream>> streams_ GUARDED_BY(mu_);
  uint32_t next_id_ GUARDED_BY(mu_);
  uint32_t last_peer_id_ GUARDED_BY(mu_) = 0;
  uint32_t next_ping_ GUARDED_BY(mu_);
  std::map<uint32_t, bool> pings_ GUARDED_BY(mu_);  // id -> answered
  int64_t send_window_ GUARDED_BY(mu_) = kInitialWindow;  // session level
  uint32_t recv_window_ GUARDED_BY(mu_) = kInitialWindow;
  uint32_t uncredited_ GUARDED_BY(mu_) = 0;
  uint32_t initial_send_window_ GUARDED_BY(mu_) = kInitialWindow;
  const uint32_t receive_window_;  // each stream's and the session's
  bool goaway_received_ GUARDED_BY(mu_) = false;
  bool goaway_sent_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  base::Status err_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> on_closed_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> writable_ GUARDED_BY(mu_);
  std::chrono::milliseconds idle_ GUARDED_BY(mu_){0};
  base::clock::SteadyTime last_frame_ GUARDED_BY(mu_);

  std::atomic<std::thread::id> reader_id_;
  bool serving_ = false;
  base::Notification reader_done_;
  base::Notification closed_chan_;
};

}  // namespace unicorv::machinery::util::httpstream::spdy
