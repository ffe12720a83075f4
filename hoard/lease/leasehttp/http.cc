/*
 * Serves and sends lease renewals and time-to-live queries as HTTP POSTs with protobuf bodies. The
 * handler tells the two apart by URL, waits on waitch_ before it touches the leases, and turns
 * failures into status codes. The client functions encode a request, run it through the caller's
 * transport, turn the status back into an error and check that the answer names the lease they
 * asked for. Both sides must agree on the codes: the 404 and 408 set in Serve are what StatusError
 * recognizes.
 */
#include "hoard/lease/leasehttp/http.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::hoard::lease::leasehttp {

namespace {

const base::Status& ErrRenewIDMismatch() {
  static const base::Status s = base::Internal("lease: renew id mismatch");
  return s;
}

HttpResponse Error(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.headers["Content-Type"] = "text/plain; charset=utf-8";
  r.headers["X-Content-Type-Options"] = "nosniff";
  r.body = std::string(text) + "\n";
  return r;
}

HttpResponse Ok(const google::protobuf::Message& m) {
  HttpResponse r;
  // A failed encoding drops r with whatever was written to its body and answers with a plain error
  // instead.
  if (!m.SerializeToString(&r.body)) return Error(500, "failed to encode response");
  r.headers["Content-Type"] = std::string(kProtobufType);
  return r;
}

// The body of a failure status as the error it stands for.
base::Status StatusError(const HttpResponse& resp) {
  // These two become errors that callers can compare against; the body is ignored. Any other
  // status keeps only its text.
  if (resp.status == 408) return ErrLeaseHTTPTimeout();
  if (resp.status == 404) return ErrLeaseNotFound();
  return base::UnknownError("lease: unknown error(" + resp.body + ")");
}

base::Status DecodeError(const HttpResponse& resp) {
  return base::DataLoss("lease: cannot parse response. data = \"" + resp.body + "\"");
}

HttpRequest Post(const std::string& url, std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers["Content-Type"] = std::string(kProtobufType);
  req.body = std::move(body);
  return req;
}

}  // namespace

HttpResponse LeaseHandler::Serve(const HttpRequest& req) {
  if (req.method != "POST") return Error(405, "Method Not Allowed");
  // The whole URL must match, so a longer path or a query string is refused.
  const bool renew = req.url == kLeasePrefix;
  const bool internal = req.url == kLeaseInternalPrefix;
  if (!renew && !internal) return Error(400, "unknown request path " + base::strings::Quote(req.url));

  ::hoardserverpb::LeaseKeepAliveRequest kreq;
  leasepb::LeaseInternalRequest ireq;
  // Only the message that belongs to the path is parsed; the other stays empty and unused.
  const bool parsed = renew ? kreq.ParseFromString(req.body) : ireq.ParseFromString(req.body);
  if (!parsed) return Error(400, "error unmarshalling request");
  // Comes after parsing, so a malformed request is refused without waiting, and before any lease
  // is read.
  if (!waitch_(apply_timeout_)) return Error(408, ErrLeaseHTTPTimeout().message());

  if (renew) {
    auto ttl = l_->Renew(kreq.id());
    if (!ttl.ok()) {
      // Kept apart from other failures so that the client gets the not-found error back and not an
      // unknown one.
      if (base::Is(ttl.status(), kErrLeaseNotFound)) return Error(404, ttl.status().message());
      return Error(400, ttl.status().message());
    }
    ::hoardserverpb::LeaseKeepAliveResponse resp;
    resp.set_id(kreq.id());
    resp.set_ttl(*ttl);
    return Ok(resp);
  }
  const auto& in = ireq.leasetimetoliverequest();
  LeasePtr l = l_->Lookup(in.id());
  if (l == nullptr) return Error(404, ErrLeaseNotFound().message());
  leasepb::LeaseInternalResponse resp;
  auto* out = resp.mutable_leasetimetoliveresponse();
  // Marks the header as present in the encoded answer although none of its fields is set.
  out->mutable_header();
  out->set_id(in.id());
  // 2,999,999,999 ns gives 2, and anything under a second gives 0.
  out->set_ttl(l->Remaining() / 1'000'000'000);  // whole seconds, toward zero
  out->set_grantedttl(l->TTL());
  if (in.keys()) {
    for (const std::string& k : l->Keys()) out->add_keys(k);
  }
  return Ok(resp);
}

base::Result<int64_t> RenewHTTP(std::stop_token ctx, LeaseID id, const std::string& url,
                                const Transport& rt) {
  ::hoardserverpb::LeaseKeepAliveRequest req;
  req.set_id(id);
  std::string body;
  if (!req.SerializeToString(&body)) return base::Internal("lease: cannot encode request");
  UNICORV_ASSIGN_OR_RETURN(HttpResponse resp, rt(Post(url, std::move(body)), ctx));
  if (resp.status != 200) return StatusError(resp);
  ::hoardserverpb::LeaseKeepAliveResponse out;
  if (!out.ParseFromString(resp.body)) return DecodeError(resp);
  // Refuses a well-formed answer about another lease, whose TTL would otherwise be taken for this
  // one's.
  if (out.id() != id) return ErrRenewIDMismatch();
  return out.ttl();
}

base::Result<leasepb::LeaseInternalResponse> TimeToLiveHTTP(std::stop_token ctx, LeaseID id,
                                                            bool keys, const std::string& url,
                                                            const Transport& rt) {
  leasepb::LeaseInternalRequest req;
  req.mutable_leasetimetoliverequest()->set_id(id);
  req.mutable_leasetimetoliverequest()->set_keys(keys);
  std::string body;
  if (!req.SerializeToString(&body)) return base::Internal("lease: cannot encode request");

  // The exchange runs on the caller's thread and is abandoned when the
  // context ends: the transport gives up on the same signal.
  auto got = rt(Post(url, std::move(body)), ctx);
  // Checked before the result, so a stopped context reports cancellation even if the transport
  // returned an answer or an error of its own.
  if (ctx.stop_requested()) return base::Cancelled("context canceled");
  if (!got.ok()) return got.status();
  const HttpResponse& resp = *got;
  if (resp.status != 200) return StatusError(resp);
  leasepb::LeaseInternalResponse out;
  if (!out.ParseFromString(resp.body)) return DecodeError(resp);
  // An answer without the inner record cannot name the lease: refuse it.
  if (!out.has_leasetimetoliveresponse() || out.leasetimetoliveresponse().id() != id) {
    return ErrRenewIDMismatch();
  }
  return out;
}

}  // namespace unicorv::hoard::lease::leasehttp
