// Lists written from their items' kept bytes: the list's own fields are
// encoded as usual, and each item's bytes for the answer's form are made
// once per object (kept with it in the watch cache) and spliced into the
// items field, byte for byte what encoding the whole list writes.
//
// Only compact and indented JSON and protobuf answers are spliced; every
// other form (YAML, tables, metadata forms, audit of response bodies) and a
// list whose bytes could differ (a list field after the items, an
// unexpected encoding) go the usual way: the whole list encoded at once.
//
// Thread safety: pure functions over shared, unchanged items.
#pragma once

#include <optional>
#include <string>

#include "machinery/runtime/interfaces.h"
#include "server/endpoints/handlers/rest.h"
#include "server/registry/rest/shared_list.h"

namespace unicorv::server::endpoints::handlers::internal {

struct SplicedForm {
  std::string media_type;
  // Writes compact JSON or protobuf in the scope's version.
  std::shared_ptr<const runtime::Encoder> encoder;
  // Indented JSON, the whole answer's (null: compact).
  std::shared_ptr<const runtime::Encoder> pretty;
  bool protobuf = false;
  // Names the form of an item's kept bytes: codecs, media type, version,
  // self link; and that name as the items' encodings keep it.
  std::string key;
  const std::string* name = nullptr;
};

// The form of this list answer, or nullopt when it is encoded whole.
std::optional<SplicedForm> SplicedFormFor(const request::Context& ctx, const RequestScope& scope,
                                          const base::http::ServerRequest& req);

// The answer's body for a shared list (its envelope gets its self link
// here); an error when the spliced bytes could differ from the whole
// list's, and then nothing is kept.
base::Result<std::string> EncodeSplicedList(const SplicedForm& form, const request::Context& ctx,
                                            const RequestScope& scope, const base::http::ServerRequest& req,
                                            const registry::rest::Lister& lister,
                                            const registry::rest::SharedList& list);

// Lets the list's items go (null, their number kept), as once a body holds
// their bytes.
void LetGo(std::vector<registry::rest::SharedItem>& items);

// The shared list as a whole list: its envelope with a copy of each item.
base::Result<ObjectPtr> WithItemCopies(const registry::rest::SharedList& list);

}  // namespace unicorv::server::endpoints::handlers::internal
