// The storage codec of one resource: the media type objects are stored in,
// the version they are stored in, and the version they are decoded into.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::server::server::storage {

namespace runtime = ::unicorv::machinery::runtime;
namespace storagebackend = ::unicorv::server::storage::storagebackend;

using EncoderDecoratorFunc = std::function<std::shared_ptr<const runtime::Encoder>(std::shared_ptr<const runtime::Encoder>)>;
using DecoderDecoratorFunc = std::function<std::vector<std::shared_ptr<const runtime::Decoder>>(
    std::vector<std::shared_ptr<const runtime::Decoder>>)>;

struct StorageCodecConfig {
  std::string StorageMediaType;
  const runtime::serializer::CodecFactory* StorageSerializer = nullptr;
  runtime::GroupVersion StorageVersion;  // objects are stored in
  runtime::GroupVersion MemoryVersion;   // objects are decoded into
  storagebackend::Config Config;
  EncoderDecoratorFunc EncoderDecoratorFn;
  DecoderDecoratorFunc DecoderDecoratorFn;
};

// Writes the media type's serialization in the storage version (the groups
// of both versions converted to it) and reads any supported form, base64
// wrapped ones too, into the memory version. The version-2 backend stores
// JSON whatever the media type (with a warning). Errors: "<type> is not a
// valid mime-type", "unable to find serializer for <type>".
base::Result<std::shared_ptr<const runtime::Codec>> NewStorageCodec(const StorageCodecConfig& c);

}  // namespace unicorv::server::server::storage
