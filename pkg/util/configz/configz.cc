/*
 * Keeps named encoders in a map and turns them into one JSON object when a request comes in.
 * Setting a value only stores a function; the encoding runs at each write, under the one mutex
 * that the registry shares with its entries. The document is built whole before anything is sent,
 * so an encoding error becomes a 500 and not a cut-off answer.
 */
#include "pkg/util/configz/configz.h"

#include <fmt/format.h>

#include "base/http/http.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::pkg::util::configz {

void Config::SetEncoder(Encoder e) {
  base::MutexLock lock(*mu_);
  encode_ = std::move(e);
}

base::Result<std::string> Config::MarshalJSON() const {
  base::MutexLock lock(*mu_);
  if (!encode_) return std::string("null");
  return encode_();
}

base::Result<Config*> Registry::New(std::string_view name) {
  base::MutexLock lock(mu_);
  if (entries_.contains(name)) {
    return base::AlreadyExists(
        fmt::format("register config {} twice", machinery::util::validation::field::Quote(name)));
  }
  // The constructor is private and open to Registry as a friend, so std::make_unique could not
  // call it.
  auto c = std::unique_ptr<Config>(new Config(&mu_));
  // Stays valid after the move below, as the map then owns the same object.
  Config* raw = c.get();
  entries_.emplace(std::string(name), std::move(c));
  return raw;
}

base::Result<std::string> Registry::Write() const {
  std::string body = "{";
  base::MutexLock lock(mu_);
  for (const auto& [name, c] : entries_) {
    std::string value = "null";
    // Reads the encoder directly, because MarshalJSON would take the mutex already held here.
    if (c->encode_) {
      auto v = c->encode_();
      if (!v.ok()) return base::Internal(fmt::format("error marshaling json: {}", v.status().message()));
      value = *std::move(v);
    }
    // The opening brace alone has size 1, so the first entry gets no comma.
    if (body.size() > 1) body += ",";
    body += base::strings::JSONString(name) + ":" + value;
  }
  body += "}";
  return body;
}

void Registry::Handle(base::http::ServerRequest& req, base::http::ResponseWriter& w) const {
  namespace http = base::http;
  auto doc = Write();
  http::Response res;
  if (doc.ok()) {
    res = http::Response(http::bh::status::ok, req.msg.version());
    res.body() = *std::move(doc);
  } else {
    res = http::PlainError(500, doc.status().message());
  }
  if (base::Status s = w.Send(std::move(res)); !s.ok()) {
    // The body could not go out; the client is gone or the connection broke.
    base::LogWarning("configz: writing the answer failed: {}", s.message());
  }
}

void Registry::InstallHandler(base::http::Mux& mux) const {
  mux.Handle(std::string(kPath),
             [this](base::http::ServerRequest& req, base::http::ResponseWriter& w) { Handle(req, w); });
}

}  // namespace unicorv::pkg::util::configz
