// What every client set's scheme holds: its own scheme, codecs and parameter
// codec, and a registration manager of the versions the process allows
// (CORV_API_VERSIONS; empty or unset: every version). The common option kinds
// of "v1" are registered first, then `install` adds the set's groups.
#pragma once

#include <functional>
#include <memory>

#include "machinery/machinery/announced/announced.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::machinery::machinery::clientscheme {

struct ClientScheme {
  using Install = std::function<void(announced::APIGroupFactoryRegistry*, registered::APIRegistrationManager*,
                                     runtime::Scheme*)>;
  explicit ClientScheme(const Install& install);

  announced::APIGroupFactoryRegistry registry;
  std::unique_ptr<registered::APIRegistrationManager> manager;
  runtime::Scheme scheme;
  std::unique_ptr<runtime::serializer::CodecFactory> codecs;
  std::unique_ptr<runtime::ParameterCodec> parameter_codec;
};

}  // namespace unicorv::machinery::machinery::clientscheme
