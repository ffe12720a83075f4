// The scheduler policy's own scheme (internal and v1 "Policy", empty group)
// and the codec that reads policy files: JSON only, written in v1 with
// indentation, read into the internal form.
//
//   base::Result<api::Policy> policy = latest::DecodePolicy(bytes);
#pragma once

#include <memory>

#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/scheme.h"
#include "plugin/pkg/scheduler/api/types.h"

namespace unicorv::plugin::pkg::scheduler::api::latest {

inline constexpr char kVersion[] = "v1";

machinery::runtime::Scheme& Scheme();
std::shared_ptr<machinery::runtime::Codec> Codec();

// Decodes one policy document into the internal form.
base::Result<Policy> DecodePolicy(std::string_view data);
base::Result<std::string> EncodePolicy(const Policy& policy);

}  // namespace unicorv::plugin::pkg::scheduler::api::latest
