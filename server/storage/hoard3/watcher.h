// The version-3 watcher: turns one store watch into the API server's watch
// stream of ADDED, MODIFIED, DELETED and ERROR events with decoded objects.
//
// A watch holds no thread while idle: the store client wakes it when
// responses arrive, and it reads the store (first the present state when it
// starts from revision 0), decodes, filters and hands each event to a queue
// of 100 on shared threads, in order. A full queue pushes back on that watch
// alone: it stops reading, and the store client pauses it at the store. It
// ends with the first error as an ERROR event (410 "Expired" for a
// compacted start revision, 500 "InternalError" otherwise). Every wait also
// watches the watch's context, which Stop, the caller's context (its
// cancellation or deadline) and the first error end.
//
// Thread safety: a Watcher is shared by all watches of a store; a watch's
// Stop may be called from any thread, any number of times.
#pragma once

#include <memory>
#include <string>

#include "hoard/clientv3/client.h"
#include "machinery/runtime/interfaces.h"
#include "server/storage/interfaces.h"
#include "server/storage/value/transformer.h"

namespace unicorv::server::storage::hoard3 {

namespace clientv3 = ::unicorv::hoard::clientv3;

class Watcher {
 public:
  Watcher(std::shared_ptr<clientv3::Client> client, std::shared_ptr<const runtime::Codec> codec,
          const storage::Versioner* versioner, value::TransformerPtr transformer)
      : client_(std::move(client)), codec_(std::move(codec)), versioner_(versioner),
        transformer_(std::move(transformer)) {}

  // Watches the store key (recursive: every key under it, "/" appended)
  // for changes after `rev` (0: the present state first).
  WatchPtr Watch(const Context& ctx, std::string key, uint64_t rev, bool recursive,
                 const SelectionPredicate& pred) const;


 private:
  std::shared_ptr<clientv3::Client> client_;
  std::shared_ptr<const runtime::Codec> codec_;
  const storage::Versioner* versioner_;
  value::TransformerPtr transformer_;
};

}  // namespace unicorv::server::storage::hoard3
