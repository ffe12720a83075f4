/*
 * These tests run the fileutil helpers against real files in a temporary directory that is new for
 * each test: creating and listing directories, locking, reserving and zeroing space, and purging
 * old files. Paths that a healthy disk does not take are reached through FaultFileSystem, which
 * makes a chosen operation fail with a given status. The tests check the state left on disk as
 * well as the returned codes, since a helper may report success and yet leave the length or a file
 * as it was.
 */
#include "hoard/pkg/fileutil/fileutil.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/stop.h"
#include "base/testing/temp_dir.h"
#include "hoard/pkg/fileutil/fault_fs.h"

namespace unicorv::hoard::pkg::fileutil {
namespace {

class FileutilTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& n) const { return dir_ + "/" + n; }
  void Touch(const std::string& n, const std::string& data = "") {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before Touch returns.
    std::ofstream(Path(n), std::ios::binary) << data;
  }

  FileSystem& fs_ = DefaultFileSystem();
  ::unicorv::base::testing::TempDir tmp_;
  // Members initialise in declaration order, so tmp_ must stay above dir_, which reads its path.
  std::string dir_ = tmp_.path();
};

TEST_F(FileutilTest, DirectoryHelpers) {
  auto empty = ReadDir(fs_, dir_);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(ReadDir(fs_, Path("missing")).status().code(), base::Code::kNotFound);

  std::string sub = Path("a/b");
  ASSERT_TRUE(CreateDirAll(fs_, sub).ok());
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A leftover .touch would count as an entry, and the repeated CreateDirAll below would then
  // refuse the directory.
  EXPECT_FALSE(Exist(fs_, sub + "/.touch"));
  EXPECT_TRUE(CreateDirAll(fs_, sub).ok());

  // Created out of order on purpose: ListDir promises no order, while ReadDir must return sorted
  // names, and '2' sorts before 'a'.
  Touch("a/b/000000000000000a");
  Touch("a/b/0000000000000002");
  auto names = ReadDir(fs_, sub);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"0000000000000002", "000000000000000a"}));
  std::filesystem::remove(Path("a/b/0000000000000002"));
  EXPECT_EQ(CreateDirAll(fs_, sub).message(),
            "expected \"" + sub + "\" to be empty, got [\"000000000000000a\"]");
  // Names are quoted with escapes.
  Touch("a/b/x\"y");
  EXPECT_EQ(CreateDirAll(fs_, sub).message(),
            "expected \"" + sub + "\" to be empty, got [\"000000000000000a\" \"x\\\"y\"]");
}

TEST_F(FileutilTest, TryLockConflictsWithAnotherOpenAndLockWaits) {
  auto holder = TryLockFile(fs_, Path("lock"), kWriteOnly | kCreate, kPrivateFileMode);
  ASSERT_TRUE(holder.ok());
  // The conflict arises inside one process because the lock belongs to the open file description,
  // not to the process.
  auto again = TryLockFile(fs_, Path("lock"), kWriteOnly, kPrivateFileMode);
  EXPECT_TRUE(IsLocked(again.status()));
  EXPECT_EQ(again.status().message(), "fileutil: file already locked");
  EXPECT_EQ(TryLockFile(fs_, Path("nope"), kWriteOnly, 0600).status().code(), base::Code::kNotFound);

  // The waiter may reach LockFile before or after the Close below; both orders must end with the
  // lock taken. Its handle dies with the lambda, so the lock is free again after join.
  std::thread waiter([&] {
    auto l = LockFile(fs_, Path("lock"), kWriteOnly, kPrivateFileMode);
    EXPECT_TRUE(l.ok());
  });
  ASSERT_TRUE((*holder)->Close().ok());
  waiter.join();
  EXPECT_TRUE(TryLockFile(fs_, Path("lock"), kWriteOnly, kPrivateFileMode).ok());
}

TEST_F(FileutilTest, PreallocateAndZeroToEnd) {
  auto f = fs_.Open(Path("f"), kReadWrite | kCreate, 0600);
  ASSERT_TRUE(f.ok());
  // Reserving 4096 bytes without extending must leave the visible length at 0.
  ASSERT_TRUE(Preallocate(**f, 4096, /*extend=*/false).ok());
  EXPECT_EQ(*(*f)->Size(), 0);
  ASSERT_TRUE(Preallocate(**f, 100, /*extend=*/true).ok());
  EXPECT_EQ(*(*f)->Size(), 100);

  std::string ones(100, '\x01');
  ASSERT_TRUE((*f)->WriteAt(ones.data(), ones.size(), 0).ok());
  // ZeroToEnd starts at the file offset: from 40 in a 100-byte file it clears 60 bytes, keeps the
  // length and leaves the offset at 40.
  ASSERT_TRUE((*f)->Seek(40, Whence::kSet).ok());
  ASSERT_TRUE(ZeroToEnd(**f).ok());
  EXPECT_EQ(*(*f)->Seek(0, Whence::kCurrent), 40);
  std::string got(100, 'x');
  ASSERT_EQ(*(*f)->ReadAt(got.data(), got.size(), 0), 100u);
  EXPECT_EQ(got, std::string(40, '\x01') + std::string(60, '\0'));

  // An empty file (a log segment torn before its first byte) is already
  // zero to its end; the kernel refuses a reservation of no bytes.
  auto e = fs_.Open(Path("empty"), kReadWrite | kCreate, 0600);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(ZeroToEnd(**e).ok());
  EXPECT_EQ(*(*e)->Size(), 0);
  EXPECT_TRUE(Preallocate(**e, 0, /*extend=*/false).ok());
}

TEST_F(FileutilTest, PreallocateWithoutFallocate) {
  FaultFileSystem ffs;
  auto f = ffs.Open(Path("f"), kReadWrite | kCreate, 0600);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->Seek(0, Whence::kEnd).ok());
  // The fault has to outlast both Preallocate calls below, until ClearFaults. Without fallocate, a
  // plain reservation succeeds and does nothing, while an extending one still sets the length to
  // 1000.
  ffs.Inject({.op = FsOp::kAllocate, .times = -1, .error = base::Unimplemented("not supported")});
  EXPECT_TRUE(Preallocate(**f, 1000, /*extend=*/false).ok());
  EXPECT_EQ(*(*f)->Size(), 0);
  EXPECT_TRUE(Preallocate(**f, 1000, /*extend=*/true).ok());
  EXPECT_EQ(*(*f)->Size(), 1000);
  EXPECT_EQ(*(*f)->Seek(0, Whence::kCurrent), 0);
  ffs.ClearFaults();
  // A full disk: the file keeps its length and grows as it is written; a
  // reservation that keeps the length reports the error.
  ffs.Inject({.op = FsOp::kAllocate, .times = -1, .error = base::ErrnoStatus(ENOSPC, "fallocate")});
  EXPECT_TRUE(Preallocate(**f, 2000, true).ok());
  EXPECT_EQ(*(*f)->Size(), 1000);
  EXPECT_EQ(Preallocate(**f, 2000, false).code(), base::Code::kResourceExhausted);
  ffs.ClearFaults();
  EXPECT_TRUE(Preallocate(**f, 2000, true).ok());
  EXPECT_EQ(*(*f)->Size(), 2000);
  // An interrupted fallocate: extending falls back to setting the length,
  // a reservation that keeps the length reports the interruption.
  ffs.Inject({.op = FsOp::kAllocate, .times = -1, .error = base::ErrnoStatus(EINTR, "fallocate")});
  EXPECT_TRUE(Preallocate(**f, 3000, true).ok());
  EXPECT_EQ(*(*f)->Size(), 3000);
  EXPECT_EQ(*(*f)->Seek(0, Whence::kCurrent), 0);
  EXPECT_EQ(Preallocate(**f, 4000, false).code(), base::Code::kUnavailable);
  EXPECT_EQ(*(*f)->Size(), 3000);
}

TEST_F(FileutilTest, PurgeKeepsTheNewestAndSkipsLockedFiles) {
  for (int i = 1; i <= 7; ++i) Touch("0" + std::to_string(i) + ".wal");
  Touch("00.snap");
  // Seven .wal files with five to keep leave 01 and 02 to remove; 00.snap has another suffix and
  // does not count. The hour-long interval far outlasts the test, so no timed pass interferes.
  Purger p(fs_, dir_, "wal", 5, std::chrono::hours(1));

  // With the oldest file locked, 02.wal must survive too although nobody holds it: the pass
  // succeeds but removes nothing beyond a locked file.
  auto held = TryLockFile(fs_, Path("01.wal"), kWriteOnly, kPrivateFileMode);
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(p.PassForTest().ok());
  EXPECT_TRUE(Exist(fs_, Path("01.wal")));
  EXPECT_TRUE(Exist(fs_, Path("02.wal")));

  ASSERT_TRUE((*held)->Close().ok());
  ASSERT_TRUE(p.PassForTest().ok());
  auto names = ReadDir(fs_, dir_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"00.snap", "03.wal", "04.wal", "05.wal", "06.wal", "07.wal"}));
  // With exactly five .wal files left, a further pass removes nothing; the sixth name is 00.snap.
  ASSERT_TRUE(p.PassForTest().ok());
  EXPECT_EQ(ReadDir(fs_, dir_)->size(), 6u);
}

TEST_F(FileutilTest, PurgeTaskReportsItsErrorOnce) {
  FaultFileSystem ffs;
  Touch("1.snap");
  Touch("2.snap");
  // This fault is used up by the one failed removal, so the task started below can delete 1.snap.
  ffs.Inject({.op = FsOp::kRemove, .error = base::PermissionDenied("read-only")});
  Purger p(ffs, dir_, "snap", 1, std::chrono::hours(1));
  EXPECT_EQ(p.PassForTest().code(), base::Code::kPermissionDenied);
  // A pass called directly returns its failure and does not record it in Error().
  EXPECT_FALSE(p.Error().has_value());
  // The task's first pass runs at start; it removes the file now.
  auto task = PurgeFile(ffs, dir_, "snap", 1, std::chrono::hours(1));
  task->Stop();
  EXPECT_FALSE(task->Error().has_value());
  EXPECT_FALSE(Exist(fs_, Path("1.snap")));

  // A task's failed pass ends it and reaches its owner once.
  Touch("3.snap");
  // 2.snap and 3.snap now exist with one to keep, so the pass tries to remove 2.snap and fails.
  ffs.Inject({.op = FsOp::kRemove, .error = base::PermissionDenied("read-only")});
  base::Notification failed;
  std::atomic<int> reports{0};
  auto failing = PurgeFile(ffs, dir_, "snap", 1, std::chrono::milliseconds(1), [&](const base::Status& st) {
    EXPECT_EQ(st.code(), base::Code::kPermissionDenied);
    // Notifying on the first report alone lets a repeated report show up as a wrong count below.
    if (reports.fetch_add(1) == 0) failed.Notify();
  });
  // Waiting before Stop makes sure the failing pass has really run and reported.
  failed.Wait();
  failing->Stop();
  EXPECT_EQ(reports.load(), 1);
  ASSERT_TRUE(failing->Error().has_value());
  EXPECT_EQ(failing->Error()->code(), base::Code::kPermissionDenied);
}

}  // namespace
}  // namespace unicorv::hoard::pkg::fileutil
