/*
 * Turns origin patterns and header lists into a handler that decides per request whether CORS
 * headers apply. Patterns and the headers that are the same for every origin are prepared once,
 * when the filter is built; each allowed request copies those headers and adds its own origin. An
 * OPTIONS request is then answered on the spot, while other methods go to the next handler behind
 * a writer that adds the headers as the answer's head goes out. An answer left for later gets a
 * wrapper of its own that does the same.
 */
#include "server/server/filters/cors.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>

#include "base/http/answer_later.h"
#include "base/http/detach.h"
#include "base/log.h"

namespace unicorv::server::server::filters {
namespace {

namespace http = base::http;

// Puts the CORS headers on whatever the next handler answers.
class HeaderWriter final : public http::ResponseWriter, public http::DetachForwarder {
 public:
  // Hands out this wrapper rather than w_, so that detaching goes through the AnswerLater below
  // and the headers are not lost.
  http::Detachable* AsDetachable() override { return this; }
  HeaderWriter(http::ResponseWriter& w, const http::bh::fields& add) : DetachForwarder(w), w_(w), add_(add) {}
  base::Status Send(http::Response res) override {
    // set replaces a field of the same name, so the filter's value wins over one the handler put
    // there.
    for (const auto& f : add_) res.set(f.name_string(), f.value());
    return w_.Send(std::move(res));
  }
  base::Status StartStream(int status, http::bh::fields headers) override {
    // The headers must go in before the stream starts; the chunks that follow carry only body, so
    // WriteChunk passes them on as they are.
    for (const auto& f : add_) headers.set(f.name_string(), f.value());
    return w_.StartStream(status, std::move(headers));
  }
  base::Status WriteChunk(std::string_view data) override { return w_.WriteChunk(data); }
  bool Started() const override { return w_.Started(); }
  base::Result<std::unique_ptr<http::HijackedConn>> Hijack() override { return w_.Hijack(); }
  std::shared_ptr<http::LaterAnswer> AnswerLater() override {
    // The class name is needed: a plain AnswerLater() would call this override again without end.
    // Null means the answer cannot be left for later, and is passed on as such.
    auto inner = DetachForwarder::AnswerLater();
    if (!inner) return nullptr;
    // The headers are copied: the answer outlives the handler call.
    class HeaderLater final : public http::LaterForwarder {
     public:
      HeaderLater(std::shared_ptr<http::LaterAnswer> inner, http::bh::fields add)
          : LaterForwarder(std::move(inner)), add_(std::move(add)) {}
      base::Status Send(http::Response res) override {
        for (const auto& f : add_) res.set(f.name_string(), f.value());
        return inner_->Send(std::move(res));
      }
      base::Result<std::shared_ptr<http::DetachedStream>> StartStream(int status, http::bh::fields headers) override {
        for (const auto& f : add_) headers.set(f.name_string(), f.value());
        return inner_->StartStream(status, std::move(headers));
      }

     private:
      const http::bh::fields add_;
    };
    return std::make_shared<HeaderLater>(std::move(inner), add_);
  }

 private:
  http::ResponseWriter& w_;
  // Refers to a local of the handler WithCORS returns, valid only until the next handler returns;
  // whatever outlives that call needs a copy.
  const http::bh::fields& add_;
};

}  // namespace

http::Handler WithCORS(http::Handler next, const std::vector<std::string>& allowed_origin_patterns,
                       std::optional<std::vector<std::string>> allowed_methods,
                       std::optional<std::vector<std::string>> allowed_headers,
                       std::optional<std::vector<std::string>> exposed_headers, std::string allow_credentials) {
  if (allowed_origin_patterns.empty()) return next;
  // RE2 objects cannot be copied; shared pointers keep the lambda that holds them copyable.
  std::vector<std::shared_ptr<const re2::RE2>> patterns;
  for (const auto& p : allowed_origin_patterns) {
    auto re = std::make_shared<const re2::RE2>(p, re2::RE2::Quiet);
    if (!re->ok()) {
      base::LogFatal("Invalid CORS allowed origin, --cors-allowed-origins flag was set to {} - {}",
                     fmt::join(allowed_origin_patterns, ","), re->error());
    }
    patterns.push_back(std::move(re));
  }
  // Only an absent list takes the default: one that is present but empty gives a header with an
  // empty value.
  auto methods = allowed_methods.value_or(std::vector<std::string>{"POST", "GET", "OPTIONS", "PUT", "DELETE", "PATCH"});
  auto headers = allowed_headers.value_or(std::vector<std::string>{"Content-Type", "Content-Length", "Accept-Encoding",
                                                                   "X-CSRF-Token", "Authorization", "X-Requested-With",
                                                                   "If-Modified-Since"});
  auto exposed = exposed_headers.value_or(std::vector<std::string>{"Date"});
  auto fixed = std::make_shared<http::bh::fields>();
  fixed->set("Access-Control-Allow-Methods", fmt::format("{}", fmt::join(methods, ", ")));
  fixed->set("Access-Control-Allow-Headers", fmt::format("{}", fmt::join(headers, ", ")));
  fixed->set("Access-Control-Expose-Headers", fmt::format("{}", fmt::join(exposed, ", ")));
  fixed->set("Access-Control-Allow-Credentials", allow_credentials);
  return [next = std::move(next), patterns = std::move(patterns), fixed](http::ServerRequest& r,
                                                                          http::ResponseWriter& w) {
    auto it = r.msg.find(http::bh::field::origin);
    if (it == r.msg.end()) return next(r, w);
    std::string origin(it->value());
    bool allowed = false;
    for (const auto& re : patterns) {
      if (re2::RE2::FullMatch(origin, *re)) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return next(r, w);
    // Copied because `fixed` is shared by all requests and must stay unchanged.
    http::bh::fields add = *fixed;
    add.set("Access-Control-Allow-Origin", origin);
    add.set(http::bh::field::vary, "Origin");
    // This holds for any OPTIONS request from an allowed origin, so the next handler never sees
    // one.
    if (r.msg.method() == http::bh::verb::options) {
      http::Response res{http::bh::status::no_content, r.msg.version()};
      for (const auto& f : add) res.set(f.name_string(), f.value());
      (void)w.Send(std::move(res));
      return;
    }
    HeaderWriter hw(w, add);
    next(r, hw);
  };
}

}  // namespace unicorv::server::server::filters
