/*
 * Runs the conntrack code against a temporary directory that stands in for the sysctl root, the
 * hash-size file and the mount table. Tests write the input files, call Conntracker or
 * ApplyConntrackSettings, and read back what was written. Within a test, later steps build on
 * files left by earlier ones, so their order matters.
 */
#include "cmd/corv-proxy/app/conntrack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/testing/temp_dir.h"

namespace unicorv::cmd::corv_proxy::app {
namespace {

// SetUp creates the sysctl directory but neither the hash-size file nor the mount table; a test
// that needs them writes them itself, and their absence serves as a check in some tests.
class ConntrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::InitLogging();  // the lines the tests read go to standard error
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ + "/sys/net/netfilter");
    sysctl_ = pkg::util::sysctl::New(dir_ + "/sys");
    paths_ = {dir_ + "/hashsize", dir_ + "/mounts"};
  }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Declared first and so destroyed last, after the sysctl object that works inside it.
  base::testing::TempDir tmp_{"conntrack"};
  std::string dir_;
  std::unique_ptr<pkg::util::sysctl::Interface> sysctl_;
  ConntrackPaths paths_;
};

TEST_F(ConntrackTest, MaxFromTheSettings) {
  componentconfig::CorvProxyConntrackConfiguration c;
  EXPECT_EQ(*GetConntrackMax(c, 8), 0);
  c.MaxPerCore = 32768;
  c.Min = 131072;
  // Two processors give 65536, below Min, so Min is returned; eight give 262144, above it.
  EXPECT_EQ(*GetConntrackMax(c, 2), 131072);
  EXPECT_EQ(*GetConntrackMax(c, 8), 262144);
  // A product past the table size's range is refused, not wrapped.
  c.MaxPerCore = 1 << 30;
  EXPECT_EQ(*GetConntrackMax(c, 1), 1 << 30);
  // The product is 2^32, which cut to 32 bits would be 0 and read as "no table size".
  EXPECT_EQ(GetConntrackMax(c, 4).status().message(),
            "invalid config: Conntrack MaxPerCore 1073741824 on 4 processors gives 4294967296, more than the largest "
            "table size 2147483647");
  c.MaxPerCore = 32768;
  c.Max = 5;
  EXPECT_EQ(GetConntrackMax(c, 8).status().message(),
            "invalid config: Conntrack Max and Conntrack MaxPerCore are mutually exclusive");
}

TEST_F(ConntrackTest, AllZeroWritesNothing) {
  Conntracker ct(sysctl_.get(), paths_);
  int events = 0;
  // The hash-size file does not exist, so success also shows that it was not read: SetMax would
  // have failed on it.
  ASSERT_TRUE(ApplyConntrackSettings({}, ct, 4, [&](auto&, auto&) { ++events; }).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/sys/net/netfilter"));
  EXPECT_FALSE(std::filesystem::exists(paths_.hashsize));
  EXPECT_EQ(events, 0);
}

TEST_F(ConntrackTest, HashSizeAndReadOnlySysfs) {
  Conntracker ct(sysctl_.get(), paths_);
  Write(paths_.hashsize, "65536\n");
  // 262144 / 4 is exactly 65536, so the present size suffices. There is no mount table yet, so
  // success shows that it is not consulted.
  ASSERT_TRUE(ct.SetMax(262144).ok());
  EXPECT_EQ(Read(dir_ + "/sys/net/netfilter/nf_conntrack_max"), "262144");
  EXPECT_EQ(Read(paths_.hashsize), "65536\n");  // large enough: untouched
  Write(paths_.hashsize, " +65536\n");          // a signed decimal within white space
  ASSERT_TRUE(ct.SetMax(262144).ok());
  EXPECT_EQ(Read(paths_.hashsize), " +65536\n");
  // An unreadable size names the text it read, quoted with escapes.
  Write(paths_.hashsize, "64k\"\n");
  EXPECT_EQ(ct.SetMax(262144).message(), "parsing \"64k\\\"\": invalid syntax");
  Write(paths_.hashsize, "16384\n");
  // Covers two rules at once: the proc line is passed over, and the first sysfs line decides
  // although a read-only one follows.
  Write(paths_.mounts, "proc /proc proc rw 0 0\nsysfs /sys sysfs rw,nosuid 0 0\nsysfs /x sysfs ro 0 0\n");
  ASSERT_TRUE(ct.SetMax(262144).ok());
  // The missing newline shows that the file was rewritten, since the code writes bare digits.
  EXPECT_EQ(Read(paths_.hashsize), "65536");
  Write(paths_.hashsize, "16384\n");
  // The reverse order: read-only first, so the writable mount behind it does not help.
  Write(paths_.mounts, "sysfs /sys sysfs ro,nosuid 0 0\nsysfs /y sysfs rw 0 0\n");
  ::testing::internal::CaptureStderr();
  auto st = ct.SetMax(262144);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(base::Is(st, kErrReadOnlySysFS));
  EXPECT_NE(log.find("sysfs is not writable: {Device:sysfs Path:/sys Type:sysfs Opts:[ro nosuid] Freq:0 Pass:0} "
                     "(mount options are [ro nosuid])"),
            std::string::npos)
      << log;
  componentconfig::CorvProxyConntrackConfiguration c;
  c.Max = 262144;
  // 1.9 seconds, to show that the fraction is dropped; the value read back is "1".
  c.TCPEstablishedTimeout.Duration.nanos = 1900000000;
  std::string reason;
  // The mount table is still read-only here, so this shows the warning being posted and the
  // timeout being applied after it.
  ASSERT_TRUE(ApplyConntrackSettings(c, ct, 1, [&](const std::string& r, const std::string&) { reason = r; }).ok());
  EXPECT_EQ(reason, "readOnlySysFS");
  EXPECT_EQ(Read(dir_ + "/sys/net/netfilter/nf_conntrack_tcp_timeout_established"), "1");
  Write(paths_.mounts, "proc /proc proc rw 0 0\n");
  EXPECT_EQ(ct.SetMax(262144).message(), "No sysfs mounted");
}

TEST_F(ConntrackTest, TimeoutPastTheIntRangeIsRefused) {
  Conntracker ct(sysctl_.get(), paths_);
  componentconfig::CorvProxyConntrackConfiguration c;
  // 2^31 seconds and 1: as an int it would wrap to a negative timeout.
  c.TCPCloseWaitTimeout.Duration.nanos = (int64_t{1} << 31) * 1000000000;
  // A null warn is fine here because no table size is set and no event can arise.
  EXPECT_EQ(ApplyConntrackSettings(c, ct, 1, nullptr).message(),
            "invalid config: Conntrack TCPCloseWaitTimeout of 2147483648s is more than the longest timeout 2147483647s");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/sys/net/netfilter/nf_conntrack_tcp_timeout_close_wait"));
  // The largest timeout that fits is accepted and written in full, which fixes the limit as
  // inclusive.
  c.TCPCloseWaitTimeout.Duration.nanos = int64_t{INT_MAX} * 1000000000;
  ASSERT_TRUE(ApplyConntrackSettings(c, ct, 1, nullptr).ok());
  EXPECT_EQ(Read(dir_ + "/sys/net/netfilter/nf_conntrack_tcp_timeout_close_wait"), "2147483647");
}

}  // namespace
}  // namespace unicorv::cmd::corv_proxy::app
