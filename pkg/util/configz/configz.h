// Named configuration values served as one JSON document at "/configz".
//
// Each component keeps its own Registry and installs its handler on its own
// HTTP server, so that every component serves its own configuration even
// though they all run in one process and all register "componentconfig".
//
// Thread safety: every operation may be called from any thread; one mutex
// guards the entries and their values.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "machinery/reflect/json.h"

namespace unicorv::base::http {
class Mux;
class ResponseWriter;
struct ServerRequest;
}

namespace unicorv::pkg::util::configz {

inline constexpr std::string_view kPath = "/configz";

class Registry;

// One entry; its value is absent (served as null) until Set.
class Config {
 public:
  // Makes a copy of `value` the entry's value; it is encoded with its field
  // table when served.
  template <typename T>
  void Set(T value) {
    SetEncoder([v = std::move(value)]() { return machinery::reflect::ToJson(v); });
  }
  // The value's JSON text, "null" when none was set.
  base::Result<std::string> MarshalJSON() const;

 private:
  friend class Registry;
  explicit Config(base::Mutex* mu) : mu_(mu) {}
  using Encoder = std::function<base::Result<std::string>()>;
  void SetEncoder(Encoder e);

  base::Mutex* const mu_;
  Encoder encode_;  // under *mu_, the registry's lock
};

class Registry {
 public:
  // A new entry; "register config %q twice" when the name is taken. The
  // entry lives as long as the registry.
  base::Result<Config*> New(std::string_view name);
  // The document: one object, names in ascending order, values as their
  // JSON; "error marshaling json: ..." when a value cannot be encoded.
  base::Result<std::string> Write() const;
  // Answers one request with Write(): 200 with the document (no content type
  // of its own), or 500 with the error as plain text. An answer that cannot
  // be sent is logged.
  void Handle(base::http::ServerRequest& req, base::http::ResponseWriter& w) const;
  // Serves Handle at "/configz" on `mux`. The registry must outlive the
  // multiplexer's use of the handler.
  void InstallHandler(base::http::Mux& mux) const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::unique_ptr<Config>, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::util::configz
