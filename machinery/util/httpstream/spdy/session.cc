/*
 * Runs many SPDY streams over one hijacked connection, either with a blocking reader thread or,
 * when the connection can be driven from a loop (`ready_` is set), with posted steps on that loop.
 * ReadLoop and Pump each cut the input into frames for Dispatch, which updates stream and session
 * state under `mu_` and wakes waiters through `cv_` or WakeWriters. Output is put in order by
 * `write_mu_`; in loop mode it passes through `out_`, which Flush drains. Payload in both
 * directions is charged against a stream window and a session window, and Credit hands consumed
 * bytes back to the peer. Finish is the common end: it marks the session closed, tells the streams
 * and runs the close callbacks. Where both locks are held, `mu_` is taken before `write_mu_`.
 */
#include "machinery/util/httpstream/spdy/session.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/log.h"

namespace unicorv::machinery::util::httpstream::spdy {
namespace {

// Largest payload put in one data frame. With open windows a write of 150000 bytes goes out as
// 65536, 65536 and 18928.
constexpr size_t kMaxDataFrame = 65536;
constexpr std::chrono::seconds kCloseWriteTimeout{2};
// Pump needs this many bytes before it can tell a frame's size, since the length sits in bytes 5
// to 7.
constexpr size_t kHeadBytes = 8;
// Reads one loop turn makes before it lets the loop's other connections go.
constexpr int kReadsPerTurn = 16;

// Names are lowercased and the values of one name are joined with a NUL byte: `Accept` with values
// `a` and `b` becomes `accept` with the three bytes `a`, NUL, `b`. FromBlock undoes the joining,
// but the original case is lost.
HeaderBlock ToBlock(const Header& h) {
  HeaderBlock b;
  for (const auto& [k, values] : h.fields()) {
    std::string name = k;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? std::string(1, '\0') : "") + values[i];
    b.emplace_back(std::move(name), std::move(joined));
  }
  return b;
}

// Splits each joined value at its NUL bytes. For `a`, NUL, `b` the first find gives 1, so `a` is
// added and `at` becomes 2; the next find gives npos, so the rest, `b`, is added and the loop
// ends. An empty value still yields one empty entry.
Header FromBlock(const HeaderBlock& b) {
  Header h;
  for (const auto& [name, joined] : b) {
    size_t at = 0;
    while (true) {
      size_t nul = joined.find('\0', at);
      h.Add(name, joined.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
      if (nul == std::string::npos) break;
      at = nul + 1;
    }
  }
  return h;
}

Frame Rst(uint32_t id, RstStatus s) {
  Frame f;
  f.type = FrameType::kRstStream;
  f.stream_id = id;
  f.status = static_cast<uint32_t>(s);
  return f;
}

// An id of 0 addresses the session's window rather than a stream's, as the kWindowUpdate case of
// Dispatch shows.
Frame WindowUpdate(uint32_t id, uint32_t delta) {
  Frame f;
  f.type = FrameType::kWindowUpdate;
  f.stream_id = id;
  f.delta = delta;
  return f;
}

}  // namespace

// ---- streams

SpdyStream::SpdyStream(std::shared_ptr<Session> s, uint32_t id, Header headers)
    : s_(std::move(s)), id_(id), headers_(std::move(headers)) {}

// Blocks until there is data or an end. Buffered bytes are handed out first, so a reset or a
// closed connection is reported only after they are read; 0 for a non-empty buffer means the peer
// finished its side.
base::Result<size_t> SpdyStream::Read(std::span<char> buf) {
  size_t n = 0;
  {
    base::MutexLock lock(s_->mu_);
    s_->cv_.Wait(lock, [&]() REQUIRES(s_->mu_) {
      return !in_.empty() || remote_closed_ || reset_ || s_->closed_;
    });
    if (!in_.empty()) {
      // As much as the buffer holds, across payloads.
      while (n < buf.size() && !in_.empty()) {
        const std::string& front = in_.front();
        // `in_off_` counts the bytes already taken from the front payload. With payloads of 5 and
        // 4 bytes and a buffer of 7, the first turn copies 5 and pops, the second copies 2 and
        // leaves `in_off_` at 2 for the next Read.
        size_t k = std::min(buf.size() - n, front.size() - in_off_);
        std::copy_n(front.data() + in_off_, k, buf.data() + n);
        n += k;
        in_off_ += k;
        if (in_off_ == front.size()) {
          in_.pop_front();
          in_off_ = 0;
        }
      }
    } else if (reset_) {
      return base::Unavailable("spdy: stream " + std::to_string(id_) + " reset" + reset_why_);
    } else if (remote_closed_) {
      // A stream closed on both sides while it still had unread bytes was kept in the session's
      // map; it can go now that they are drained.
      if (local_closed_) s_->Forget(id_);
      return size_t{0};
    } else {
      return base::Unavailable("spdy: connection closed");
    }
  }
  // Credit takes `mu_` itself, so it is called after the block above released it.
  s_->Credit(*this, n);
  return n;
}

// Blocks until all of `data` is sent or an error ends it; on an error the count of bytes already
// sent is not reported. Window is reserved under `mu_` before the frame goes out, so two writers
// cannot spend the same bytes.
base::Result<size_t> SpdyStream::Write(std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    size_t n;
    {
      base::MutexLock lock(s_->mu_);
      // The windows are tested for being above zero, not for being non-zero, because a SETTINGS
      // frame can push a stream's window below zero.
      s_->cv_.Wait(lock, [&]() REQUIRES(s_->mu_) {
        return (send_window_ > 0 && s_->send_window_ > 0) || reset_ || local_closed_ || s_->closed_;
      });
      if (reset_) return base::Unavailable("spdy: stream " + std::to_string(id_) + " reset" + reset_why_);
      if (local_closed_) return base::FailedPrecondition("spdy: write on a closed stream");
      if (s_->closed_) return base::Unavailable("spdy: connection closed");
      n = std::min<int64_t>({static_cast<int64_t>(data.size() - sent), send_window_, s_->send_window_,
                             static_cast<int64_t>(kMaxDataFrame)});
      send_window_ -= static_cast<int64_t>(n);
      s_->send_window_ -= static_cast<int64_t>(n);
    }
    // Encoded outside the writer's lock: one copy of the payload.
    UNICORV_RETURN_IF_ERROR(s_->SendEncoded(EncodeData(id_, 0, data.substr(sent, n))));
    sent += n;
  }
  return sent;
}

bool SpdyStream::Pollable() const { return s_->ready_ != nullptr; }

// The counterpart of Write that does not wait for room. It stops at a full queue or a spent window
// and returns what it took; kErrWouldBlock is returned when it took nothing of non-empty data, and
// WhenWritable then tells when to try again.
base::Result<size_t> SpdyStream::TryWrite(std::string_view data) {
  if (!s_->ready_) return base::FailedPrecondition("spdy: the session is not driven from a loop");
  size_t sent = 0;
  while (sent < data.size()) {
    {
      base::MutexLock lock(s_->write_mu_);
      if (s_->out_failed_) return base::Unavailable("spdy: connection closed");
      // Tested before window is reserved, so a full queue costs no window. The limit is a soft
      // one: one more frame may be added while the queue is at or just under it.
      if (s_->out_.size() > Session::kQueuedBytes) break;
    }
    size_t n;
    {
      base::MutexLock lock(s_->mu_);
      if (reset_) return base::Unavailable("spdy: stream " + std::to_string(id_) + " reset" + reset_why_);
      if (local_closed_) return base::FailedPrecondition("spdy: write on a closed stream");
      if (s_->closed_) return base::Unavailable("spdy: connection closed");
      if (send_window_ <= 0 || s_->send_window_ <= 0) break;
      n = std::min<int64_t>({static_cast<int64_t>(data.size() - sent), send_window_, s_->send_window_,
                             static_cast<int64_t>(kMaxDataFrame)});
      send_window_ -= static_cast<int64_t>(n);
      s_->send_window_ -= static_cast<int64_t>(n);
    }
    std::string bytes = EncodeData(id_, 0, data.substr(sent, n));
    {
      base::MutexLock lock(s_->write_mu_);
      // Queued, never waited for: the caller may be a loop.
      UNICORV_RETURN_IF_ERROR(s_->Queue(std::move(bytes)));
    }
    // Touch takes `mu_`, which must not be taken inside `write_mu_`, hence after the block.
    s_->Touch();
    sent += n;
  }
  if (sent == 0 && !data.empty()) return base::Status(base::http::kErrWouldBlock);
  return sent;
}

// Runs `f` once, posted to the loop and not called from here. It needs a session driven from a
// loop, as `ready_` is used without a check. A stream that is ended counts as writable, so the
// caller's next TryWrite gets the error instead of waiting forever.
void SpdyStream::WhenWritable(std::function<void()> f) {
  {
    base::MutexLock lock(s_->mu_);
    bool now = reset_ || local_closed_ || s_->closed_;
    if (!now && send_window_ > 0 && s_->send_window_ > 0) {
      base::MutexLock w(s_->write_mu_);
      now = s_->out_failed_ || s_->out_.size() <= Session::kQueuedBytes;
    }
    if (!now) {
      // Registered under the same hold of `mu_` as the test. WakeWriters also needs `mu_`, so a
      // change that comes after the test finds `f` in the list and no wake-up is lost.
      s_->writable_.push_back(std::move(f));
      return;
    }
  }
  s_->ready_->Post(std::move(f));
}

// Looks at the stream's state only: bytes not yet read may still be buffered when this is true.
bool SpdyStream::Done() const {
  base::MutexLock lock(s_->mu_);
  return reset_ || (local_closed_ && remote_closed_) || s_->closed_;
}

// Ends only the local side; the peer may go on sending and Read still works. The flag is set
// before the frame goes out, so a blocked Write wakes and fails, and a second Close sends nothing.
base::Status SpdyStream::Close() {
  {
    base::MutexLock lock(s_->mu_);
    if (local_closed_ || reset_) return base::OkStatus();
    local_closed_ = true;
    if (remote_closed_) s_->Forget(id_);
    s_->cv_.NotifyAll();
  }
  Frame f;
  f.stream_id = id_;
  f.flags = kFlagFin;
  return s_->Send(f);
}

// Drops the stream in both directions at once. Data that arrives for it later finds no stream in
// Session::OnData, which gives the bytes back to the session window and answers with a reset.
base::Status SpdyStream::Reset() {
  {
    base::MutexLock lock(s_->mu_);
    if (reset_) return base::OkStatus();
    reset_ = true;
    s_->Forget(id_);
    s_->cv_.NotifyAll();
  }
  return s_->Send(Rst(id_, RstStatus::kCancel));
}

// `replied_` is tested first, so a stream that was accepted and then reset before this thread woke
// still counts as accepted.
base::Status SpdyStream::WaitForReply(std::chrono::milliseconds timeout) {
  base::MutexLock lock(s_->mu_);
  s_->cv_.WaitFor(lock, timeout, [&]() REQUIRES(s_->mu_) { return replied_ || reset_ || s_->closed_; });
  if (replied_) return base::OkStatus();
  if (reset_) return base::Unavailable("spdy: stream " + std::to_string(id_) + " refused by the peer" + reset_why_);
  if (s_->closed_) return base::Unavailable("spdy: connection closed before the stream was accepted");
  return base::DeadlineExceeded("spdy: timed out waiting for the peer to accept stream " + std::to_string(id_));
}

base::Status SpdyStream::SendReply(const Header& headers, bool fin) {
  {
    base::MutexLock lock(s_->mu_);
    if (reset_) return base::Unavailable("spdy: stream reset");
    replied_ = true;
    if (fin) local_closed_ = true;
  }
  Frame f;
  f.type = FrameType::kSynReply;
  f.stream_id = id_;
  f.flags = fin ? kFlagFin : 0;
  f.headers = ToBlock(headers);
  return s_->Send(f);
}

// Switches the stream from buffering to callbacks. `deliver_mu_` is held from taking the buffered
// bytes until `f` has seen them, so a frame that arrives meanwhile waits in Deliver and cannot
// overtake them.
void SpdyStream::OnData(DataFunc f) {
  std::string ahead;
  {
    base::MutexLock d(deliver_mu_);
    bool end;
    {
      base::MutexLock lock(s_->mu_);
      on_data_ = f;
      // The offset applies to the first payload only, so the loop step clears it: `hello` with 2
      // bytes read adds `llo`, and the payloads after it are added whole.
      for (; !in_.empty(); in_.pop_front(), in_off_ = 0) ahead.append(in_.front(), in_off_);
      end = remote_closed_ || reset_ || s_->closed_;
      // Makes TakeEnd return null from now on, so the end reported below is not reported again by
      // the reader or by Finish.
      if (end) told_end_ = true;
    }
    if (!ahead.empty()) f(ahead, false);
    if (end) {
      end_delivered_ = true;
      f({}, true);
    }
  }
  bool held;
  {
    base::MutexLock lock(s_->mu_);
    held = hold_credit_;
  }
  if (!held) s_->Credit(*this, ahead.size());
}

// Like OnData, but bytes are credited only when the caller passes their count to the returned
// function. Until then the windows stay charged, which slows the peer down to the consumer's pace.
// The function holds a weak reference, so it does not keep the stream alive and does nothing once
// the stream is gone.
SpdyStream::CreditFunc SpdyStream::OnDataHeld(DataFunc f) {
  {
    base::MutexLock lock(s_->mu_);
    // Set before OnData is called, so that bytes already buffered are left for the caller to
    // credit too.
    hold_credit_ = true;
  }
  OnData(std::move(f));
  return [weak = weak_from_this()](size_t n) {
    if (auto st = weak.lock()) st->s_->Credit(*st, n);
  };
}

// Calls for one stream run one at a time, and nothing follows the end: data that lost the race for
// the lock to an end is dropped here.
void SpdyStream::Deliver(const DataFunc& f, std::string_view data, bool end) {
  base::MutexLock d(deliver_mu_);
  if (end_delivered_) return;
  if (end) end_delivered_ = true;
  f(data, end);
}

// ---- session

base::Result<std::shared_ptr<Session>> Session::New(std::unique_ptr<base::http::HijackedConn> conn, bool server,
                                                    Limits limits) {
  if (!conn) return base::InvalidArgument("spdy: no connection");
  return std::shared_ptr<Session>(new Session(std::move(conn), server, limits));
}

// A client numbers its streams and pings 1, 3, 5 and a server 2, 4, 6, so the two sides cannot
// pick the same id. The receive window is held between kInitialWindow and 0x7fffffff, which keeps
// the subtraction in Serve from going below zero.
Session::Session(std::unique_ptr<base::http::HijackedConn> conn, bool server, Limits limits)
    : conn_(std::move(conn)), ready_(base::http::AsReady(*conn_)), max_frame_(limits.max_frame_bytes), server_(server), reader_(limits), next_id_(server ? 2 : 1), next_ping_(server ? 2 : 1),
      receive_window_(std::clamp<uint32_t>(limits.receive_window, kInitialWindow, 0x7fffffff)) {
  base::MutexLock lock(mu_);
  last_frame_ = base::clock::RealClock::Get().SteadyNow();
}

Session::~Session() {
  // The reading thread holds a reference while it runs, so it is gone here.
  conn_->Close();
}

// Starts reading. The callback is stored before the reader starts, so the first stream the peer
// opens finds it. Pump or the thread holds a reference to the session while it has work.
void Session::Serve(OnStream on_stream) {
  on_stream_ = std::move(on_stream);
  serving_ = true;
  if (receive_window_ > kInitialWindow) {
    // A larger window lets a fast peer keep more in flight than 64 KiB.
    {
      base::MutexLock lock(mu_);
      // Raised before the peer is told, so that data sent against the larger window is not refused
      // in OnData.
      recv_window_ = receive_window_;
    }
    Frame settings;
    settings.type = FrameType::kSettings;
    // The setting covers the windows of streams only; the session's window needs the separate
    // update that follows.
    settings.settings.push_back({0, kSettingInitialWindowSize, receive_window_});
    (void)Send(settings);
    (void)Send(WindowUpdate(0, receive_window_ - kInitialWindow));
  }
  if (ready_) {
    ready_->Post([self = shared_from_this()] { self->Pump(); });
    ArmIdle();
    return;
  }
  std::thread t([self = shared_from_this()] {
    // Lets Close see that it is being called from this thread, where waiting for the reader would
    // be waiting for itself.
    self->reader_id_ = std::this_thread::get_id();
    self->ReadLoop();
    self->reader_done_.Notify();
  });
  t.detach();
}

// One turn of reading on the loop. Each way out either arranges the next turn (posted, or when the
// connection is readable) or ends the session through PumpEnd. Bytes of an incomplete frame stay
// in `pending_` between turns.
void Session::Pump() {
  char buf[64 << 10];
  for (int reads = 0;;) {
    // Every whole frame held; a head announcing more than the limit goes
    // alone, and the reader refuses it.
    while (pending_.size() >= kHeadBytes) {
      // A 24-bit length, high byte first: the bytes 0, 1, 2 give 258, so `need` is 266. The casts
      // through uint8_t keep bytes of 0x80 and above from being sign-extended where char is
      // signed.
      size_t len = (static_cast<size_t>(static_cast<uint8_t>(pending_[5])) << 16) |
                   (static_cast<size_t>(static_cast<uint8_t>(pending_[6])) << 8) |
                   static_cast<uint8_t>(pending_[7]);
      size_t need = kHeadBytes + (len > max_frame_ ? 0 : len);
      if (pending_.size() < need) break;
      size_t off = 0;
      ByteSource from = [&](char* b, size_t n) -> base::Result<size_t> {
        // Hands the reader this frame's bytes and no more; once they are used up it returns 0,
        // which reads as the end of input.
        size_t k = std::min(n, need - off);
        std::memcpy(b, pending_.data() + off, k);
        off += k;
        return k;
      };
      auto f = reader_.ReadFrame(from);
      pending_.erase(0, off);
      if (!f.ok()) return PumpEnd(f.status());
      Touch();
      if (base::Status st = Dispatch(std::move(f).value()); !st.ok()) return PumpEnd(st);
    }
    // Sixteen reads are made, then the seventeenth pass posts the next turn: at most 1 MiB with
    // this buffer. Whole frames already held were dispatched above, so none waits for the next
    // turn.
    if (++reads > kReadsPerTurn) {
      ready_->Post([self = shared_from_this()] { self->Pump(); });
      return;
    }
    auto n = ready_->TryRead(buf, sizeof(buf));
    if (n.ok() && *n == 0) {
      // Finish compares the message with `EOF` to recognise a clean end. An end inside a frame
      // gets another text, so that Err reports it.
      return PumpEnd(pending_.empty() ? base::Unavailable("EOF") : base::Unavailable("spdy: unexpected EOF in a frame"));
    }
    if (n.ok()) {
      pending_.append(buf, *n);
      continue;
    }
    if (base::Is(n.status(), base::http::kErrWouldBlock)) {
      ready_->WhenReadable([self = shared_from_this()] { self->Pump(); });
      return;
    }
    return PumpEnd(n.status());
  }
}

// The loop's counterpart of the end of ReadLoop. A frame the session could not accept is answered
// with GOAWAY before the connection closes, and `reader_done_` comes last, so a thread waiting in
// Close finds the session finished.
void Session::PumpEnd(base::Status why) {
  if (why.code() == base::Code::kInvalidArgument || why.code() == base::Code::kResourceExhausted) {
    Frame g;
    g.type = FrameType::kGoAway;
    g.status = kGoAwayProtocolError;
    (void)Send(g);
  }
  Finish(why);
  {
    base::MutexLock lock(mu_);
    idle_timer_.reset();
  }
  reader_done_.Notify();
}

// Sets a one-shot timer for what is left of the idle time. Frames do not move the timer; they only
// update `last_frame_`, and CheckIdle arms it again if needed.
void Session::ArmIdle() {
  base::MutexLock lock(mu_);
  if (closed_ || idle_.count() <= 0) {
    idle_timer_.reset();
    return;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idle_ - (base::clock::RealClock::Get().SteadyNow() - last_frame_));
  // Time already used up, or a rest rounded down to zero, would give no positive delay.
  left = std::max(left, std::chrono::milliseconds(1));
  // The timer's function holds no reference (the session may not end inside
  // it), and the connection outlives the timer (the members' order).
  idle_timer_ = base::clock::RealClock::Get().AfterFunc(left, [weak = weak_from_this(), ready = ready_] {
    ready->Post([weak] {
      if (auto self = weak.lock()) self->CheckIdle();
    });
  });
}

// Compares again when the timer fires. With a limit of 30 s and a frame 20 s after arming, it
// fires at 30 s, finds only 10 s of silence and arms again for 20 s.
void Session::CheckIdle() {
  bool expired;
  {
    base::MutexLock lock(mu_);
    if (closed_ || idle_.count() <= 0) return;
    expired = base::clock::RealClock::Get().SteadyNow() - last_frame_ >= idle_;
    if (expired) idle_timer_.reset();
  }
  if (!expired) return ArmIdle();
  Finish(base::DeadlineExceeded("spdy: idle time-out"));
}

// Call with `write_mu_` held and in loop mode only. It does not wait: what the connection will not
// take now goes to `out_` for Flush.
base::Status Session::Queue(std::string bytes) {
  if (out_failed_) return base::Unavailable("spdy: connection closed");
  // Writing directly is allowed only with nothing queued ahead, otherwise these bytes would
  // overtake earlier frames.
  if (out_.empty() && !flushing_) {
    auto n = ready_->TryWrite(bytes);
    if (n.ok()) {
      bytes.erase(0, *n);
    } else if (!base::Is(n.status(), base::http::kErrWouldBlock)) {
      out_failed_ = true;
      room_.NotifyAll();
      conn_->Close();
      return n.status();
    }
  }
  if (bytes.empty()) return base::OkStatus();
  out_ += bytes;
  // A hard limit, unlike kQueuedBytes: past it the queue is dropped and the connection closed, so
  // a peer that stops reading cannot make memory grow without bound.
  if (out_.size() > kMaxQueuedBytes) {
    out_failed_ = true;
    out_.clear();
    room_.NotifyAll();
    conn_->Close();
    return base::ResourceExhausted("spdy: the peer does not read what the session sends");
  }
  // `flushing_` is true while a Flush is arranged, which keeps it to one at a time.
  if (!flushing_) {
    flushing_ = true;
    ready_->WhenWritable([self = shared_from_this()] { self->Flush(); });
  }
  return base::OkStatus();
}

void Session::Flush() {
  {
    base::MutexLock lock(write_mu_);
    while (!out_.empty() && !out_failed_) {
      auto n = ready_->TryWrite(out_);
      if (n.ok()) {
        out_.erase(0, *n);
        continue;
      }
      if (base::Is(n.status(), base::http::kErrWouldBlock)) {
        ready_->WhenWritable([self = shared_from_this()] { self->Flush(); });
        // Still too full for writers, so nobody is woken. Below the mark they are woken even
        // though bytes remain, and `flushing_` stays true because the next Flush is already
        // arranged.
        if (out_.size() > kQueuedBytes) return;
        room_.NotifyAll();
        break;
      }
      out_failed_ = true;
      out_.clear();
      conn_->Close();
    }
    if (out_.empty() || out_failed_) {
      flushing_ = false;
      room_.NotifyAll();
      if (close_when_flushed_) conn_->Close();
    }
  }
  // Needs `mu_`, so it runs after `write_mu_` is released.
  WakeWriters();
}

// Wakes every registered writer, whether or not its own stream gained window; one that still
// cannot write has to register again. The list is emptied under the lock and posted outside it.
void Session::WakeWriters() {
  std::vector<std::function<void()>> woken;
  {
    base::MutexLock lock(mu_);
    woken.swap(writable_);
  }
  for (auto& f : woken) ready_->Post(std::move(f));
}

// Called for frames received and for output sent, so traffic in either direction puts off the idle
// time-out. Must be called with neither `mu_` nor `write_mu_` held.
void Session::Touch() {
  base::MutexLock lock(mu_);
  last_frame_ = base::clock::RealClock::Get().SteadyNow();
}

void Session::ReadLoop() {
  ByteSource read = [this](char* buf, size_t n) -> base::Result<size_t> {
    while (true) {
      auto got = conn_->Read(buf, n);
      if (got.ok() || got.status().code() != base::Code::kDeadlineExceeded) return got;
      // A read time-out alone does not end the session, since frames may have been sent meanwhile.
      // Retrying inside the source also lets a half-read frame continue where it stopped.
      base::MutexLock lock(mu_);
      if (idle_.count() > 0 && base::clock::RealClock::Get().SteadyNow() - last_frame_ >= idle_) {
        return base::DeadlineExceeded("spdy: idle time-out");
      }
    }
  };
  base::Status why;
  while (true) {
    auto f = reader_.ReadFrame(read);
    if (!f.ok()) {
      why = f.status();
      break;
    }
    Touch();
    why = Dispatch(std::move(f).value());
    if (!why.ok()) break;
  }
  if (why.code() == base::Code::kInvalidArgument || why.code() == base::Code::kResourceExhausted) {
    Frame g;
    g.type = FrameType::kGoAway;
    g.status = kGoAwayProtocolError;
    conn_->SetWriteTimeout(kCloseWriteTimeout);
    (void)Send(g);
  }
  Finish(why);
}

// May run more than once: the first call sets `closed_` and the error, and the swaps leave later
// calls with no streams or callbacks to tell again.
void Session::Finish(base::Status why) {
  std::map<uint32_t, std::shared_ptr<SpdyStream>> gone;
  std::vector<std::function<void()>> told;
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      closed_ = true;
      // A clean end of the peer's side or our own Close is no failure.
      if (why.message() != "EOF" && why.code() != base::Code::kOk) err_ = why;
    }
    gone.swap(streams_);
    told.swap(on_closed_);
    cv_.NotifyAll();
  }
  std::vector<std::pair<SpdyStream*, SpdyStream::DataFunc>> ends;
  {
    base::MutexLock lock(mu_);
    for (auto& [id, st] : gone) {
      if (auto f = TakeEnd(*st)) ends.emplace_back(st.get(), std::move(f));
    }
  }
  // Outside `mu_`, because SpdyStream::OnData takes `deliver_mu_` first and `mu_` inside it; the
  // reverse order here could deadlock. The raw pointers stay valid as `gone` owns the streams.
  for (auto& [st, f] : ends) st->Deliver(f, {}, true);
  conn_->Close();
  if (ready_) {
    base::MutexLock lock(write_mu_);
    // Releases threads that wait for room in SendEncoded or in Close.
    out_failed_ = true;
    room_.NotifyAll();
  }
  if (ready_) WakeWriters();
  closed_chan_.Notify();
  for (auto& f : told) f();
  // `gone` drops here, outside the lock: the streams hold the session.
}

// Runs `f` at once, on the caller's thread, if the session has already closed. Test and
// registration share one hold of `mu_`, so Finish cannot slip between them and leave `f` uncalled.
void Session::OnClosed(std::function<void()> f) {
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      on_closed_.push_back(std::move(f));
      return;
    }
  }
  f();
}

// Call with `mu_` held. Several paths can end a stream (FIN, reset, Finish); the first to come
// here gets the callback and the others get null. The caller invokes it after releasing the lock.
SpdyStream::DataFunc Session::TakeEnd(SpdyStream& st) {
  if (!st.on_data_ || st.told_end_) return nullptr;
  st.told_end_ = true;
  return st.on_data_;
}

// Call with `mu_` held. Erasing an id that is already gone does nothing, so more than one path may
// forget the same stream.
void Session::Forget(uint32_t id) { streams_.erase(id); }

// In loop mode the wait for room is skipped on the loop's own thread: Flush runs there, so nothing
// would empty the queue while it waited.
base::Status Session::SendEncoded(std::string_view bytes) {
  base::Status st;
  {
    base::MutexLock lock(write_mu_);
    if (!ready_) {
      st = conn_->Write(bytes);
    } else {
      st = Queue(std::string(bytes));
      // A data write waits for room on its caller's thread, never the loop's.
      if (st.ok() && !ready_->OnLoop()) {
        room_.Wait(lock, [&]() REQUIRES(write_mu_) { return out_.size() <= kQueuedBytes || out_failed_; });
        if (out_failed_) st = base::Unavailable("spdy: connection closed");
      }
    }
  }
  if (st.ok()) Touch();
  return st;
}

base::Status Session::Send(const Frame& f) {
  base::Status st;
  {
    base::MutexLock lock(write_mu_);
    // Encoded under the write lock because SPDY compresses headers with state shared by the whole
    // session: frames must reach the wire in the order they were encoded. Data frames carry no
    // headers, so SendEncoded can take them ready-made.
    UNICORV_ASSIGN_OR_RETURN(std::string bytes, writer_.Encode(f));
    st = ready_ ? Queue(std::move(bytes)) : conn_->Write(bytes);
  }
  // mu_ is taken before write_mu_ elsewhere (CreateStream), never inside it.
  if (st.ok()) Touch();
  return st;
}

// Gives consumed bytes back to the peer in batches, to avoid an update for each small read. With a
// window of 65536 the threshold is 16384: after a read of 10000 with more still buffered nothing
// is sent for the stream, and after a second one an update of 20000 goes out. A drained stream is
// credited at once, whatever the amount.
void Session::Credit(SpdyStream& st, size_t n) {
  if (n == 0) return;
  uint32_t stream_delta = 0, session_delta = 0;
  bool live;
  {
    base::MutexLock lock(mu_);
    st.uncredited_ += static_cast<uint32_t>(n);
    uncredited_ += static_cast<uint32_t>(n);
    live = !st.reset_ && !st.remote_closed_;
    const uint32_t credit_at = receive_window_ / 4;
    if (st.uncredited_ >= credit_at || st.in_.empty()) {
      stream_delta = st.uncredited_;
      st.recv_window_ += st.uncredited_;
      st.uncredited_ = 0;
    }
    if (uncredited_ >= credit_at) {
      session_delta = uncredited_;
      recv_window_ += uncredited_;
      uncredited_ = 0;
    }
  }
  // A stream that is reset or finished by the peer needs no more window, but its bytes still count
  // towards the session's.
  if (stream_delta && live) (void)Send(WindowUpdate(st.id_, stream_delta));
  if (session_delta) (void)Send(WindowUpdate(0, session_delta));
}

// Returns once the opening frame is written or queued, not when the peer accepts; WaitForReply
// tells that. The stream is entered in the map before the frame goes out, so a quick reply finds
// it. On failure it is removed, and its number is not used again.
base::Result<std::shared_ptr<SpdyStream>> Session::CreateStream(const Header& headers, bool fin) {
  std::shared_ptr<SpdyStream> st;
  Frame f;
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Unavailable("spdy: connection closed");
    if (goaway_received_) return base::Unavailable("spdy: the peer sent GOAWAY: no new streams");
    if (next_id_ > 0x7fffffff) return base::ResourceExhausted("spdy: stream numbers used up");
    st = std::make_shared<SpdyStream>(shared_from_this(), next_id_, headers);
    st->recv_window_ = receive_window_;
    next_id_ += 2;
    st->send_window_ = initial_send_window_;
    st->local_closed_ = fin;
    streams_[st->id_] = st;
    f.type = FrameType::kSynStream;
    f.stream_id = st->id_;
    f.flags = fin ? kFlagFin : 0;
    f.headers = ToBlock(headers);
    // The write lock is taken before the session lock drops, so streams go
    // out in the order of their numbers.
    write_mu_.Lock();
  }
  // `write_mu_` was locked by hand above, so there must be no return between here and the Unlock.
  auto bytes = writer_.Encode(f);
  base::Status sent = !bytes.ok() ? bytes.status() : ready_ ? Queue(std::move(*bytes)) : conn_->Write(*bytes);
  write_mu_.Unlock();
  if (!sent.ok()) {
    base::MutexLock lock(mu_);
    Forget(st->id_);
    return sent;
  }
  return st;
}

base::Status Session::Ping(std::chrono::milliseconds timeout) {
  Frame f;
  f.type = FrameType::kPing;
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Unavailable("spdy: connection closed");
    f.ping_id = next_ping_;
    next_ping_ += 2;
    // Entered before the frame goes out, since Dispatch marks only ids it finds here. An answer
    // that comes after the time-out finds no entry and is ignored.
    pings_[f.ping_id] = false;
  }
  UNICORV_RETURN_IF_ERROR(Send(f));
  base::MutexLock lock(mu_);
  cv_.WaitFor(lock, timeout, [&]() REQUIRES(mu_) { return pings_[f.ping_id] || closed_; });
  bool answered = pings_[f.ping_id];
  pings_.erase(f.ping_id);
  if (answered) return base::OkStatus();
  return closed_ ? base::Unavailable("spdy: connection closed") : base::DeadlineExceeded("spdy: no answer to PING");
}

base::Status Session::GoAway() {
  Frame g;
  g.type = FrameType::kGoAway;
  {
    base::MutexLock lock(mu_);
    if (goaway_sent_ || closed_) return base::OkStatus();
    goaway_sent_ = true;
    // Read under the same lock that sets `goaway_sent_`, so a stream of the peer is either covered
    // by this id or refused in Dispatch.
    g.last_good_id = last_peer_id_;
  }
  return Send(g);
}

base::Status Session::Close() {
  // A peer that stopped reading must not hold the GOAWAY (and Close) up.
  conn_->SetWriteTimeout(kCloseWriteTimeout);
  (void)GoAway();
  // On the loop's thread Close must not wait, as flushing and reading both happen there; it only
  // closes the connection and returns.
  bool on_loop = ready_ && ready_->OnLoop();
  if (ready_ && !on_loop) {
    // What is queued (the last output, the GOAWAY) goes before the close.
    base::MutexLock lock(write_mu_);
    room_.WaitFor(lock, kCloseWriteTimeout,
                  [&]() REQUIRES(write_mu_) { return (out_.empty() && !flushing_) || out_failed_; });
  }
  conn_->Close();
  if (on_loop) {
    // The loop's own wait ends the session once this turn is over.
  } else if (serving_ && std::this_thread::get_id() != reader_id_.load()) {
    // Notified after Finish, so on return the streams and close callbacks have been told.
    reader_done_.Wait();
  } else if (!serving_) {
    // Serve was not called, so there is no reader to end the session; it is done here.
    Finish(base::OkStatus());
  }
  return base::OkStatus();
}

// Wraps a method for use by a timer: the timer only posts, and the method runs on the loop if the
// session still exists.
std::function<void()> Session::OnLoopLater(void (Session::*f)()) {
  // The connection outlives the timers (the members' order), so `ready` is
  // there whenever one fires.
  return [weak = weak_from_this(), ready = ready_, f] {
    ready->Post([weak, f] {
      if (auto self = weak.lock()) ((*self).*f)();
    });
  };
}

// Without a loop it closes at once and `linger` is not used. A second call while a timer is set
// changes nothing.
void Session::CloseAfter(std::chrono::milliseconds linger) {
  if (!ready_) {
    (void)Close();
    return;
  }
  base::MutexLock lock(mu_);
  if (closed_ || linger_timer_) return;
  linger_timer_ = base::clock::RealClock::Get().AfterFunc(linger, OnLoopLater(&Session::Linger));
}

void Session::Linger() {
  std::vector<std::shared_ptr<SpdyStream>> open;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    // Copied because Reset takes `mu_` and erases from `streams_`, which would break a loop over
    // the map itself.
    for (auto& [id, st] : streams_) open.push_back(st);
  }
  for (auto& st : open) (void)st->Reset();
  conn_->SetWriteTimeout(kCloseWriteTimeout);
  (void)GoAway();
  bool now;
  {
    base::MutexLock lock(write_mu_);
    now = out_failed_ || (out_.empty() && !flushing_);
    // Set under the lock that the test used, so Flush cannot empty the queue in between and miss
    // the request to close.
    if (!now) close_when_flushed_ = true;
  }
  if (now) {
    // The loop's own wait ends the session once this turn is over.
    conn_->Close();
    return;
  }
  // Flush closes once the queue went; a peer that takes nothing has this long.
  base::MutexLock lock(mu_);
  flush_timer_ = base::clock::RealClock::Get().AfterFunc(kCloseWriteTimeout, OnLoopLater(&Session::CloseConn));
}

// Zero or less turns the idle check off. In loop mode a value set before Serve is only stored, and
// Serve arms the timer.
void Session::SetIdleTimeout(std::chrono::milliseconds d) {
  {
    base::MutexLock lock(mu_);
    idle_ = d;
  }
  if (!ready_) {
    conn_->SetReadTimeout(d);
  } else if (serving_) {
    ArmIdle();
  }
}

base::Status Session::Err() const {
  base::MutexLock lock(mu_);
  return err_;
}

// Two kinds of overrun are treated differently: past the session's window the returned error ends
// the whole session, past a stream's window only that stream is reset.
base::Status Session::OnData(Frame& f) {
  std::shared_ptr<SpdyStream> st;
  bool overflow = false;
  SpdyStream::DataFunc deliver, end;
  {
    base::MutexLock lock(mu_);
    if (f.data.size() > recv_window_) {
      return base::InvalidArgument("spdy: the peer sent past the session's flow-control window");
    }
    // Charged before the stream is looked up, so bytes for an unknown stream count too; they are
    // given back further down.
    recv_window_ -= static_cast<uint32_t>(f.data.size());
    auto it = streams_.find(f.stream_id);
    if (it != streams_.end() && !it->second->remote_closed_) {
      st = it->second;
      if (f.data.size() > st->recv_window_) {
        overflow = true;
        st->reset_ = true;
        st->reset_why_ = ": flow-control window exceeded";
        Forget(st->id_);
        end = TakeEnd(*st);
      } else {
        st->recv_window_ -= static_cast<uint32_t>(f.data.size());
        if (st->on_data_) {
          deliver = st->on_data_;
        } else if (!f.data.empty()) {
          // Moves the payload away. The later steps that use `f.data` run only for a stream with a
          // callback or for dropped bytes, and neither comes through here.
          st->in_.push_back(std::move(f.data));
        }
        if (f.flags & kFlagFin) {
          st->remote_closed_ = true;
          // With unread bytes the stream stays in the map until Read reaches the end.
          if (st->local_closed_ && st->in_.empty()) Forget(st->id_);
          end = TakeEnd(*st);
        }
      }
      cv_.NotifyAll();
    }
  }
  if (deliver && !f.data.empty()) {
    st->Deliver(deliver, f.data, false);
    bool held;
    {
      base::MutexLock lock(mu_);
      held = st->hold_credit_;
    }
    if (!held) Credit(*st, f.data.size());
  }
  if (end) st->Deliver(end, {}, true);
  if (!st || overflow) {
    // Dropped bytes are given back to the session window at once.
    if (!f.data.empty()) {
      {
        base::MutexLock lock(mu_);
        recv_window_ += static_cast<uint32_t>(f.data.size());
      }
      UNICORV_RETURN_IF_ERROR(Send(WindowUpdate(0, static_cast<uint32_t>(f.data.size()))));
    }
    return Send(Rst(f.stream_id, overflow ? RstStatus::kFlowControlError : RstStatus::kInvalidStream));
  }
  return base::OkStatus();
}

// Handles one frame, called in turn by the single reader. An error returned here ends the session;
// trouble with one stream is answered with a reset instead.
base::Status Session::Dispatch(Frame f) {
  // After the frame's locks are gone: a writer waiting on a window or its
  // stream learns of the change.
  struct Wake {
    Session* s;
    bool on;
    ~Wake() {
      if (on) s->WakeWriters();
    }
  } wake{this, ready_ != nullptr && (f.type == FrameType::kWindowUpdate || f.type == FrameType::kSettings ||
                                     f.type == FrameType::kRstStream)};
  switch (f.type) {
    case FrameType::kData:
      return OnData(f);
    case FrameType::kSynStream: {
      std::shared_ptr<SpdyStream> st;
      {
        base::MutexLock lock(mu_);
        // The peer's ids have the other parity: on a server, id 3 gives false == false and passes,
        // while id 4 fails. They must also rise, so a repeated id is refused.
        bool peer_parity = (f.stream_id % 2 == 0) == !server_;
        if (f.stream_id == 0 || !peer_parity || f.stream_id <= last_peer_id_) {
          return base::InvalidArgument("spdy: the peer opened stream " + std::to_string(f.stream_id) + " out of order");
        }
        last_peer_id_ = f.stream_id;
        if (!goaway_sent_) {
          st = std::make_shared<SpdyStream>(shared_from_this(), f.stream_id, FromBlock(f.headers));
          st->recv_window_ = receive_window_;
          st->send_window_ = initial_send_window_;
          st->remote_closed_ = (f.flags & kFlagFin) != 0;
          streams_[f.stream_id] = st;
        }
      }
      if (!st) return Send(Rst(f.stream_id, RstStatus::kRefusedStream));
      // Called without `mu_`, so the callback can use the stream, whose methods take that lock.
      if (on_stream_) on_stream_(st);
      return base::OkStatus();
    }
    case FrameType::kSynReply:
    case FrameType::kHeaders: {
      SpdyStream::DataFunc end;
      std::shared_ptr<SpdyStream> st;
      {
        base::MutexLock lock(mu_);
        auto it = streams_.find(f.stream_id);
        // The stream may have been reset here while the reply was on its way, so an unknown id is
        // no error.
        if (it == streams_.end()) return base::OkStatus();
        st = it->second;
        if (f.type == FrameType::kSynReply) st->replied_ = true;
        if (f.flags & kFlagFin) {
          st->remote_closed_ = true;
          end = TakeEnd(*st);
        }
        cv_.NotifyAll();
      }
      if (end) st->Deliver(end, {}, true);
      return base::OkStatus();
    }
    case FrameType::kRstStream: {
      SpdyStream::DataFunc end;
      std::shared_ptr<SpdyStream> st;
      {
        base::MutexLock lock(mu_);
        auto it = streams_.find(f.stream_id);
        if (it != streams_.end()) {
          st = it->second;
          st->reset_ = true;
          st->reset_why_ = " by the peer (status " + std::to_string(f.status) + ")";
          end = TakeEnd(*st);
          Forget(f.stream_id);
          cv_.NotifyAll();
        }
      }
      if (end) st->Deliver(end, {}, true);
      return base::OkStatus();
    }
    case FrameType::kSettings: {
      base::MutexLock lock(mu_);
      for (const Setting& s : f.settings) {
        if (s.id != kSettingInitialWindowSize) continue;
        if (s.value > 0x7fffffff) return base::InvalidArgument("spdy: initial window too large");
        // Streams already open move by the difference, which can leave a window negative. Going
        // from 65536 to 16384 gives -49152; a stream with 5536 left drops to -43616, and its
        // writers wait until updates lift it above zero.
        int64_t delta = int64_t{s.value} - initial_send_window_;
        initial_send_window_ = s.value;
        for (auto& [id, st] : streams_) st->send_window_ += delta;
      }
      cv_.NotifyAll();
      return base::OkStatus();
    }
    case FrameType::kPing: {
      // Pings carry the parity of the side that sent them: a server's own are even. The peer's are
      // echoed unchanged, before `mu_` is taken because Send takes it too.
      bool ours = (f.ping_id % 2 == 0) == server_;
      if (!ours) return Send(f);
      base::MutexLock lock(mu_);
      auto it = pings_.find(f.ping_id);
      if (it != pings_.end()) it->second = true;
      cv_.NotifyAll();
      return base::OkStatus();
    }
    case FrameType::kGoAway: {
      base::MutexLock lock(mu_);
      // Only new streams are refused from now on, in CreateStream; those already open carry on.
      goaway_received_ = true;
      cv_.NotifyAll();
      return base::OkStatus();
    }
    case FrameType::kWindowUpdate: {
      base::MutexLock lock(mu_);
      if (f.stream_id == 0) {
        send_window_ += f.delta;
        if (send_window_ > 0x7fffffff) return base::InvalidArgument("spdy: session window overflow");
      } else {
        // An update for a stream that is already forgotten is ignored.
        auto it = streams_.find(f.stream_id);
        if (it != streams_.end()) {
          it->second->send_window_ += f.delta;
          if (it->second->send_window_ > 0x7fffffff) return base::InvalidArgument("spdy: stream window overflow");
        }
      }
      cv_.NotifyAll();
      return base::OkStatus();
    }
  }
  return base::OkStatus();
}

}  // namespace unicorv::machinery::util::httpstream::spdy
