// The checks read the core scheme and registration manager; install the core
// group once for every test of this binary, as the server does at start-up.
#include <gtest/gtest.h>

#include "pkg/api/install/install.h"

namespace {

class CoreGroup : public ::testing::Environment {
 public:
  void SetUp() override { unicorv::pkg::api::install::InstallDefault(); }
};

const auto* const kCoreGroup = ::testing::AddGlobalTestEnvironment(new CoreGroup);

}  // namespace
