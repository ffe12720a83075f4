/*
 * Checks which commands and mounts a request leads to, using a mounter that records its calls and
 * a runner with scripted results. The scripts follow the order in which the code runs its tools:
 * fsck, lsblk, blkid, mkfs. Together the tests cover the read-only path, a successful format, a
 * failed format with its log line, and the cases where a device must be left unformatted.
 */
#include "pkg/util/mount/safe_format_and_mount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::util::mount {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Mounts that fail a set number of times, recorded as one line each.
class FakeMounter final : public Interface {
 public:
  // Counts down with each failed Mount, so 1 makes the first attempt fail and the next one
  // succeed.
  int failures = 0;
  std::vector<std::string> mounts;
  base::Result<bool> DeviceOpened(const std::string&) override { return false; }
  base::Result<std::string> GetDeviceNameFromMount(const std::string&, const std::string&) override { return ""; }
  base::Result<bool> IsLikelyNotMountPoint(const std::string&) override { return true; }
  bool IsMountPointMatch(const MountPoint&, const std::string&) override { return false; }
  base::Result<bool> IsNotMountPoint(const std::string&) override { return true; }
  base::Result<std::vector<MountPoint>> List() override { return std::vector<MountPoint>{}; }
  base::Status Mount(const std::string& source, const std::string& target, const std::string& fstype,
                     const std::vector<std::string>& options) override {
    std::string line = source + " " + target + " " + fstype;
    // An empty fstype still leaves its separator, so the expected line then has two spaces before
    // the first option.
    for (const auto& o : options) line += " " + o;
    // Recorded before the outcome is decided, so failed attempts count in mounts too.
    mounts.push_back(line);
    if (failures > 0) {
      failures--;
      return base::Internal("wrong fs type");
    }
    return base::OkStatus();
  }
  base::Result<bool> PathIsDevice(const std::string&) override { return true; }
  base::Status Unmount(const std::string&) override { return base::OkStatus(); }
};

// Joins each recorded command and its arguments with spaces, in call order, so a whole run can be
// compared as a list of lines.
std::vector<std::string> Programs(const exec::FakeExec& e) {
  std::vector<std::string> out;
  for (const auto& c : e.calls()) {
    std::string line = c.name;
    for (const auto& a : c.args) line += " " + a;
    out.push_back(line);
  }
  return out;
}

TEST(SafeFormatAndMount, ReadOnlyIsNeverCheckedOrFormatted) {
  FakeMounter m;
  exec::FakeExec e;
  SafeFormatAndMount s(&m, &e);
  ASSERT_TRUE(s.FormatAndMount("/dev/sdb", "/mnt", "ext4", {"ro"}).ok());
  EXPECT_TRUE(e.calls().empty());
  // The options arrive exactly as given; "defaults" is added only on the writable path.
  EXPECT_THAT(m.mounts, ElementsAre("/dev/sdb /mnt ext4 ro"));
}

TEST(SafeFormatAndMount, UnformattedDeviceIsFormattedThenMounted) {
  FakeMounter m;
  m.failures = 1;
  // In order: fsck finds nothing, lsblk prints one empty line, blkid exits with 2 for no
  // signature, and mkfs succeeds.
  exec::FakeExec e({exec::FakeOutput(""), exec::FakeOutput("\n"), exec::FakeOutput("", 2), exec::FakeOutput("")});
  SafeFormatAndMount s(&m, &e);
  ASSERT_TRUE(s.FormatAndMount("/dev/sdb", "/mnt", "", {"noatime"}).ok());
  EXPECT_THAT(Programs(e), ElementsAre("fsck -a /dev/sdb", "lsblk -n -o FSTYPE /dev/sdb",
                                       "blkid -p -s TYPE -o value -- /dev/sdb", "mkfs.ext4 -F /dev/sdb"));
  // The first attempt carries the empty type as requested; the second carries ext4, the type that
  // was just created.
  EXPECT_THAT(m.mounts, ElementsAre("/dev/sdb /mnt  noatime defaults", "/dev/sdb /mnt ext4 noatime defaults"));
}

TEST(SafeFormatAndMount, FailedFormatLogsTheOptionsAsQuotedList) {
  base::testing::LogCapture logs;
  FakeMounter m;
  m.failures = 1;
  // The same script as for a successful format, except that mkfs exits with 1, which leads to the
  // error log.
  exec::FakeExec e({exec::FakeOutput(""), exec::FakeOutput("\n"), exec::FakeOutput("", 2), exec::FakeOutput("no", 1)});
  SafeFormatAndMount s(&m, &e);
  EXPECT_FALSE(s.FormatAndMount("/dev/sdb", "/mnt", "ext4", {"noatime", "pass=x"}).ok());
  // Stops at the opening of the error text, so the lines are matched by prefix and the wording of
  // the mkfs error is left open.
  const std::string want =
      "format of disk \"/dev/sdb\" failed: type:(\"ext4\") target:(\"/mnt\") "
      "options:([\"noatime\" \"pass=<redacted>\" \"defaults\"])error:(";
  auto lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(want); }))
      << want;
}

TEST(SafeFormatAndMount, FsckAndExistingFormats) {
  // One row is one run: the exit status or output of each tool, the requested type, and the
  // expected result, error fragment and number of mount attempts. Rows that never reach blkid
  // leave its fields at their defaults.
  struct Case {
    int fsck_exit;
    std::string lsblk;
    std::string fstype;
    bool ok;
    std::string error;
    size_t mounts;
    std::string blkid = "";  // asked only when lsblk sees no type
    int blkid_exit = 0;
  } cases[] = {
      {4, "", "ext4", false, "could not correct them", 0},             // uncorrected errors: nothing mounted
      {8, "", "ext4", true, "", 1},                                    // logged, mounted
      {0, "xfs\n", "ext4", false, "it already contains xfs", 1},      // another type is never reformatted
      {0, "xfs\n", "", false, "wrong fs type", 1},                     // no type asked: the mount error
      {0, "\nsdb1\nsdb2\n", "ext4", false, "unknown data, probably partitions", 1},
      // No device database: lsblk sees no type, the device's signature does.
      {0, "\n", "xfs", false, "it already contains ext4", 1, "ext4\n"},
      {0, "\n", "ext4", false, "unknown data, probably partitions", 1, ""},  // a partition table only
      {0, "\n", "ext4", false, "exit status 8", 1, "", 8},                   // no answer: never formatted
  };
  for (const auto& c : cases) {
    FakeMounter m;
    // Only one failure is set, so a wrongly repeated mount would succeed and show up both in the
    // status and in the count. The row with fsck status 4 never uses it, as no mount is tried.
    m.failures = c.ok ? 0 : 1;
    // Every row scripts three results even if it needs fewer: a row that mounts at once runs fsck
    // alone.
    exec::FakeExec e({exec::FakeOutput("fsck said", c.fsck_exit), exec::FakeOutput(c.lsblk),
                      exec::FakeOutput(c.blkid, c.blkid_exit)});
    SafeFormatAndMount s(&m, &e);
    auto st = s.FormatAndMount("/dev/sdb", "/mnt", c.fstype, {});
    EXPECT_EQ(st.ok(), c.ok) << c.fsck_exit << " " << c.lsblk;
    if (!c.ok) {
      EXPECT_THAT(st.message(), HasSubstr(c.error));
    }
    EXPECT_EQ(m.mounts.size(), c.mounts) << c.fsck_exit << " " << c.lsblk;
    // Holds for every row, whether the mount succeeded or not: none of these devices may reach
    // mkfs.
    for (const auto& call : Programs(e)) EXPECT_THAT(call, ::testing::Not(HasSubstr("mkfs")));
  }
}

}  // namespace
}  // namespace unicorv::pkg::util::mount
