// Test-only: the base temporary directory, under the name these tests use.
#pragma once

#include "base/testing/temp_dir.h"

namespace unicorv::server::authentication::testing {

using TempDir = ::unicorv::base::testing::TempDir;

}  // namespace unicorv::server::authentication::testing
