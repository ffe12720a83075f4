// A GET whose answer is the object the watch cache holds at the revision
// the storage just read is written from the object's kept bytes for the
// answer's form (made once per object and form, kept with it): byte for
// byte what encoding the object writes, with neither the decode of the
// stored value nor an encode per request.
//
// Only JSON (compact or indented) and protobuf answers of an object itself
// are kept; other forms (YAML, tables, metadata forms, audits of response
// bodies), subresources and requests with options go the usual way.
//
// Thread safety: pure functions over shared, unchanged objects; KeptForms
// is safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

#include "machinery/runtime/interfaces.h"
#include "server/endpoints/handlers/rest.h"
#include "server/registry/rest/shared_list.h"

namespace unicorv::server::endpoints::handlers::internal {

struct KeptForm {
  std::string media_type;
  std::shared_ptr<const runtime::Encoder> encoder;
  // Names the form of the kept bytes: codecs, serializer, version, self link.
  std::string key;
  // The same name, interned: an item's kept bytes are found by its address.
  const std::string* interned = nullptr;
};

// The form of this GET's answer, or nullopt when it is encoded the usual way.
std::optional<KeptForm> KeptFormFor(const request::Context& ctx, const RequestScope& scope,
                                    const base::http::ServerRequest& req);

// The forms one GET handler worked out, by what they depend on in the
// request (its Accept header and whether its client asks for indented
// answers): the same kind of GET again skips the negotiation and the
// encoder's making. A few are kept (clients choose their headers); others
// are worked out each time.
class KeptForms {
 public:
  // KeptFormFor's answer, shared; null where the answer is encoded the
  // usual way.
  std::shared_ptr<const KeptForm> For(const request::Context& ctx, const RequestScope& scope,
                                      const base::http::ServerRequest& req);

  static constexpr size_t kMaxForms = 16;

 private:
  struct Entry {
    std::string accept;
    bool pretty_agent;
    std::shared_ptr<const KeptForm> form;
  };
  base::SharedMutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
};

// The answer's body for the shared object, its self link set as the usual
// path sets it.
base::Result<std::string> KeptObjectBody(const KeptForm& form, const request::RequestInfo& info,
                                         const ScopeNamer& namer, const registry::rest::SharedItem& item);

}  // namespace unicorv::server::endpoints::handlers::internal
