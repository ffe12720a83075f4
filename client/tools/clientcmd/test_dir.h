// For tests: a temporary directory of one's own (the base one) and a
// scoped environment variable.
#pragma once

#include <cstdlib>
#include <string>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace unicorv::client::tools::clientcmd::testing {

using TestDir = ::unicorv::base::testing::TempDir;

using ScopedEnv = ::unicorv::base::testing::ScopedEnv;

}  // namespace unicorv::client::tools::clientcmd::testing
