#include "server/registry/generic/rest/streamer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/clock/clock.h"
#include "base/http/body_ready.h"
#include "base/http/open_on_loop.h"
#include "base/http/ready.h"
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

// The backend kept its answer's head past the deadline: a gateway's time-out.
registryrest::Error HeadLate(const base::Status& st) {
  return apierrors::ToError(apierrors::NewTimeoutError(st.message(), 0));
}

// The type the answer names, without its parameters; `fixed` in its place
// where set.
std::string ContentType(const std::string& fixed, const base::http::Response& head) {
  if (!fixed.empty()) return fixed;
  auto ct = head[base::http::bh::field::content_type];
  std::string_view v(ct.data(), ct.size());
  v = v.substr(0, v.find(';'));
  return std::string(base::strings::TrimSpace(v));
}

// Up to `max` bytes of a refusal's body read on the loops, then `then`
// with them (or the failure).
class Refusal final : public std::enable_shared_from_this<Refusal> {
 public:
  using Then = std::function<void(base::Status, std::string)>;
  Refusal(std::unique_ptr<base::http::ReadyBody> body, size_t max, Then then)
      : body_(std::move(body)), max_(max), then_(std::move(then)) {}
  void Go() {
    if (!body_) return then_(base::OkStatus(), "");
    for (;;) {
      auto more = body_->TryNext(got_);
      if (more.ok() && (!*more || got_.size() >= max_)) {
        body_->Close();
        return then_(base::OkStatus(), std::move(got_));
      }
      if (more.ok()) continue;
      if (base::Is(more.status(), base::http::kErrWouldBlock)) {
        return body_->WhenReadable([self = shared_from_this()] { self->Go(); });
      }
      body_->Close();
      return then_(more.status(), "");
    }
  }

 private:
  std::unique_ptr<base::http::ReadyBody> body_;
  std::string got_;
  const size_t max_;
  const Then then_;
};

}  // namespace

bool GenericHttpResponseChecker::Passes(const base::http::Response& head) {
  const int code = static_cast<int>(head.result_int());
  return code >= 200 && code <= 206;
}

registryrest::Error GenericHttpResponseChecker::Check(base::http::BodyStream& response) const {
  if (Passes(response.Head())) return {};
  std::string body;
  while (body.size() < kMaxBodyBytes) {
    auto next = response.Next();
    if (!next.ok()) return apierrors::ToError(apierrors::NewInternalError(registryrest::Error(next.status())));
    if (next->empty()) break;
    body.append(next->substr(0, kMaxBodyBytes - body.size()));
  }
  return Refused(response.Head(), std::move(body));
}

registryrest::Error GenericHttpResponseChecker::Refused(const base::http::Response& head, std::string body) const {
  const int code = static_cast<int>(head.result_int());
  body.resize(std::min(body.size(), kMaxBodyBytes));
  if (code == 500) return apierrors::ToError(apierrors::NewInternalError(registryrest::Error(base::Internal(body))));
  if (code == 400) return apierrors::ToError(apierrors::NewBadRequest(body));
  // A backend that asks to be tried later (429, 503) says when: the client is told the same.
  int64_t retry_after = 0;
  auto ra = head[base::http::bh::field::retry_after];
  std::from_chars(ra.data(), ra.data() + ra.size(), retry_after);
  return apierrors::ToError(
      apierrors::NewGenericServerResponse(code, "", resource_, name_, body, std::max<int64_t>(retry_after, 0), false));
}

base::http::Request LocationStreamer::BackendRequest() const {
  base::http::Request req;
  req.method(base::http::bh::verb::get);
  if (!bearer_token.empty()) req.set(base::http::bh::field::authorization, "Bearer " + bearer_token);
  for (const auto& [name, value] : headers) req.set(name, value);
  return req;
}

std::shared_ptr<base::http::Client> LocationStreamer::Client() const {
  return client ? client : std::make_shared<base::http::Client>();
}

registryrest::StreamResult LocationStreamer::InputStream(const std::string&, const std::string&) {
  registryrest::StreamResult out;
  if (!location) return out;
  auto c = Client();
  std::stop_source late;
  auto timer = base::clock::RealClock::Get().AfterFunc(head_timeout, [late]() mutable { late.request_stop(); });
  auto body = c->Open(*location, BackendRequest(), late.get_token());
  if (!timer->Stop()) {
    out.err = HeadLate(base::DeadlineExceeded("GET " + *location + ": timeout awaiting response headers"));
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
  out.content_type = ContentType(content_type, (*body)->Head());
  out.flush = flush;
  out.stream = std::make_unique<BodyReader>(std::move(*body));
  return out;
}

bool LocationStreamer::OpensOnLoop() const {
  if (!location) return false;
  if (checker && !dynamic_cast<const GenericHttpResponseChecker*>(checker.get())) return false;
  return base::http::OpensOnLoop(*Client(), *location);
}

void LocationStreamer::OpenOnLoop(std::stop_token gone, std::function<void(registryrest::LoopOpened)> done) {
  auto check = std::dynamic_pointer_cast<const GenericHttpResponseChecker>(checker);
  auto c = Client();
  auto answer = [c, check, done = std::move(done), type = content_type](base::Result<base::http::Opened> got) mutable {
    registryrest::LoopOpened out;
    if (!got.ok()) {
      out.err = got.status().code() == base::Code::kDeadlineExceeded ? HeadLate(got.status())
                                                                      : registryrest::Error(got.status());
      return done(std::move(out));
    }
    if (check && !GenericHttpResponseChecker::Passes(got->head)) {
      auto head = std::make_shared<const base::http::Response>(std::move(got->head));
      auto refusal = std::make_shared<Refusal>(
          std::move(got->body), GenericHttpResponseChecker::kMaxBodyBytes,
          [check, head, done = std::move(done)](base::Status st, std::string body) {
            registryrest::LoopOpened out;
            out.err = st.ok() ? check->Refused(*head, std::move(body))
                              : apierrors::ToError(apierrors::NewInternalError(registryrest::Error(st)));
            done(std::move(out));
          });
      return refusal->Go();
    }
    out.content_type = ContentType(type, got->head);
    out.body = std::move(got->body);
    if (!out.body) out.err = registryrest::Error(base::Internal("GET: the answer has no body"));
    done(std::move(out));
  };
  // The head's deadline is the exchange's; the client's leaving ends it too.
  (void)base::http::OpenOnLoop(*c, *location, BackendRequest(), std::move(gone), head_timeout, std::move(answer));
}

}  // namespace unicorv::server::registry::generic::rest
