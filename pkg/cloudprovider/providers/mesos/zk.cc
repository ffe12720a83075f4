#include "pkg/cloudprovider/providers/mesos/zk.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::mesos::zk {
namespace {

constexpr size_t kMaxFrame = 4 << 20;  // far above any election entry
constexpr int32_t kSessionTimeoutMs = 10000;

base::Status Short() { return base::DataLoss("zk: short answer"); }

}  // namespace

void PutInt(std::string* out, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>((u >> s) & 0xff));
}

void PutLong(std::string* out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) out->push_back(static_cast<char>((u >> s) & 0xff));
}

void PutBuffer(std::string* out, std::string_view data) {
  PutInt(out, static_cast<int32_t>(data.size()));
  out->append(data);
}

base::Result<int32_t> Reader::Int() {
  if (data_.size() < 4) return Short();
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(data_[i]);
  data_.remove_prefix(4);
  return static_cast<int32_t>(u);
}

base::Result<int64_t> Reader::Long() {
  if (data_.size() < 8) return Short();
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(data_[i]);
  data_.remove_prefix(8);
  return static_cast<int64_t>(u);
}

base::Result<std::string> Reader::Buffer() {
  UNICORV_ASSIGN_OR_RETURN(int32_t n, Int());
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) > data_.size()) return Short();
  std::string out(data_.substr(0, static_cast<size_t>(n)));
  data_.remove_prefix(static_cast<size_t>(n));
  return out;
}

base::Result<bool> Reader::Bool() {
  if (data_.empty()) return Short();
  bool b = data_[0] != 0;
  data_.remove_prefix(1);
  return b;
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& hostport, std::chrono::milliseconds timeout) {
  std::unique_ptr<Conn> c(new Conn());
  UNICORV_ASSIGN_OR_RETURN(c->conn_, c->client_.DialRaw("http://" + hostport));
  c->conn_->SetReadTimeout(timeout);
  c->conn_->SetWriteTimeout(timeout);
  std::string req;
  PutInt(&req, 0);                  // protocol version
  PutLong(&req, 0);                 // last transaction seen
  PutInt(&req, kSessionTimeoutMs);  // session time-out
  PutLong(&req, 0);                 // a new session
  PutBuffer(&req, std::string(16, '\0'));
  req.push_back(0);                 // not read-only
  UNICORV_RETURN_IF_ERROR(c->WriteFrame(req));
  UNICORV_ASSIGN_OR_RETURN(auto answer, c->ReadFrame());
  Reader r(answer);
  UNICORV_ASSIGN_OR_RETURN(int32_t version, r.Int());
  UNICORV_ASSIGN_OR_RETURN(int32_t negotiated, r.Int());
  UNICORV_ASSIGN_OR_RETURN(int64_t session, r.Long());
  (void)version;
  if (negotiated <= 0 || session == 0) {
    return base::Unavailable(fmt::format("zk: {} refused the session", hostport));
  }
  c->timeout_ = timeout;
  c->session_timeout_ = std::chrono::milliseconds(negotiated);
  return c;
}

Conn::Conn() : client_(ClientOptionsFor("")) {}

Conn::~Conn() { Close(); }

void Conn::Interrupt() {
  if (conn_) conn_->Close();
}

void Conn::Close() {
  if (closed_ || !conn_) return;
  closed_ = true;
  std::string frame;
  PutInt(&frame, ++xid_);
  PutInt(&frame, kOpCloseSession);
  if (WriteFrame(frame).ok()) (void)ReadFrame();  // the server's acknowledgement
  conn_->Close();
}

base::Status Conn::WriteFrame(const std::string& payload) {
  std::string frame;
  PutInt(&frame, static_cast<int32_t>(payload.size()));
  frame += payload;
  return conn_->Write(frame);
}

base::Status Conn::ReadFull(char* buf, size_t n) {
  while (n > 0) {
    UNICORV_ASSIGN_OR_RETURN(size_t got, conn_->Read(buf, n));
    if (got == 0) return base::Unavailable("zk: connection closed");
    buf += got;
    n -= got;
  }
  return base::OkStatus();
}

base::Result<std::string> Conn::ReadFrame(bool* idle) {
  char len[4];
  if (idle) {
    // Only a wait with nothing of a frame read yet counts as idle; a frame
    // cut short by the time-out leaves the stream out of step.
    *idle = false;
    auto first = conn_->Read(len, 1);
    if (!first.ok()) {
      *idle = first.status().code() == base::Code::kDeadlineExceeded;
      return first.status();
    }
    if (*first == 0) return base::Unavailable("zk: connection closed");
    if (auto st = ReadFull(len + 1, 3); !st.ok()) return base::Unavailable("zk: frame cut short: " + st.message());
  } else {
    UNICORV_RETURN_IF_ERROR(ReadFull(len, 4));
  }
  UNICORV_ASSIGN_OR_RETURN(int32_t n, Reader(std::string_view(len, 4)).Int());
  if (n < 0 || static_cast<size_t>(n) > kMaxFrame) return base::DataLoss(fmt::format("zk: frame of {} bytes", n));
  std::string out(static_cast<size_t>(n), '\0');
  UNICORV_RETURN_IF_ERROR(ReadFull(out.data(), out.size()));
  return out;
}

base::Result<std::string> Conn::Call(int32_t type, const std::string& body) {
  if (closed_) return base::FailedPrecondition("zk: session closed");
  const int32_t xid = ++xid_;
  std::string frame;
  PutInt(&frame, xid);
  PutInt(&frame, type);
  frame += body;
  UNICORV_RETURN_IF_ERROR(WriteFrame(frame));
  for (;;) {
    UNICORV_ASSIGN_OR_RETURN(auto answer, ReadFrame());
    Reader r(answer);
    UNICORV_ASSIGN_OR_RETURN(int32_t got, r.Int());
    UNICORV_ASSIGN_OR_RETURN(int64_t zxid, r.Long());
    UNICORV_ASSIGN_OR_RETURN(int32_t err, r.Int());
    (void)zxid;
    if (got == kXidWatchEvent) {
      UNICORV_ASSIGN_OR_RETURN(auto ev, ParseEvent(r));
      events_.push_back(std::move(ev));
      continue;
    }
    if (got != xid) continue;  // a ping's answer
    if (err == kErrCodeNoNode) return base::Status(kErrNoNode);
    if (err != 0) return base::Unavailable(fmt::format("zk: error {}", err));
    return std::string(answer.substr(answer.size() - r.left()));
  }
}

base::Result<std::vector<std::string>> Conn::Children(const std::string& path, bool watch) {
  std::string body;
  PutBuffer(&body, path);
  body.push_back(watch ? 1 : 0);
  UNICORV_ASSIGN_OR_RETURN(auto answer, Call(kOpGetChildren, body));
  Reader r(answer);
  UNICORV_ASSIGN_OR_RETURN(int32_t n, r.Int());
  std::vector<std::string> out;
  for (int32_t i = 0; i < n; ++i) {
    UNICORV_ASSIGN_OR_RETURN(auto name, r.Buffer());
    out.push_back(std::move(name));
  }
  return out;
}

base::Result<std::string> Conn::Data(const std::string& path) {
  std::string body;
  PutBuffer(&body, path);
  body.push_back(0);
  UNICORV_ASSIGN_OR_RETURN(auto answer, Call(kOpGetData, body));
  return Reader(answer).Buffer();  // the node's statistics follow
}

base::Result<bool> Conn::Exists(const std::string& path, bool watch) {
  std::string body;
  PutBuffer(&body, path);
  body.push_back(watch ? 1 : 0);
  auto answer = Call(kOpExists, body);
  if (base::Is(answer.status(), kErrNoNode)) return false;
  if (!answer.ok()) return answer.status();
  return true;
}

base::Result<WatchEvent> Conn::NextEvent() {
  if (closed_) return base::FailedPrecondition("zk: session closed");
  // Pings at a third of the session's time-out keep it alive; a ping left
  // unanswered for a whole interval means the server is gone.
  auto interval = std::max(session_timeout_ / 3, std::chrono::milliseconds(1));
  conn_->SetReadTimeout(interval);
  bool ping_outstanding = false;
  base::Result<WatchEvent> out = base::Unavailable("zk: no event");
  for (;;) {
    if (!events_.empty()) {
      WatchEvent ev = std::move(events_.front());
      events_.pop_front();
      out = ev.type == kEventNone ? base::Result<WatchEvent>(base::Unavailable("zk: the session's state changed"))
                                  : base::Result<WatchEvent>(std::move(ev));
      break;
    }
    bool idle = false;
    auto frame = ReadFrame(&idle);
    if (!frame.ok() && idle) {
      if (ping_outstanding) {
        out = base::Unavailable("zk: the server stopped answering");
        break;
      }
      std::string ping;
      PutInt(&ping, kXidPing);
      PutInt(&ping, kOpPing);
      if (auto st = WriteFrame(ping); !st.ok()) {
        out = st;
        break;
      }
      ping_outstanding = true;
      continue;
    }
    if (!frame.ok()) {
      out = frame.status();
      break;
    }
    ping_outstanding = false;
    Reader r(*frame);
    auto got = r.Int();
    if (!got.ok() || !r.Long().ok() || !r.Int().ok()) {
      out = Short();
      break;
    }
    if (*got != kXidWatchEvent) continue;  // a ping's answer
    auto ev = ParseEvent(r);
    if (!ev.ok()) {
      out = ev.status();
      break;
    }
    events_.push_back(std::move(*ev));
  }
  conn_->SetReadTimeout(timeout_);
  return out;
}

base::Result<WatchEvent> ParseEvent(Reader& r) {
  WatchEvent ev;
  UNICORV_ASSIGN_OR_RETURN(ev.type, r.Int());
  UNICORV_ASSIGN_OR_RETURN(int32_t state, r.Int());
  (void)state;
  UNICORV_ASSIGN_OR_RETURN(ev.path, r.Buffer());
  return ev;
}

}  // namespace unicorv::pkg::cloudprovider::mesos::zk
