// Executing a request: throttle, back-off, the retry loop, and the turning of
// answers into results and errors.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/worker_pool.h"
#include "client/rest/local_watch_body.h"
#include "client/rest/request.h"
#include "client/rest/round_trippers.h"
#include "client/rest/watch/decoder.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/util/net/http.h"
#include "machinery/watch/stream_watcher.h"

namespace unicorv::client::rest {
namespace {

namespace apierrors = machinery::api::errors;
namespace metav1 = machinery::apis::meta::v1;
using base::clock::Duration;

constexpr int kMaxAttempts = 10;
constexpr size_t kMaxUnstructuredBody = 2048;
constexpr int64_t kDrainBytes = 2048;

Error InvalidErr(std::string msg) { return Error(base::InvalidArgument(std::move(msg))); }

// The Retry-After seconds of an answer that may ask for a wait: 429 or 5xx.
std::optional<int64_t> CheckWait(const HTTPResponse& res) {
  if (res.status != 429 && res.status < 500) return std::nullopt;
  return RetryAfterSeconds(res.header);
}

// Lets a small answer's connection be used again.
void Release(HTTPResponse& res) {
  if (!res.body) return;
  if (res.content_length <= kDrainBytes) (void)ReadAll(*res.body, kDrainBytes);
  (void)res.body->Close();
}

class EmptyBody final : public BodyReader {
 public:
  machinery::util::framer::IoResult Read(std::span<char>) override { return {0, machinery::util::framer::Eof()}; }
  base::Status Close() override { return base::OkStatus(); }
};

bool IsSuccess(int code) { return code == 101 || (code >= 200 && code <= 206); }

}  // namespace

std::optional<int64_t> RetryAfterSeconds(const Header& h) { return base::strings::ParseDecimalInt(h.Get("Retry-After")); }

bool IsTextResponse(const Header& h) {
  std::string ct = h.Get("Content-Type");
  if (ct.empty()) return true;
  auto mt = ParseMediaType(ct);
  if (!mt.ok()) return false;
  return mt->type.starts_with("text/");
}

HTTPClient& Request::Sender() const { return client_ ? *client_ : *DefaultHTTPClient(); }

HTTPRequest Request::MakeHTTPRequest(const Url& url) const {
  HTTPRequest r;
  r.method = verb_;
  r.url = URLText(url);
  r.header = headers_;
  r.body = body_;
  r.cancel = ctx_;
  return r;
}

void Request::TryThrottle() {
  if (!throttle_) return;
  auto start = clock_->SteadyNow();
  throttle_->Accept();
  auto took = clock_->SteadyNow() - start;
  if (took > std::chrono::milliseconds(50)) {
    UNICORV_V(4)("Throttling request took {}, request: {}:{}",
                 metav1::Duration{std::chrono::duration_cast<Duration>(took).count()}.String(), verb_,
                 RedactedURL(URLText(URL())));
  }
}

Error Request::Run(const Consumer& fn) {
  if (err_) {
    UNICORV_V(4)("Error in request: {}", err_.Text());
    return err_;
  }
  if ((verb_ == "GET" || verb_ == "PUT" || verb_ == "DELETE") && namespaceSet_ && !resourceName_.empty() &&
      namespace_.empty()) {
    return InvalidErr("an empty namespace may not be set when a resource name is provided");
  }
  if (verb_ == "POST" && namespaceSet_ && namespace_.empty()) {
    return InvalidErr("an empty namespace may not be set during creation");
  }
  // The answer may need a thread of the pool this runs on (a request to the
  // process's own server): the thread waits in a Blocking meanwhile.
  base::WorkerPool::Blocking waiting;
  for (int attempts = 0;;) {
    Url url = URL();
    HTTPRequest req = MakeHTTPRequest(url);
    backoffMgr_->Sleep(backoffMgr_->CalculateBackoff(url));
    if (attempts > 0) TryThrottle();
    auto sent = Sender().Do(req);
    backoffMgr_->UpdateBackoff(url, sent.status(), sent.ok() ? sent->status : 0);
    HTTPResponse res;
    if (sent.ok()) {
      res = std::move(sent).value();
    } else if (verb_ == "GET" && base::Is(sent.status(), kErrConnectionReset)) {
      // A read whose connection was reset is answered as if the server had
      // asked for a retry in a second.
      res.status = 500;
      res.header.Set("Retry-After", "1");
      res.content_length = 0;
      res.body = std::make_unique<EmptyBody>();
    } else {
      return Error(sent.status());
    }
    attempts++;
    auto wait = CheckWait(res);
    if (wait && attempts < kMaxAttempts) {
      UNICORV_V(4)("Got a Retry-After {} response for attempt {} to {}", *wait, attempts, RedactedURL(URLText(url)));
      Release(res);
      backoffMgr_->Sleep(HeldSeconds(*wait));
      continue;
    }
    fn(res);
    if (res.body) (void)res.body->Close();
    return {};
  }
}

base::Result<HTTPRequest> Request::Prepared() const {
  if (err_) return err_.ToStatus();
  return MakeHTTPRequest(URL());
}

Result Request::Answered(HTTPResponse& res) const {
  Result out = TransformResponse(res, verb_);
  if (res.body) (void)res.body->Close();
  return out;
}

Result Request::Do() {
  TryThrottle();
  Result out;
  Error err = Run([&](HTTPResponse& res) { out = TransformResponse(res, verb_); });
  if (err) return Result(err);
  return out;
}

std::pair<std::string, Error> Request::DoRaw() {
  TryThrottle();
  std::string body;
  Error result_err;
  Error err = Run([&](HTTPResponse& res) {
    auto all = ReadAll(*res.body);
    if (!all.ok()) {
      result_err = Error(all.status());
      return;
    }
    body = std::move(all).value();
    LogBody("Response Body", body);
    if (res.status < 200 || res.status > 206) result_err = TransformUnstructuredResponseError(res, verb_, &body);
  });
  if (err) return {"", err};
  return {std::move(body), result_err};
}

std::pair<std::shared_ptr<machinery::watch::Interface>, Error> Request::Watch() {
  if (err_) return {nullptr, err_};
  if (!serializers_.Framer || !serializers_.StreamingSerializer) {
    return {nullptr, InvalidErr(fmt::format("watching resources is not possible with this client (content-type: {})",
                                     content_.ContentType))};
  }
  Url url = URL();
  HTTPRequest req = MakeHTTPRequest(url);
  auto* scanning = dynamic_cast<const machinery::runtime::ScanningFramer*>(serializers_.Framer.get());
  // A server of this process hands the events over in memory; they are
  // decoded in turns as the connection's would be.
  LocalWatch local = scanning ? AskLocalWatch(req) : LocalWatch{};
  auto sent = [&] {
    base::WorkerPool::Blocking waiting;  // as in Run
    backoffMgr_->Sleep(backoffMgr_->CalculateBackoff(url));
    return Sender().Do(req);
  }();
  if (baseURL_) backoffMgr_->UpdateBackoff(*baseURL_, sent.status(), sent.ok() ? sent->status : 0);
  if (!sent.ok()) {
    if (machinery::util::net::IsProbableEOF(sent.status())) return {machinery::watch::NewEmptyWatch(), {}};
    return {nullptr, Error(sent.status())};
  }
  HTTPResponse& res = *sent;
  if (res.status != 200) {
    Result r = TransformResponse(res, verb_);
    (void)res.body->Close();
    auto [_, e] = r.Raw();
    if (e) return {nullptr, e};
    return {nullptr, InvalidErr(fmt::format("for request '{}', got status: {}", RedactedURL(URLText(url)), res.status))};
  }
  TakeLocalWatch(std::move(local), res);
  namespace streaming = machinery::runtime::serializer::streaming;
  std::unique_ptr<watch::Decoder> dec;
  // A body that tells when bytes arrive, in a format that can be scanned, is
  // decoded in turns without a thread.
  auto* ready = dynamic_cast<machinery::util::framer::ReadyReader*>(res.body.get());
  if (ready && scanning) {
    auto stream = std::make_unique<streaming::ReadyDecoder>(std::move(res.body), ready,
                                                            scanning->NewFrameScanner(streaming::kMaxObjectBytes),
                                                            serializers_.StreamingSerializer);
    dec = std::make_unique<watch::Decoder>(std::move(stream), serializers_.Decoder);
  } else {
    auto frames = serializers_.Framer->NewFrameReader(std::move(res.body));
    auto stream = std::make_unique<streaming::Decoder>(std::move(frames), serializers_.StreamingSerializer);
    dec = std::make_unique<watch::Decoder>(std::move(stream), serializers_.Decoder);
  }
  return {machinery::watch::NewStreamWatcher(std::move(dec), apierrors::StatusErrorReporter()), {}};
}

std::pair<std::unique_ptr<BodyReader>, Error> Request::Stream() {
  if (err_) return {nullptr, err_};
  TryThrottle();
  Url url = URL();
  HTTPRequest req = MakeHTTPRequest(url);
  req.body = nullptr;  // a stream is only read: what the request carries is not sent
  auto sent = [&] {
    base::WorkerPool::Blocking waiting;  // as in Run
    backoffMgr_->Sleep(backoffMgr_->CalculateBackoff(url));
    return Sender().Do(req);
  }();
  if (baseURL_) backoffMgr_->UpdateBackoff(url, sent.status(), sent.ok() ? sent->status : 0);
  if (!sent.ok()) return {nullptr, Error(sent.status())};
  HTTPResponse& res = *sent;
  if (res.status >= 200 && res.status < 300) return {std::move(res.body), Error()};
  Result r = TransformResponse(res, verb_);
  (void)res.body->Close();
  if (Error e = r.error()) return {nullptr, e};
  auto [body, _] = r.Raw();
  return {nullptr, InvalidErr(fmt::format("{} while accessing {}: {}", res.status, RedactedURL(URLText(url)), body))};
}

Result Request::TransformResponse(HTTPResponse& res, std::string method) const {
  std::shared_ptr<const std::string> body;
  if (res.body) {
    auto all = ReadAll(*res.body);
    if (all.ok()) body = std::make_shared<const std::string>(std::move(all).value());
  }
  if (body) LogBody("Response Body", *body);
  std::string content_type = res.header.Get("Content-Type");
  std::shared_ptr<const machinery::runtime::Decoder> decoder = serializers_.Decoder;
  if (!content_type.empty() &&
      (!decoder || (!content_.ContentType.empty() && content_type != content_.ContentType))) {
    auto mt = ParseMediaType(content_type);
    if (!mt.ok()) return Result(apierrors::ToError(apierrors::NewInternalError(Error(mt.status()))));
    base::Result<std::shared_ptr<const machinery::runtime::Decoder>> d =
        base::Status(base::Code::kInternal, "no decoder renegotiation");
    if (serializers_.RenegotiatedDecoder) d = serializers_.RenegotiatedDecoder(mt->type, mt->params);
    if (!d.ok()) {
      if (IsSuccess(res.status)) return Result(body, content_type, {}, res.status, nullptr);
      return Result(TransformUnstructuredResponseError(res, method, body.get()));
    }
    decoder = *d;
  }
  if (IsSuccess(res.status)) return Result(body, content_type, {}, res.status, decoder);
  Error err = NewUnstructuredResponseError(body ? *body : "", IsTextResponse(res.header), res.status, method,
                                           RetryAfterSeconds(res.header).value_or(0));
  return Result(body, content_type, err, res.status, decoder);
}

Error Request::TransformUnstructuredResponseError(HTTPResponse& res, const std::string& method,
                                                  const std::string* body) const {
  std::string read;
  if (body == nullptr && res.body) {
    if (auto b = ReadAll(*res.body, kMaxUnstructuredBody); b.ok()) {
      read = std::move(b).value();
      body = &read;
    }
  }
  return NewUnstructuredResponseError(body ? *body : "", IsTextResponse(res.header), res.status, method,
                                      RetryAfterSeconds(res.header).value_or(0));
}

Error Request::NewUnstructuredResponseError(std::string_view body, bool is_text, int code, std::string_view method,
                                            int64_t retry_after) const {
  body = body.substr(0, std::min(body.size(), kMaxUnstructuredBody));
  std::string message = is_text ? std::string(base::strings::TrimSpace(body)) : "unknown";
  apierrors::QualifiedResource qr;
  if (!resource_.empty()) qr = {content_.GroupVersion ? content_.GroupVersion->Group : "", resource_};
  return apierrors::ToError(
      apierrors::NewGenericServerResponse(code, method, qr, resourceName_, message, retry_after, true));
}

// ---- Result

Error Result::error() const {
  if (!err_ || !apierrors::IsUnexpectedServerError(err_) || !body_ || body_->empty() || !decoder_) return err_;
  machinery::runtime::GroupVersionKind defaults{"", "v1", ""};
  auto got = decoder_->Decode(*body_, &defaults, nullptr);
  if (!got.ok()) {
    UNICORV_V(5)("body was not decodable (unable to check for Status): {}", got.status().message());
    return err_;
  }
  if (const auto* s = got->object->As<metav1::Status>(); s && s->Status_ == "Failure") {
    return apierrors::FromObject(*got->object);
  }
  return err_;
}

std::pair<ObjectPtr, Error> Result::Get() const {
  if (err_) return {nullptr, error()};
  if (!decoder_) return {nullptr, InvalidErr(fmt::format("serializer for {} doesn't exist", contentType_))};
  auto got = decoder_->Decode(body_ ? *body_ : "", nullptr, nullptr);
  if (!got.ok()) return {nullptr, Error(got.status())};
  if (const auto* s = got->object->As<metav1::Status>(); s && s->Status_ != "Success") {
    return {nullptr, apierrors::FromObject(*got->object)};
  }
  return {got->object, {}};
}

Error Result::Into(const ObjectPtr& into) const {
  if (err_) return error();
  if (!decoder_) return InvalidErr(fmt::format("serializer for {} doesn't exist", contentType_));
  if (!body_ || body_->empty()) return InvalidErr("0-length response");
  auto got = decoder_->Decode(*body_, nullptr, into);
  if (!got.ok()) return Error(got.status());
  if (got->object.get() == into.get()) return {};
  if (const auto* s = got->object->As<metav1::Status>(); s && s->Status_ != "Success") {
    return apierrors::FromObject(*got->object);
  }
  return {};
}

}  // namespace unicorv::client::rest
