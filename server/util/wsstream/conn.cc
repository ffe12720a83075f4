/*
 * Runs numbered byte channels over one WebSocket. Open upgrades the request and hands the socket
 * to Adopt, which builds the channels and starts one receiving thread. That thread strips the
 * channel tag from each message and pushes the rest into the channel's in-memory pipe, where
 * Channel::Read takes it. Writes skip the pipes: Channel::Write goes through Conn::Send straight
 * to the socket. Traffic both ways touches an IdleWatch, which aborts a silent connection and so
 * makes the blocked read fail.
 */
#include "server/util/wsstream/conn.h"

#include "base/http/conn_errors.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "machinery/reflect/json.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::server::util::wsstream {

namespace http = base::http;

namespace {

// The client went away or closed: the end of the connection, not an error.
bool IsEnd(const base::Status& st) {
  return base::Is(st, http::kWebSocketClosed) || base::Is(st, http::kErrConnectionEnded) ||
         base::Is(st, http::kErrClosedConnection);
}

std::string List(const std::vector<std::string>& names) { return "[" + base::strings::Join(names, " ") + "]"; }

}  // namespace

base::Result<std::string> ChooseProtocol(const std::vector<std::string>& offered,
                                         const std::vector<std::string>& allowed) {
  // A client that offers nothing is treated as offering "", so it is refused unless "" is allowed.
  // The client's order wins: offered a, b against allowed b, a gives a.
  std::vector<std::string> names = offered.empty() ? std::vector<std::string>{""} : offered;
  for (const auto& n : names) {
    for (const auto& a : allowed) {
      if (n == a) return n;
    }
  }
  return base::InvalidArgument("requested protocol(s) are not supported: " + List(names) + "; supports " +
                               List(allowed));
}

// ---- idle watch

IdleWatch::IdleWatch(http::WebSocketConn& ws, std::chrono::milliseconds idle, base::clock::Clock& clock)
    : clock_(clock) {
  {
    base::MutexLock l(mu_);
    last_ = clock_.SteadyNow();
  }
  if (idle.count() <= 0) return;
  thread_ = std::jthread([this, &ws, idle](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::chrono::steady_clock::time_point due;
      {
        base::MutexLock l(mu_);
        due = last_ + idle;
      }
      // Touch does not wake this thread; the deadline is worked out again after each sleep. With
      // idle 10 s and a touch at 4 s, it wakes at 10 s, finds 14 s due and sleeps 4 s more.
      auto now = clock_.SteadyNow();
      if (now >= due) {
        ws.Abort();
        return;
      }
      clock_.Sleep(due - now, stop);
    }
  });
}

// The thread holds a reference to the socket, so it must be joined here, while the socket still
// exists. With no idle limit no thread was started.
IdleWatch::~IdleWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void IdleWatch::Touch() {
  base::MutexLock l(mu_);
  last_ = clock_.SteadyNow();
}

void IgnoreReceives(http::WebSocketConn& ws, std::chrono::milliseconds idle) {
  machinery::util::runtime::HandleCrash([&] {
    IdleWatch watch(ws, idle);
    for (;;) {
      auto m = ws.Read();
      if (!m.ok()) return;
      watch.Touch();
    }
  });
}

// ---- channels

// An in-memory pipe whose Write returns once readers took every byte.
class Channel::Pipe {
 public:
  base::Status Write(std::string_view data) {
    base::MutexLock l(mu_);
    // One writer at a time: a second waits here until the first has finished, so their bytes never
    // mix.
    cv_.Wait(l, [&]() REQUIRES(mu_) { return !writing_ || closed_; });
    if (closed_) return base::Unavailable("io: read/write on closed pipe");
    if (data.empty()) return base::OkStatus();
    writing_ = true;
    // Only a view of the caller's bytes, not a copy. It stays valid because Write does not return
    // before the bytes are taken or the pipe closes, and it is cleared before returning.
    pending_ = data;
    cv_.NotifyAll();
    cv_.Wait(l, [&]() REQUIRES(mu_) { return pending_.empty() || closed_; });
    // A close that comes after the last byte was taken still counts as success.
    bool all = pending_.empty();
    writing_ = false;
    pending_ = {};
    cv_.NotifyAll();
    return all ? base::OkStatus() : base::Unavailable("io: read/write on closed pipe");
  }

  framer::IoResult Read(std::span<char> buf) {
    if (buf.empty()) return {};
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return !pending_.empty() || closed_; });
    // End of file comes only with nothing pending. A 5-byte write read with a 3-byte buffer gives
    // 3, then 2, and only the second read releases the writer.
    if (pending_.empty()) return {0, framer::Eof()};
    size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.data(), n, buf.data());
    pending_.remove_prefix(n);
    if (pending_.empty()) cv_.NotifyAll();
    return {n, base::OkStatus()};
  }

  void CloseWrite() {
    base::MutexLock l(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool writing_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::string_view pending_ GUARDED_BY(mu_);
};

Channel::Channel(Conn* conn, uint8_t num, ChannelType type)
    : conn_(conn), num_(num), read_(type == ChannelType::kRead || type == ChannelType::kReadWrite),
      write_(type == ChannelType::kWrite || type == ChannelType::kReadWrite), pipe_(std::make_unique<Pipe>()) {}

Channel::~Channel() = default;

framer::IoResult Channel::Read(std::span<char> buf) {
  if (!read_) return {0, framer::Eof()};
  return pipe_->Read(buf);
}

framer::IoResult Channel::Write(std::string_view data) {
  // Output on a channel that is not writable is dropped but reported as fully written, so the
  // producer carries on.
  if (!write_) return {data.size(), base::OkStatus()};
  base::Status st = conn_->Send(num_, data);
  if (!st.ok()) return {0, st};
  return {data.size(), base::OkStatus()};
}

base::Status Channel::Close() {
  pipe_->CloseWrite();
  return base::OkStatus();
}

base::Status Channel::DataFromSocket(std::string_view data) {
  // Dropped here because Read gives such a channel end of file at once: nobody would drain the
  // pipe and the receiving thread would wait on it.
  if (!read_) return base::OkStatus();
  if (!conn_->base64_) return pipe_->Write(data);
  std::string decoded;
  UNICORV_RETURN_IF_ERROR(machinery::reflect::Base64Decode(data, &decoded));
  return pipe_->Write(decoded);
}

// ---- the connection

Conn::Conn(std::map<std::string, ChannelProtocolConfig> protocols, OriginPolicy origins)
    : protocols_(std::move(protocols)), origins_(std::move(origins)) {}

Conn::~Conn() {
  (void)Close();
  if (receiver_.joinable()) receiver_.join();
}

base::Result<std::pair<std::string, std::vector<Channel*>>> Conn::Open(http::ResponseWriter& w,
                                                                       http::ServerRequest& r) {
  if (ws_) return base::FailedPrecondition("wsstream: connection opened already");
  UNICORV_ASSIGN_OR_RETURN(auto ws, Upgrade(w, r));
  return Adopt(std::move(ws));
}

base::Result<std::unique_ptr<http::WebSocketConn>> Conn::Upgrade(http::ResponseWriter& w, http::ServerRequest& r) {
  std::vector<std::string> allowed;
  for (const auto& [name, _] : protocols_) allowed.push_back(name);
  http::WebSocketOptions o;
  o.allowed_origins = origins_.allowed_origins;
  o.allow_missing_origin = origins_.allow_missing_origin;
  o.choose_protocol = [&](const std::vector<std::string>& offered) { return ChooseProtocol(offered, allowed); };
  return http::UpgradeWebSocket(r, w, o);
}

base::Result<std::pair<std::string, std::vector<Channel*>>> Conn::Adopt(std::unique_ptr<http::WebSocketConn> ws) {
  if (ws_) return base::FailedPrecondition("wsstream: connection opened already");
  ws_ = std::move(ws);
  // The protocol must be a key of the map, or at() throws; Upgrade keeps to this by allowing only
  // the map's names.
  const ChannelProtocolConfig& cfg = protocols_.at(ws_->protocol());
  base64_ = !cfg.binary;
  std::vector<Channel*> out;
  for (size_t i = 0; i < cfg.channels.size(); ++i) {
    channels_.emplace_back(new Channel(this, static_cast<uint8_t>(i), cfg.channels[i]));
    out.push_back(channels_.back().get());
  }
  // The idle limit is read once, here; setting it later changes nothing for this connection.
  watch_ = std::make_unique<IdleWatch>(*ws_, idle_);
  // Started last, since Receive uses the socket, channels, watch and encoding flag without a lock.
  receiver_ = std::thread([this] {
    machinery::util::runtime::HandleCrash([this] { Receive(); });
    (void)Close();
    if (on_closed_) on_closed_();
    receiver_done_.Notify();
  });
  return std::make_pair(ws_->protocol(), std::move(out));
}

void Conn::Receive() {
  for (;;) {
    auto m = ws_->Read();
    if (!m.ok()) {
      if (!IsEnd(m.status())) base::LogError("Error on socket receive: {}", m.status().message());
      return;
    }
    watch_->Touch();
    if (m->data.empty()) continue;
    auto num = static_cast<uint8_t>(m->data[0]);
    // The base64 form tags with a digit: '2' is channel 2. A character below '0' wraps to a high
    // number, such as '/' to 255.
    if (base64_) num = static_cast<uint8_t>(num - '0');
    if (num >= channels_.size()) {
      UNICORV_V(6)("Frame is targeted for a reader {} that is not valid, possible protocol error", num);
      continue;
    }
    std::string_view data = std::string_view(m->data).substr(1);
    // A failed delivery costs only this message; the loop goes on serving the other channels.
    if (base::Status st = channels_[num]->DataFromSocket(data); !st.ok()) {
      // The length only: the data is the client's.
      base::LogError("Unable to write frame to {}: {} ({} bytes)", num, st.message(), data.size());
    }
  }
}

base::Status Conn::Send(uint8_t num, std::string_view data) {
  if (!ws_) return base::FailedPrecondition("wsstream: connection not open");
  watch_->Touch();
  if (base64_) {
    // Channel 2 with "abc" is sent as the text "2YWJj"; in binary form the tag is the raw byte 2.
    std::string msg(1, static_cast<char>('0' + num));
    msg += machinery::reflect::Base64Encode(data);
    return ws_->WriteText(msg);
  }
  std::string msg(1, static_cast<char>(num));
  msg.append(data);
  return ws_->WriteBinary(msg);
}

base::Status Conn::CloseGracefully(std::chrono::milliseconds linger) {
  if (ws_) {
    ws_->SetWriteTimeout(linger);
    // The wait is skipped if the close could not be sent. It ends after the closed callback has
    // run, as the notification comes last.
    if (ws_->Close(http::kCloseNormal).ok()) (void)receiver_done_.WaitFor(linger);
  }
  return Close();
}

base::Status Conn::Close() {
  // Both steps are needed to free the receiving thread: closing the pipes wakes it from a delivery
  // no reader takes, and the abort ends its socket read.
  for (auto& c : channels_) (void)c->Close();
  if (ws_) ws_->Abort();
  return base::OkStatus();
}

}  // namespace unicorv::server::util::wsstream
