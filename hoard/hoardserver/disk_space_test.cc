#include "hoard/hoardserver/disk_space.h"

#include <gtest/gtest.h>

#include <map>

#include "base/clock/clock.h"
#include "hoard/hoardserver/errors.h"

namespace unicorv::hoard::hoardserver {
namespace {

// What is short and where, for the one line a refused start logs: the
// directory lowest on space, the log or the backend that met a full disk,
// nothing once there is room again.
TEST(DiskSpaceGuard, ShortageNamesWhatIsShortAndWhere) {
  base::clock::FakeClock clock;
  std::map<std::string, int64_t> free = {{"/data", int64_t{1} << 40}, {"/wal", int64_t{1} << 40}};
  DiskSpaceGuard g({"/data", "/wal"}, 16 << 20,
                   [&](const std::string& dir) -> base::Result<int64_t> { return free[dir]; },
                   std::chrono::milliseconds(100), clock);
  EXPECT_TRUE(g.Check().ok());
  EXPECT_EQ(g.Shortage(), "");

  free["/data"] = 4 << 20;
  free["/wal"] = 1 << 20;
  clock.Step(std::chrono::milliseconds(101));
  EXPECT_TRUE(base::Is(g.Check(), kErrNoDiskSpace));
  EXPECT_EQ(g.Shortage(), "1048576 bytes free under /wal, less than the 16777216 the store keeps in reserve");

  free["/data"] = free["/wal"] = int64_t{1} << 40;
  clock.Step(std::chrono::milliseconds(101));
  EXPECT_TRUE(g.Check().ok());
  EXPECT_EQ(g.Shortage(), "");

  g.SetLogFull(true);
  EXPECT_EQ(g.Shortage(), "the log found no space to save its writes under /data, /wal");
  g.SetLogFull(false);
  g.SetBackendFull(true);
  EXPECT_EQ(g.Shortage(), "the backend found no space to save its changes under /data, /wal");
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
