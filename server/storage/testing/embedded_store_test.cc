#include "server/storage/testing/embedded_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace unicorv::server::storage::testing {
namespace {

// A store left behind by a killed process is removed by the next one; a
// live process's store and other names are kept.
TEST(EmbeddedStoreTest, RemovesTheStoresOfProcessesThatAreGone) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  const auto tmp = std::filesystem::temp_directory_path();
  const std::string mine = "-t" + std::to_string(getpid());
  const auto orphan = tmp / ("storage-" + std::to_string(child) + mine);
  const auto live = tmp / ("storage-" + std::to_string(getppid()) + mine);
  const auto other = tmp / ("storage-notapid" + mine);
  for (const auto& d : {orphan, live, other}) {
    std::filesystem::create_directories(d / "data");
    std::ofstream(d / "data" / "file") << "x";
  }
  {
    EmbeddedStore store;
    ASSERT_TRUE(store.Started().ok()) << store.Started().ToString();
  }
  EXPECT_FALSE(std::filesystem::exists(orphan));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(other));
  std::filesystem::remove_all(live);
  std::filesystem::remove_all(other);
}

}  // namespace
}  // namespace unicorv::server::storage::testing
