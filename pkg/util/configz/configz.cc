#include "pkg/util/configz/configz.h"

#include <fmt/format.h>

#include "machinery/util/validation/field/field.h"

namespace unicorv::pkg::util::configz {

void Config::SetEncoder(Encoder e) {
  std::lock_guard lock(*mu_);
  encode_ = std::move(e);
}

base::Result<std::string> Config::MarshalJSON() const {
  std::lock_guard lock(*mu_);
  if (!encode_) return std::string("null");
  return encode_();
}

base::Result<Config*> Registry::New(std::string_view name) {
  std::lock_guard lock(mu_);
  if (entries_.contains(name)) {
    return base::AlreadyExists(
        fmt::format("register config {} twice", machinery::util::validation::field::Quote(name)));
  }
  auto c = std::unique_ptr<Config>(new Config(&mu_));
  Config* raw = c.get();
  entries_.emplace(std::string(name), std::move(c));
  return raw;
}

Response Registry::Serve() const {
  std::string body = "{";
  std::lock_guard lock(mu_);
  for (const auto& [name, c] : entries_) {
    std::string value = "null";
    if (c->encode_) {
      auto v = c->encode_();
      if (!v.ok()) {
        return Response{500, fmt::format("error marshaling json: {}\n", v.status().message()), "text/plain; charset=utf-8"};
      }
      value = *std::move(v);
    }
    if (body.size() > 1) body += ",";
    body += machinery::util::validation::field::Quote(name) + ":" + value;
  }
  body += "}";
  return Response{200, std::move(body), ""};
}

void Registry::InstallHandler(
    const std::function<void(std::string_view path, std::function<Response()>)>& mux) const {
  mux(kPath, [this] { return Serve(); });
}

}  // namespace unicorv::pkg::util::configz
