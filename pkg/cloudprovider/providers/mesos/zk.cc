#include "pkg/cloudprovider/providers/mesos/zk.h"

#include <fmt/format.h>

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
  return c;
}

Conn::Conn() : client_(ClientOptionsFor("")) {}

Conn::~Conn() { Close(); }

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

base::Result<std::string> Conn::ReadFrame() {
  char len[4];
  UNICORV_RETURN_IF_ERROR(ReadFull(len, 4));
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
    if (got != xid) continue;  // a notification or a ping's answer
    if (err == kErrCodeNoNode) return base::Status(kErrNoNode);
    if (err != 0) return base::Unavailable(fmt::format("zk: error {}", err));
    return std::string(answer.substr(answer.size() - r.left()));
  }
}

base::Result<std::vector<std::string>> Conn::Children(const std::string& path) {
  std::string body;
  PutBuffer(&body, path);
  body.push_back(0);  // no watch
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

}  // namespace unicorv::pkg::cloudprovider::mesos::zk
