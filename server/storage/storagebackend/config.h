// The storage backend configuration: which store to reach, how, and how to
// encode and protect the values. The storage factory fills one per resource.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machinery/runtime/interfaces.h"
#include "server/storage/value/transformer.h"

namespace unicorv::server::storage::storagebackend {

inline constexpr char kStorageTypeUnset[] = "";
inline constexpr char kStorageTypeHoard2[] = "hoard2";
inline constexpr char kStorageTypeHoard3[] = "hoard3";

struct Config {
  // "hoard2", "hoard3", or "" for "hoard3".
  std::string Type;
  // Joined in front of every key.
  std::string Prefix;
  // Client URLs of the store.
  std::vector<std::string> ServerList;
  // TLS client files; all empty: no TLS configuration. Without TLS only
  // loopback endpoints are reached.
  std::string KeyFile;
  std::string CertFile;
  std::string CAFile;
  // Point reads linearizable (true) or served by the contacted member.
  bool Quorum = false;
  // Entries of the version-2 helper's cache of decoded objects.
  int DeserializationCacheSize = 0;
  std::shared_ptr<const machinery::runtime::Codec> Codec;
  const machinery::runtime::ObjectCopier* Copier = nullptr;
  // Used by the version-3 backend only; none: values stored unchanged.
  value::TransformerPtr Transformer;
};

// Releases the backend's client and its compactor; called once, when the
// storage is no longer used.
using DestroyFunc = std::function<void()>;

}  // namespace unicorv::server::storage::storagebackend
