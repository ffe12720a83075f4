// One decoded copy of an object for every informer of the process.
//
// Each informer decodes the objects its watch is sent, so the informers of
// one process that watch the same kind would each keep an equal copy of
// every object. Stored objects never change (readers must not write to
// them), so a reflector hands its store the copy another informer already
// holds for the same object at the same resourceVersion, when the two are
// equal; the table keeps only a weak hold, and an entry goes when the last
// store, queue or reader lets its object go.
//
// Thread safety: Share may be called from any thread; the table is sharded
// by identity, each shard under a lock of its own held only for a lookup.
#pragma once

#include <cstddef>
#include <memory>

#include "client/tools/cache/item.h"

namespace unicorv::client::tools::cache {

class SharedObjects {
 public:
  SharedObjects();
  ~SharedObjects();
  SharedObjects(const SharedObjects&) = delete;
  SharedObjects& operator=(const SharedObjects&) = delete;

  // The process's table, the one the reflectors use.
  static SharedObjects& Process();

  // The copy held for obj's identity (its type, namespace, name, uid and
  // resourceVersion) when it equals obj; else obj, which is then the copy
  // held for its identity unless an unequal one is held already. Objects
  // without a name or resourceVersion come back as they are.
  ObjectRef Share(ObjectRef obj);

  // Identities held now.
  size_t Size() const;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the objects handed out, which may outlive the table
};

}  // namespace unicorv::client::tools::cache
