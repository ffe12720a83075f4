/*
 * Drives DiskSpaceManager with two fake statistics sources and a fake clock, so both the figures
 * and the age of a reading are under the test's control. A test sets FakeFs::next, asks a question
 * through Fixture::m, and checks the answer, the error or log text, and how often the source was
 * read. The read counts are what tell a cached answer from a new one.
 */
#include "pkg/corvlet/diskspace/disk_space_manager.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace unicorv::pkg::corvlet::diskspace {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A file-system statistics source that counts its readings.
struct FakeFs {
  // Returned by each reading until a test replaces it; it may hold an error too.
  base::Result<sc::FsInfo> next = sc::FsInfo{.Capacity = 100 * kMiB, .Available = 50 * kMiB};
  int reads = 0;
  std::function<base::Result<sc::FsInfo>()> Reader() {
    // The reader holds a pointer to this object, so the FakeFs must neither move nor be destroyed
    // while a manager can still call it.
    return [this] {
      ++reads;
      return next;
    };
  }
};

// The sources and the clock are declared before `m`, so the manager that refers to them is
// destroyed first.
struct Fixture {
  FakeFs images, root;
  base::clock::FakeClock clock;
  std::unique_ptr<DiskSpaceManager> m;
  explicit Fixture(DiskSpacePolicy p) {
    auto made = DiskSpaceManager::New({images.Reader(), root.Reader()}, p, &clock);
    // A non-fatal check: if New fails, `m` stays null.
    EXPECT_TRUE(made.ok()) << made.status().ToString();
    if (made.ok()) m = std::move(*made);
  }
};

TEST(DiskSpaceManager, FreeSpaceAgainstTheThreshold) {
  base::InitLogging();  // to stderr, where the test reads it
  struct Case {
    const char* name;
    int64_t threshold_mb;
    base::Result<sc::FsInfo> reading;
    bool available;
    std::string error;  // part of the error's text; empty: none
  } cases[] = {
      {"exactly the threshold", 10, sc::FsInfo{.Capacity = 100 * kMiB, .Available = 10 * kMiB}, true, ""},
      {"one byte short", 10, sc::FsInfo{.Capacity = 100 * kMiB, .Available = 10 * kMiB - 1}, false, ""},
      {"threshold 0, nothing free", 0, sc::FsInfo{.Capacity = 100 * kMiB, .Available = 0}, true, ""},
      {"reading fails", 10, base::Unavailable("statfs failed"), true, "failed to get fs info for \"runtime\": statfs failed"},
      {"capacity unknown", 10, sc::FsInfo{.Capacity = 0, .Available = 0}, true,
       "could not determine capacity for \"runtime\" fs. Info: {Usage:0 Capacity:0 Available:0"},
      {"available beyond what a signed figure holds", 10,
       sc::FsInfo{.Capacity = 100 * kMiB, .Available = uint64_t{1} << 63}, true, "wrong available space for \"runtime\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each case starts with an empty cache; a shared one would answer later
    // cases from the first reading.
    Fixture f({.DockerFreeDiskMB = c.threshold_mb, .RootFreeDiskMB = 0});
    f.images.next = c.reading;
    ::testing::internal::CaptureStderr();
    auto [ok, err] = f.m->IsRuntimeDiskSpaceAvailable();
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.available);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.ToString();
    } else {
      // Only a part is compared, since some of the full texts end in a timestamp.
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
    if (!c.available) {
      // The one case that is out of space has 10 MiB less one byte: 10485759 / 1048576 rounds down
      // to 9.
      EXPECT_NE(log.find("Running out of space on disk for \"runtime\": available 9 MB, threshold 10 MB"),
                std::string::npos)
          << log;
    }
  }
}

TEST(DiskSpaceManager, ReadingsAreKeptTwoSecondsPerKind) {
  Fixture f({.DockerFreeDiskMB = 10, .RootFreeDiskMB = 10});
  EXPECT_TRUE(f.m->IsRuntimeDiskSpaceAvailable().first);
  f.clock.Step(std::chrono::milliseconds(1999));
  EXPECT_TRUE(f.m->IsRuntimeDiskSpaceAvailable().first);
  EXPECT_EQ(f.images.reads, 1) << "a second question within 2 s reads nothing";
  // The root file system has a cache entry of its own.
  EXPECT_TRUE(f.m->IsRootDiskSpaceAvailable().first);
  EXPECT_EQ(f.root.reads, 1);
  // Together with the 1999 ms above this makes exactly 2 s since the runtime reading, the first
  // moment at which it no longer counts as fresh.
  f.clock.Step(std::chrono::milliseconds(1));
  // 1 MiB is below the threshold of 10, so the answer changes only if the source is really read
  // again.
  f.images.next = sc::FsInfo{.Capacity = 100 * kMiB, .Available = 1 * kMiB};
  EXPECT_FALSE(f.m->IsRuntimeDiskSpaceAvailable().first) << "2 s after the reading: read again";
  EXPECT_EQ(f.images.reads, 2);

  // A failed reading leaves the old entry, and is asked again next time.
  f.clock.Step(std::chrono::seconds(5));
  f.images.next = base::Unavailable("gone");
  auto [ok, err] = f.m->IsRuntimeDiskSpaceAvailable();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(err.ok());
  f.images.next = sc::FsInfo{.Capacity = 100 * kMiB, .Available = 50 * kMiB};
  // The clock has not moved since the failure. The stored entry is the one from 5 s ago, so the
  // source has to be read again.
  EXPECT_TRUE(f.m->IsRuntimeDiskSpaceAvailable().first);
  // One first reading, one at 2 s, the failed one and the one after it.
  EXPECT_EQ(f.images.reads, 4);

  // A reading without a capacity is kept like any other.
  f.clock.Step(std::chrono::seconds(5));
  // The root entry is over 10 s old by now, so the first question below reads this value and the
  // second gets it from the cache. With the reading made earlier that gives 2.
  f.root.next = sc::FsInfo{};
  EXPECT_FALSE(f.m->IsRootDiskSpaceAvailable().second.ok());
  EXPECT_FALSE(f.m->IsRootDiskSpaceAvailable().second.ok());
  EXPECT_EQ(f.root.reads, 2);
}

TEST(DiskSpaceManager, NegativeThresholdsAreRefused) {
  struct Case {
    DiskSpacePolicy policy;
    std::string error;
  } cases[] = {
      {{-1, 0}, "free disk space should be non-negative. Invalid value -1 for docker disk space threshold."},
      {{-1, -2}, "free disk space should be non-negative. Invalid value -1 for docker disk space threshold."},
      {{0, -2}, "free disk space should be non-negative. Invalid value -2 for root disk space threshold."},
  };
  // Empty readers will do here, as New only checks the policy and calls no reader. When both
  // thresholds are negative, the docker one is named.
  for (const auto& c : cases) {
    auto m = DiskSpaceManager::New({}, c.policy);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().message(), c.error);
  }
  EXPECT_TRUE(DiskSpaceManager::New({}, {0, 0}).ok());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::diskspace
