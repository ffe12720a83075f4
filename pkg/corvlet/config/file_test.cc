#include "pkg/corvlet/config/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "base/unique_fd.h"
#include "pkg/corvlet/config/common.h"

namespace unicorv::pkg::corvlet::config {
namespace {

namespace fs = std::filesystem;

std::string Pod(const std::string& name, const std::string& image = "busybox") {
  return "apiVersion: v1\nkind: Pod\nmetadata:\n  name: " + name + "\nspec:\n  containers:\n  - name: c\n    image: " +
         image + "\n";
}

// The file source's sets, as name -> image of each.
class Sets {
 public:
  SendFunc Func() {
    return [this](types::PodUpdate u) {
      std::map<std::string, std::string> set;
      for (const auto& p : u.Pods) set[p->ObjectMeta.Name] = p->Spec.Containers[0].Image;
      base::MutexLock lock(mu_);
      last_ = std::move(set);
      ++count_;
      cv_.NotifyAll();
      return true;
    };
  }
  // Waits (with a deadline) until the last set equals `want`.
  ::testing::AssertionResult WaitFor(const std::map<std::string, std::string>& want) {
    base::MutexLock lock(mu_);
    bool ok = cv_.WaitFor(lock, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return count_ > 0 && last_ == want; });
    if (ok) return ::testing::AssertionSuccess();
    std::string got;
    for (const auto& [k, v] : last_) got += k + "=" + v + " ";
    return ::testing::AssertionFailure() << "timed out waiting for the set; last: " << got;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, std::string> last_ GUARDED_BY(mu_);
  int count_ GUARDED_BY(mu_) = 0;
};

class CorvletFileSourceTest : public ::testing::Test {
 protected:
  void TearDown() override { source_.reset(); }
  void Write(const std::string& name, const std::string& text) {
    std::string tmp = dir_ + "/." + name + ".tmp";
    std::ofstream(tmp) << text;
    fs::rename(tmp, dir_ + "/" + name);  // appears whole
  }
  void Start() {
    source_ = std::make_unique<SourceFile>(dir_, "node1", std::chrono::hours(1), sets_.Func(), stop_.get_token());
  }

  base::testing::TempDir tmp_{"corvlet-file"};
  std::string dir_ = tmp_.path();
  Sets sets_;
  std::stop_source stop_;
  std::unique_ptr<SourceFile> source_;
};

TEST_F(CorvletFileSourceTest, ReadsSkipsAndFollows) {
  Write("a.yaml", Pod("a"));
  Write(".hidden.yaml", Pod("hidden"));
  fs::create_directory(dir_ + "/sub");
  std::ofstream(dir_ + "/sub/x.yaml") << Pod("x");
  Write("broken.yaml", "{nope");
  Start();
  ASSERT_TRUE(sets_.WaitFor({{"a-node1", "busybox"}}));
  Write("b.yaml", Pod("b"));
  ASSERT_TRUE(sets_.WaitFor({{"a-node1", "busybox"}, {"b-node1", "busybox"}}));
  // An edit that does not parse keeps the file's last pod.
  Write("b.yaml", "{half written");
  Write("c.yaml", Pod("c"));
  ASSERT_TRUE(sets_.WaitFor({{"a-node1", "busybox"}, {"b-node1", "busybox"}, {"c-node1", "busybox"}}));
  fs::remove(dir_ + "/a.yaml");
  ASSERT_TRUE(sets_.WaitFor({{"b-node1", "busybox"}, {"c-node1", "busybox"}}));
}

// Names that lead to no small regular file are skipped, at the first read
// and when they appear later, and the source goes on following the rest.
TEST_F(CorvletFileSourceTest, PipesDevicesAndHugeFilesAreSkippedWithoutStalling) {
  auto plant = [&](const std::string& prefix) {
    EXPECT_EQ(::mkfifo((dir_ + "/" + prefix + "pipe.yaml").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ + "/" + prefix + "zero.yaml");
    base::UniqueFd f(::open((dir_ + "/" + prefix + "sparse.yaml").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    EXPECT_EQ(::ftruncate(f.get(), off_t{3000} << 20), 0);
    // A manifest that would parse, but above the limit.
    std::ofstream(dir_ + "/" + prefix + "big.yaml")
        << Pod(prefix + "big") << "    args: [\"" << std::string(kMaxManifestFileBytes, 'x') << "\"]\n";
  };
  plant("");
  Write("a.yaml", Pod("a"));
  fs::create_symlink(dir_ + "/a.yaml", dir_ + "/link.yaml");  // a link to a manifest is read
  base::testing::ScopedVerbosity v1(1);
  base::testing::LogCapture log;
  Start();
  ASSERT_TRUE(sets_.WaitFor({{"a-node1", "busybox"}}));
  EXPECT_TRUE(log.Has("Config path \"" + dir_ + "/pipe.yaml\" is not a directory or file: prw-------"));
  EXPECT_TRUE(log.Has("Config path \"" + dir_ + "/zero.yaml\" is not a directory or file: Dcrw-rw-rw-"));
  plant("late-");
  Write("b.yaml", Pod("b"));
  ASSERT_TRUE(sets_.WaitFor({{"a-node1", "busybox"}, {"b-node1", "busybox"}}));
  // The pipe gone, the source still follows.
  fs::remove(dir_ + "/pipe.yaml");
  Write("c.yaml", Pod("c"));
  ASSERT_TRUE(sets_.WaitFor({{"a-node1", "busybox"}, {"b-node1", "busybox"}, {"c-node1", "busybox"}}));
}

TEST_F(CorvletFileSourceTest, RemovingOneOfTwoDeclarationsKeepsTheOther) {
  Write("1.yaml", Pod("web", "one"));
  Write("2.yaml", Pod("web", "two"));
  Start();
  // The later file in byte order wins.
  ASSERT_TRUE(sets_.WaitFor({{"web-node1", "two"}}));
  fs::remove(dir_ + "/2.yaml");
  ASSERT_TRUE(sets_.WaitFor({{"web-node1", "one"}}));
  // A rename out of the directory removes exactly the renamed file's pod.
  Write("3.yaml", Pod("other"));
  ASSERT_TRUE(sets_.WaitFor({{"web-node1", "one"}, {"other-node1", "busybox"}}));
  fs::rename(dir_ + "/1.yaml", dir_ + "/../" + fs::path(dir_).filename().string() + "-moved.yaml");
  ASSERT_TRUE(sets_.WaitFor({{"other-node1", "busybox"}}));
  fs::remove(dir_ + "/../" + fs::path(dir_).filename().string() + "-moved.yaml");
}

TEST_F(CorvletFileSourceTest, MissingPathSendsAnEmptySet) {
  fs::remove_all(dir_);
  Start();
  ASSERT_TRUE(sets_.WaitFor({}));
}

// Only a missing path empties the source: one that cannot be looked up (a
// link loop here) fails the pass and keeps the pods it had.
TEST(CorvletFileSourcePasses, APathThatCannotBeLookedUpKeepsItsPods) {
  base::testing::TempDir tmp{"corvlet-file-lookup"};
  fs::create_directory(tmp.File("manifests"));
  std::ofstream(tmp.File("manifests/a.yaml")) << Pod("a");
  fs::create_directory_symlink(tmp.File("manifests"), tmp.File("link"));
  std::vector<size_t> sets;  // the size of each set sent
  SourceFile src(tmp.File("link"), "node1", [&](types::PodUpdate u) {
    sets.push_back(u.Pods.size());
    return true;
  });
  std::stop_source stopped;
  stopped.request_stop();  // each Watch: one full read, no following
  (void)src.Watch(stopped.get_token());
  ASSERT_EQ(sets, std::vector<size_t>{1});
  fs::remove(tmp.File("link"));
  fs::create_symlink(tmp.File("loop"), tmp.File("link"));
  fs::create_symlink(tmp.File("link"), tmp.File("loop"));
  base::Status st = src.Watch(stopped.get_token());
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message(), "path does not exist, ignoring");
  EXPECT_EQ(sets, std::vector<size_t>{1}) << "a lookup failure sent a set";
  // Once it is gone, the path is missing, and the source empties.
  fs::remove(tmp.File("link"));
  EXPECT_EQ(src.Watch(stopped.get_token()).message(), "path does not exist, ignoring");
  EXPECT_EQ(sets, (std::vector<size_t>{1, 0}));
}

// The watched directory's own removal ends the pass with the event that
// told it, printed with its fields.
TEST(CorvletFileSourcePasses, RemovingTheWatchedDirectoryEndsThePassNamingTheEvent) {
  base::testing::TempDir tmp{"corvlet-file-removed"};
  const std::string dir = tmp.File("manifests");
  // As configured: a path ending in "/." is the directory, not a dot entry.
  for (const std::string& path : {dir, dir + "/."}) {
    fs::create_directory(dir);
    std::ofstream(dir + "/a.yaml") << Pod("a");
    bool removed = false;
    std::vector<size_t> sets;
    SourceFile src(path, "node1", [&](types::PodUpdate u) {
      sets.push_back(u.Pods.size());
      // The first set comes once the watch is in place.
      if (!removed) removed = fs::remove_all(dir) > 0;
      return true;
    });
    base::Status st = src.Watch(std::stop_source().get_token());
    ASSERT_TRUE(removed) << path;
    EXPECT_EQ(st.message(), "error while processing event ({Name:" + path + " Mask:1024}): the watched path is deleted");
    // The manifest's own removal, told before the directory's, already took
    // its pod out.
    EXPECT_EQ(sets, (std::vector<size_t>{1, 0})) << path;
  }
}

TEST_F(CorvletFileSourceTest, APathThatIsNeitherDirectoryNorFileIsRefused) {
  const std::string pipe = dir_ + "/manifests";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  base::testing::LogCapture log;
  source_ = std::make_unique<SourceFile>(pipe, "node1", std::chrono::hours(1), sets_.Func(), stop_.get_token());
  const std::string quoted = "\"" + pipe + "\"";
  EXPECT_TRUE(log.WaitFor("unable to read config path " + quoted + ": unable to read config path " + quoted +
                              ": path is not a directory or file",
                          std::chrono::seconds(30)));
}

TEST_F(CorvletFileSourceTest, StopsWithTheAgent) {
  Start();
  ASSERT_TRUE(sets_.WaitFor({}));
  stop_.request_stop();
  source_.reset();  // joins; would hang if the thread ignored the stop
}

// A pass over a directory of 5,000 manifests sees a change made after the
// last one, and reads only the files that changed since.
TEST(CorvletFileSourcePasses, ALargeDirectorysChangeIsSeenAtTheNextPassReadingOnlyWhatChanged) {
  base::testing::TempDir tmp{"corvlet-file-passes"};
  auto name = [](int i) { return fmt::format("p{:04}", i); };
  for (int i = 0; i < 5000; ++i) std::ofstream(tmp.File(name(i) + ".yaml")) << Pod(name(i));
  std::map<std::string, std::string> last;  // pod name -> image
  SourceFile src(tmp.path(), "node1", [&](types::PodUpdate u) {
    last.clear();
    for (const auto& p : u.Pods) last[p->ObjectMeta.Name] = p->Spec.Containers[0].Image;
    return true;
  });
  std::stop_source stopped;
  stopped.request_stop();  // each Watch: one full read, no following
  const int verbosity = base::Verbosity();
  base::SetVerbosity(3);
  auto read_in_pass = [&] {
    base::testing::LogCapture log;
    (void)src.Watch(stopped.get_token());
    std::set<std::string> read;
    for (const auto& l : log.Lines()) {
      if (l.starts_with("Reading config file ")) read.insert(fs::path(l.substr(21, l.size() - 22)).filename());
    }
    return read;
  };
  EXPECT_EQ(read_in_pass().size(), 5000u);
  ASSERT_EQ(last.size(), 5000u);

  std::ofstream(tmp.File("p0001.yaml"), std::ios::trunc) << Pod("p0001", "busybox:2");
  std::ofstream(tmp.File("p5000.yaml")) << Pod("p5000");
  fs::remove(tmp.File("p0002.yaml"));
  EXPECT_EQ(read_in_pass(), (std::set<std::string>{"p0001.yaml", "p5000.yaml"}));
  base::SetVerbosity(verbosity);
  EXPECT_EQ(last.size(), 5000u);
  // A static pod's name ends with the node's.
  EXPECT_EQ(last["p0001-node1"], "busybox:2");
  EXPECT_TRUE(last.contains("p5000-node1"));
  EXPECT_FALSE(last.contains("p0002-node1"));
  EXPECT_TRUE(last.contains("p0003-node1"));
}

// While the source's first set of 5,000 manifests is still being taken, a
// burst of changes queues up: past the kernel's queue, so events are lost,
// and with a file added at its end. Once the set is taken, the source sends
// one set that holds every change, not one per event; a file added after
// it comes in the set right after.
TEST(CorvletFileSourceBurst, QueuedAndLostEventsOfALargeDirectoryComeInOneSet) {
  int max_queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  // One batch takes at most 1 MiB of events (32 bytes each here).
  if (max_queued > 30000) GTEST_SKIP() << "the host's inotify queue (" << max_queued << ") outgrows one batch";
  base::testing::TempDir tmp{"corvlet-file-burst"};
  auto file = [&](int i) { return tmp.File(fmt::format("p{:04}.yaml", i)); };
  for (int i = 0; i < 5000; ++i) std::ofstream(file(i)) << Pod(fmt::format("p{:04}", i));
  base::Mutex mu;
  base::CondVar cv;
  bool open = false;
  std::vector<std::map<std::string, std::string>> sets;  // name -> image of each
  auto send = [&](types::PodUpdate u) {
    std::map<std::string, std::string> set;
    for (const auto& p : u.Pods) set[p->ObjectMeta.Name] = p->Spec.Containers[0].Image;
    base::MutexLock l(mu);
    sets.push_back(std::move(set));
    cv.NotifyAll();
    // The first set is taken only once the burst is made.
    cv.Wait(l, [&]() REQUIRES(mu) { return open; });
    return true;
  };
  std::stop_source stop;
  SourceFile src(tmp.path(), "node1", std::chrono::hours(1), send, stop.get_token());
  auto let_go = [&] {
    base::MutexLock l(mu);
    open = true;
    cv.NotifyAll();
  };
  // A failed assertion lets the source go before it is joined.
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  } opened_at_exit{let_go};
  {
    base::MutexLock l(mu);
    ASSERT_TRUE(cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) { return !sets.empty(); }));
    ASSERT_EQ(sets[0].size(), 5000u);
  }
  // Alternating files, so that the kernel joins no two events.
  for (int i = 0; i <= max_queued; ++i) {
    std::ofstream(file(i % 2), std::ios::app) << "# " << i << "\n";
  }
  std::ofstream(file(3), std::ios::trunc) << Pod("p0003", "busybox:2");
  fs::remove(file(4));
  std::ofstream(file(5000)) << Pod("p5000");
  let_go();
  {
    base::MutexLock l(mu);
    ASSERT_TRUE(cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) { return sets.size() > 1; }));
  }
  // One more file, appearing whole (one event): its set is the next one.
  std::ofstream(tmp.File(".p5001.tmp")) << Pod("p5001");
  fs::rename(tmp.File(".p5001.tmp"), file(5001));
  base::MutexLock l(mu);
  ASSERT_TRUE(
      cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) { return sets.back().contains("p5001-node1"); }));
  ASSERT_EQ(sets.size(), 3u) << "the burst came in more than one set";
  const auto& burst = sets[1];
  EXPECT_EQ(burst.size(), 5000u);
  EXPECT_EQ(burst.at("p0003-node1"), "busybox:2");
  EXPECT_TRUE(burst.contains("p5000-node1"));
  EXPECT_FALSE(burst.contains("p0004-node1"));
  EXPECT_EQ(sets[2].size(), 5001u);
}

// A file's pod gets the static pod defaults of a file source: named for the
// node, in "default", bound to the node, and tolerating every NoExecute
// taint (a URL's pod does not).
TEST(CorvletFileSourceDefaults, AFilesPodGetsTheFileSourcesDefaults) {
  base::testing::TempDir tmp("corvlet-file-defaults");
  std::ofstream(tmp.path() + "/web.yaml") << Pod("web");
  std::stop_source stop;
  std::vector<types::PodUpdate> sent;
  SourceFile source(tmp.path(), "node1", [&](types::PodUpdate u) {
    sent.push_back(std::move(u));
    stop.request_stop();  // one full read is all this needs
    return true;
  });
  (void)source.Watch(stop.get_token());
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Pods.size(), 1u);
  const v1::Pod& pod = *sent[0].Pods[0];
  EXPECT_EQ(pod.ObjectMeta.Name, "web-node1");
  EXPECT_EQ(pod.ObjectMeta.Namespace, "default");
  EXPECT_EQ(pod.Spec.NodeName, "node1");
  EXPECT_FALSE(pod.ObjectMeta.UID.empty());
  ASSERT_EQ(pod.Spec.Tolerations.size(), 1u);
  EXPECT_EQ(pod.Spec.Tolerations[0].Operator, "Exists");
  EXPECT_EQ(pod.Spec.Tolerations[0].Effect, "NoExecute");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::config
