#include "server/registry/generic/rest/streamer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/clock/clock.h"
#include "base/http/body_ready.h"
#include "base/http/ready_body.h"
#include "base/strings/text.h"
#include "machinery/util/framer/readiness.h"

namespace unicorv::server::registry::generic::rest {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace framer = ::unicorv::machinery::util::framer;

namespace {

// The body of an answer as a reader; the rest of a chunk waits for the next
// read.
class BodyReader final : public framer::ReadCloser,
                         public framer::ReadinessReporter,
                         public registryrest::LoopStream {
 public:
  explicit BodyReader(std::unique_ptr<base::http::BodyStream> body) : body_(std::move(body)) {}
  framer::IoResult Read(std::span<char> buf) override {
    while (pending_.size() == off_) {
      if (!body_) return {0, framer::Eof()};
      auto next = body_->Next();
      if (!next.ok()) return {0, next.status()};
      if (next->empty()) {
        body_.reset();
        return {0, framer::Eof()};
      }
      pending_ = std::move(*next);
      off_ = 0;
    }
    size_t n = std::min(buf.size(), pending_.size() - off_);
    std::memcpy(buf.data(), pending_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  base::Status Close() override {
    body_.reset();
    return {};
  }
  bool Ready() override { return pending_.size() > off_ || !body_ || base::http::BodyReady(*body_); }
  // Only before the first read: what a read took is not handed on.
  std::unique_ptr<base::http::ReadyBody> TakeReady() override {
    if (!body_ || pending_.size() > off_) return nullptr;
    return base::http::TakeReadyBody(*body_);
  }

 private:
  std::unique_ptr<base::http::BodyStream> body_;
  std::string pending_;
  size_t off_ = 0;
};

}  // namespace

registryrest::Error GenericHttpResponseChecker::Check(base::http::BodyStream& response) const {
  const int code = static_cast<int>(response.Head().result_int());
  if (code >= 200 && code <= 206) return {};
  std::string body;
  while (body.size() < kMaxBodyBytes) {
    auto next = response.Next();
    if (!next.ok()) return apierrors::ToError(apierrors::NewInternalError(registryrest::Error(next.status())));
    if (next->empty()) break;
    body.append(next->substr(0, kMaxBodyBytes - body.size()));
  }
  if (code == 500) return apierrors::ToError(apierrors::NewInternalError(registryrest::Error(base::Internal(body))));
  if (code == 400) return apierrors::ToError(apierrors::NewBadRequest(body));
  // A backend that asks to be tried later (429, 503) says when: the client is told the same.
  int64_t retry_after = 0;
  auto ra = response.Head()[base::http::bh::field::retry_after];
  std::from_chars(ra.data(), ra.data() + ra.size(), retry_after);
  return apierrors::ToError(
      apierrors::NewGenericServerResponse(code, "", resource_, name_, body, std::max<int64_t>(retry_after, 0), false));
}

registryrest::StreamResult LocationStreamer::InputStream(const std::string&, const std::string&) {
  registryrest::StreamResult out;
  if (!location) return out;
  auto c = client ? client : std::make_shared<base::http::Client>();
  base::http::Request req;
  req.method(base::http::bh::verb::get);
  if (!bearer_token.empty()) req.set(base::http::bh::field::authorization, "Bearer " + bearer_token);
  for (const auto& [name, value] : headers) req.set(name, value);
  std::stop_source late;
  auto timer = base::clock::RealClock::Get().AfterFunc(head_timeout, [late]() mutable { late.request_stop(); });
  auto body = c->Open(*location, std::move(req), late.get_token());
  if (!timer->Stop()) {
    out.err = registryrest::Error(base::DeadlineExceeded("GET " + *location + ": timeout awaiting response headers"));
    return out;
  }
  if (!body.ok()) {
    out.err = registryrest::Error(body.status());
    return out;
  }
  if (checker) {
    if (registryrest::Error e = checker->Check(**body)) {
      out.err = e;
      return out;
    }
  }
  out.content_type = content_type;
  if (out.content_type.empty()) {
    auto ct = (*body)->Head()[base::http::bh::field::content_type];
    std::string_view v(ct.data(), ct.size());
    v = v.substr(0, v.find(';'));
    out.content_type = std::string(base::strings::TrimSpace(v));
  }
  out.flush = flush;
  out.stream = std::make_unique<BodyReader>(std::move(*body));
  return out;
}

}  // namespace unicorv::server::registry::generic::rest
