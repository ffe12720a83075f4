/*
 * Maps a request's address to the functions that read its body, so a handler can pull the body
 * knowing only the request. The Register calls fill two process-wide tables, ReadBody and the
 * streaming calls look up and run an entry, and the Unregister calls drop it.
 */
#include "base/http/body.h"

#include <unordered_map>

#include "base/mutex.h"

namespace unicorv::base::http {
namespace {

struct Pending {
  base::Mutex mu;
  // Keyed by address: an entry left behind would match a later request placed at the same address.
  std::unordered_map<const ServerRequest*, internal::BodyReadFn> reads GUARDED_BY(mu);
  std::unordered_map<const ServerRequest*, internal::BodyParts> parts GUARDED_BY(mu);
};

Pending& Bodies() {
  // Never deleted, so threads still running at process exit can use it.
  static Pending& p = *new Pending;
  return p;
}

}  // namespace

Handler WithBodyPolicy(Handler h, BodyPolicy p) { return internal::PolicyHandler{std::move(h), p}; }

AnswerOwner BodySender(const ServerRequest& r) {
  for (const auto& cn : r.conn.peer_cert_common_names) return AnswerOwner{"cn:" + cn};
  const std::string& addr = r.conn.remote_addr;
  return AnswerOwner{"addr:" + addr.substr(0, addr.rfind(':'))};
}

bool ReadBody(ServerRequest& r, ResponseWriter& w) {
  // An HTTP/1 request without a body by its header has none pending: no
  // lookup (HTTP/2 bodies need no header of their own).
  if (r.msg.version() < 20 && r.msg.find(bh::field::content_length) == r.msg.end() &&
      r.msg.find(bh::field::transfer_encoding) == r.msg.end()) {
    return true;
  }
  internal::BodyReadFn read;
  {
    Pending& p = Bodies();
    base::MutexLock l(p.mu);
    auto it = p.reads.find(&r);
    if (it == p.reads.end()) return true;
    // Copied so the read runs unlocked; one that waits would otherwise stall every other request's
    // lookup.
    read = it->second;
  }
  return read(r, w);
}

namespace {

// The result points to the caller's `copy`, never into the map, whose entry may go after
// unlocking.
const internal::BodyParts* FindParts(const ServerRequest& r, internal::BodyParts& copy) {
  Pending& p = Bodies();
  base::MutexLock l(p.mu);
  auto it = p.parts.find(&r);
  if (it == p.parts.end()) return nullptr;
  copy = it->second;
  return &copy;
}

}  // namespace

bool StreamBody(ServerRequest& r) {
  internal::BodyParts parts;
  return FindParts(r, parts) && parts.begin();
}

base::Result<bool> ReadBodyPart(ServerRequest& r, std::string& out, std::stop_token stop) {
  internal::BodyParts parts;
  if (!FindParts(r, parts)) return FailedPrecondition("http: this request's body is not streamed");
  return parts.read(out, std::move(stop));
}

namespace internal {

void RegisterBodyParts(const ServerRequest* r, BodyParts parts) {
  Pending& p = Bodies();
  base::MutexLock l(p.mu);
  p.parts[r] = std::move(parts);
}

void UnregisterBodyParts(const ServerRequest* r) {
  Pending& p = Bodies();
  base::MutexLock l(p.mu);
  p.parts.erase(r);
}

void RegisterBody(const ServerRequest* r, BodyReadFn read) {
  Pending& p = Bodies();
  base::MutexLock l(p.mu);
  // Replaces an earlier entry for the same request.
  p.reads[r] = std::move(read);
}

void UnregisterBody(const ServerRequest* r) {
  Pending& p = Bodies();
  base::MutexLock l(p.mu);
  p.reads.erase(r);
}

}  // namespace internal
}  // namespace unicorv::base::http
