// The client library's name for the build version record.
#pragma once

#include "pkg/version/version.h"

namespace unicorv::client::pkg::version {

using ::unicorv::pkg::version::Get;
using ::unicorv::pkg::version::Info;

}  // namespace unicorv::client::pkg::version
