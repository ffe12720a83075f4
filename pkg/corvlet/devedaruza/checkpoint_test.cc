#include "pkg/corvlet/devedaruza/checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/bounded_file.h"
#include "base/testing/scoped_umask.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

// Checkpoint files are read back after a restart from a directory others
// may write to: whatever stands under a key is refused at once unless it is
// a small, shallow regular file holding a checkpoint.
TEST(CheckpointStore, PlantedFilesAreRefusedWithoutBlocking) {
  base::testing::TempDir tmp;
  auto store = NewFileStore(tmp.path());
  ASSERT_TRUE(store.ok());
  CheckpointHandler h(std::move(*store));
  PodSandboxCheckpoint good{.Version = "v1", .Name = "web", .Namespace = "ns", .Data = CheckpointData{}};
  ASSERT_TRUE(h.CreateCheckpoint("good", good).ok());
  EXPECT_TRUE(h.GetCheckpoint("good").second.ok());

  const std::string dir = tmp.path();
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  ::symlink("/dev/zero", (dir + "/zero").c_str());
  std::ofstream(dir + "/big") << std::string(kMaxCheckpointBytes + 1, ' ');
  std::ofstream(dir + "/deep") << R"({"version":"v1","data":)" << std::string(100000, '[') << std::string(100000, ']')
                               << "}";
  struct Case {
    const char* key;
    const base::ErrorKind* kind;
  } cases[] = {
      {"pipe", &base::kErrNotRegularFile},
      {"zero", &base::kErrNotRegularFile},
      {"big", &base::kErrFileTooLarge},
      {"deep", &kErrCheckpointCorrupted},
  };
  for (const auto& c : cases) {
    auto [cp, st] = h.GetCheckpoint(c.key);
    EXPECT_TRUE(base::Is(st, *c.kind)) << c.key << ": " << st.message();
  }
}

// The store's directory and its missing parents are made 0755, whatever
// the creation mask would let through.
TEST(CheckpointStore, MissingDirectoriesAreMade0755) {
  base::testing::TempDir tmp;
  base::testing::ScopedUmask open_mask(0);
  ASSERT_TRUE(NewFileStore(tmp.path() + "/a/b").ok());
  for (const std::string d : {"/a", "/a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() + d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza
