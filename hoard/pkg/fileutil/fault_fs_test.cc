/*
 * Checks FaultFileSystem against real files in a temporary directory. Most tests lay down a
 * durable baseline, change it through open handles, pull the plug and compare what is left on
 * disk; the others inject failures and look at the returned status and the bytes that got through.
 * Results are read back around the fault layer, so looking at a file neither uses up a fault nor
 * adds to a call count.
 */
#include "hoard/pkg/fileutil/fault_fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"

namespace unicorv::hoard::pkg::fileutil {
namespace {

class FaultFsTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Sees unsynced bytes as well as durable ones. A missing file reads as an empty string, so tests
  // that care about a name check that it exists too.
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes `data` to a new file and makes it and its name durable.
  void Durable(const std::string& name, const std::string& data) {
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    auto f = fs_.Open(Path(name), kWriteOnly | kCreate, 0600);
    ASSERT_TRUE(f.ok()) << f.status().ToString();
    ASSERT_TRUE((*f)->Write(data.data(), data.size()).ok());
    ASSERT_TRUE((*f)->Sync().ok());
    ASSERT_TRUE((*f)->Close().ok());
    // Syncing the file covers its bytes only. Without the directory sync the creation stays
    // pending, and a plug would remove the file.
    SyncDir();
  }
  void SyncDir() {
    auto d = fs_.OpenDir(dir_);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE((*d)->Sync().ok());
  }

  ::unicorv::base::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
  FaultFileSystem fs_;
};

TEST_F(FaultFsTest, PlugDropsUnsyncedBytesAndKeepsSyncedOnes) {
  Durable("f", "hello");
  auto f = fs_.Open(Path("f"), kReadWrite, 0600);
  ASSERT_TRUE(f.ok());
  // In-place overwrite, an append, and a synced write in between.
  ASSERT_TRUE((*f)->WriteAt("J", 1, 0).ok());
  // From here on "Jello" is the state a plug must return to.
  ASSERT_TRUE((*f)->DataSync().ok());
  ASSERT_TRUE((*f)->WriteAt("XY", 2, 3).ok());
  ASSERT_TRUE((*f)->WriteAt(" world", 6, 5).ok());
  // The file went "Jello", "JelXY", "JelXY world" and is now "Je". Undoing this must bring back
  // the bytes cut off as well as those overwritten.
  ASSERT_TRUE((*f)->Truncate(2).ok());
  ASSERT_EQ(Contents(Path("f")), "Je");
  fs_.PullThePlug();
  EXPECT_EQ(Contents(Path("f")), "Jello");
  // The handle died with the power.
  EXPECT_FALSE((*f)->WriteAt("x", 1, 0).ok());
}

TEST_F(FaultFsTest, PlugKeepingTearsTheUnsyncedWritesAtTheGivenByte) {
  Durable("f", std::string(4, 'a'));
  auto f = fs_.Open(Path("f"), kWriteOnly, 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Seek(0, Whence::kEnd).ok());
  ASSERT_TRUE((*f)->Write("bbbb", 4).ok());
  ASSERT_TRUE((*f)->Write("cccc", 4).ok());
  ASSERT_TRUE((*f)->WriteAt("dd", 2, 0).ok());
  // Six bytes in write order are the four b's and two c's. The "dd" is dropped although it has the
  // lowest offset, because it was written last.
  fs_.PullThePlugKeeping(Path("f"), 6);
  EXPECT_EQ(Contents(Path("f")), "aaaabbbbcc");
}

TEST_F(FaultFsTest, PlugTornAtAnOffsetKeepsOnlyTheBytesBelowIt) {
  Durable("f", "0123456789");
  auto f = fs_.Open(Path("f"), kWriteOnly, 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->WriteAt("abcdef", 6, 2).ok());
  ASSERT_TRUE((*f)->WriteAt("XYZ", 3, 10).ok());  // grows the file
  ASSERT_TRUE((*f)->WriteAt("Q", 1, 0).ok());
  // Before the plug the file reads "Q1abcdef89XYZ". Offsets 0 to 4 keep the new "Q1abc", offsets 5
  // to 9 return to "56789", and the growth past 10 is undone.
  fs_.PullThePlugTornAt(Path("f"), 5);
  EXPECT_EQ(Contents(Path("f")), "Q1abc56789");
}

TEST_F(FaultFsTest, NamesNeedADirectorySync) {
  Durable("kept", "1");
  Durable("old", "2");
  auto f = fs_.Open(Path("new"), kWriteOnly | kCreate, 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Write("3", 1).ok());
  ASSERT_TRUE((*f)->Sync().ok());  // data durable, the name is not
  ASSERT_TRUE(fs_.Rename(Path("old"), Path("renamed")).ok());
  fs_.PullThePlug();
  EXPECT_FALSE(std::filesystem::exists(Path("new")));
  EXPECT_FALSE(std::filesystem::exists(Path("renamed")));
  EXPECT_EQ(Contents(Path("old")), "2");
  EXPECT_EQ(Contents(Path("kept")), "1");

  // The same rename again, now followed by a directory sync, which makes it survive.
  ASSERT_TRUE(fs_.Rename(Path("old"), Path("renamed")).ok());
  SyncDir();
  fs_.PullThePlug();
  EXPECT_EQ(Contents(Path("renamed")), "2");
}

TEST_F(FaultFsTest, EntriesOfARenamedDirectoryNeedThatDirectorysSync) {
  for (bool sync_inner : {false, true}) {
    std::string inner = Path("d.tmp"), final_dir = Path("d");
    ASSERT_TRUE(fs_.MkdirAll(inner, 0700).ok());
    auto f = fs_.Open(inner + "/seg", kWriteOnly | kCreate, 0600);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE((*f)->Write("x", 1).ok());
    ASSERT_TRUE((*f)->Sync().ok());
    if (sync_inner) {
      ASSERT_TRUE((*fs_.OpenDir(inner))->Sync().ok());
    }
    // The pending creation of "seg" was noted under the old directory name and has to follow the
    // rename, or the plug would look for it in the wrong place.
    ASSERT_TRUE(fs_.Rename(inner, final_dir).ok());
    // Makes the directory's new name durable, but not the entries inside it.
    SyncDir();
    fs_.PullThePlug();
    EXPECT_EQ(std::filesystem::exists(final_dir + "/seg"), sync_inner);
    EXPECT_TRUE(std::filesystem::exists(final_dir));
    // Lets the second round start without a leftover target directory.
    std::filesystem::remove_all(final_dir);
  }
}

TEST_F(FaultFsTest, RenamedFileKeepsItsUnsyncedState) {
  Durable("a", "11");
  auto f = fs_.Open(Path("a"), kWriteOnly, 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->WriteAt("22", 2, 0).ok());
  ASSERT_TRUE(fs_.Rename(Path("a"), Path("b")).ok());
  // Only the new name becomes durable; the "22" is still unsynced and must be dropped under the
  // name "b".
  SyncDir();
  fs_.PullThePlug();
  EXPECT_EQ(Contents(Path("b")), "11");
}

TEST_F(FaultFsTest, FailsTheChosenCallAndCutsWritesShort) {
  auto f = fs_.Open(Path("f"), kWriteOnly | kCreate, 0600);
  ASSERT_TRUE(f.ok());
  // One call passes, the next fails, and the fault is then spent, so the third succeeds.
  fs_.Inject({.op = FsOp::kDataSync, .skip = 1});
  EXPECT_TRUE((*f)->DataSync().ok());
  EXPECT_EQ((*f)->DataSync().code(), base::Code::kDataLoss);
  EXPECT_TRUE((*f)->DataSync().ok());

  fs_.Inject({.op = FsOp::kWrite, .path_contains = "/f", .short_bytes = 3});
  EXPECT_FALSE((*f)->Write("abcdef", 6).ok());
  EXPECT_EQ(Contents(Path("f")), "abc");
  fs_.Inject({.op = FsOp::kRename, .times = -1, .error = base::PermissionDenied("no")});
  EXPECT_EQ(fs_.Rename(Path("f"), Path("g")).code(), base::Code::kPermissionDenied);
  EXPECT_EQ(fs_.Rename(Path("f"), Path("g")).code(), base::Code::kPermissionDenied);
  fs_.ClearFaults();
  EXPECT_TRUE(fs_.Rename(Path("f"), Path("g")).ok());
  // Two failed calls and one that succeeded: failures count, and ClearFaults does not reset the
  // tally.
  EXPECT_EQ(fs_.Calls(FsOp::kRename), 3);
}

TEST_F(FaultFsTest, VectoredWritesAreCutShortAndDroppedLikeOthers) {
  Durable("f", "0123456789");
  auto f = fs_.Open(Path("f"), kReadWrite, 0600);
  ASSERT_TRUE(f.ok());
  char a[] = "abc", b[] = "defg";
  ::iovec v[] = {{a, 3}, {b, 4}};
  // Five bytes end inside the second buffer: "abc" plus "de", landing at offset 2.
  fs_.Inject({.op = FsOp::kWrite, .short_bytes = 5});
  EXPECT_FALSE((*f)->WriteAtv(v, 2).ok());
  EXPECT_EQ(Contents(Path("f")), "01abcde789");
  ASSERT_TRUE((*f)->WriteAtv(v, 8).ok());
  EXPECT_EQ(Contents(Path("f")), "01abcde7abcdefg");
  // Has to undo both the part of the failed write that landed and the growth from 10 to 15 bytes.
  fs_.PullThePlug();
  EXPECT_EQ(Contents(Path("f")), "0123456789");
}

TEST_F(FaultFsTest, LocksConflictBetweenOpensAndGoWithThePower) {
  Durable("l", "data");
  auto a = fs_.Open(Path("l"), kReadWrite, 0600);
  auto b = fs_.Open(Path("l"), kWriteOnly, 0600);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE((*a)->Lock(false).ok());
  EXPECT_TRUE(IsLocked((*b)->Lock(false)));
  // The dead handle's mapping stays usable (readers may still walk it) and
  // must not keep the lock.
  auto region = (*a)->Map(4);
  ASSERT_TRUE(region.ok());
  fs_.PullThePlug();
  // Opened past the fault layer, so the lock attempt tests what the operating system still holds.
  auto c = DefaultFileSystem().Open(Path("l"), kWriteOnly | kCreate, 0600);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->Lock(false).ok());
  EXPECT_EQ(std::string((*region)->data(), 4), "data");
  // Releases the exclusive lock, which would otherwise block the shared ones below.
  ASSERT_TRUE((*c)->Close().ok());

  // Shared locks pass through and go with the power the same way.
  auto r1 = fs_.Open(Path("l"), kReadOnly, 0600);
  auto r2 = fs_.Open(Path("l"), kReadOnly, 0600);
  auto w = fs_.Open(Path("l"), kReadWrite, 0600);
  ASSERT_TRUE(r1.ok() && r2.ok() && w.ok());
  ASSERT_TRUE((*r1)->LockShared(false).ok());
  EXPECT_TRUE((*r2)->LockShared(false).ok());
  EXPECT_TRUE(IsLocked((*w)->Lock(false)));
  fs_.PullThePlug();
  auto after = DefaultFileSystem().Open(Path("l"), kReadWrite, 0600);
  ASSERT_TRUE(after.ok());
  // An exclusive lock succeeds only if both shared holders lost theirs, though their handles are
  // still in scope.
  EXPECT_TRUE((*after)->Lock(false).ok());
}

}  // namespace
}  // namespace unicorv::hoard::pkg::fileutil
