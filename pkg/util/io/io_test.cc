/*
 * Tests the pod loader's errors and result, and both writers. The nsenter writer is tested twice:
 * with a fake runner, to see the exact commands and the log line of a failure, and with the real
 * program against a separate mount namespace. The fixture gives each test a temporary directory of
 * its own.
 */
#include "pkg/util/io/io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/util/exec/fake_exec.h"
#include "pkg/util/mount/testing/private_namespace.h"

UNICORV_PRIVATE_MOUNT_NAMESPACE();

namespace unicorv::pkg::util::io {
namespace {

namespace fs = std::filesystem;

class IOTest : public ::testing::Test {
 protected:
  // Writes the file and returns its path. The stream is a temporary, so it is flushed and closed
  // before the path is handed out.
  std::string File(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name) << content;
    return root_ / name;
  }
  base::testing::TempDir temp_dir_{"io_test"};
  // Declared after temp_dir_, since members are set in that order and this one reads its path.
  const fs::path root_ = temp_dir_.path();
};

TEST_F(IOTest, LoadPodFromFile) {
  EXPECT_EQ(LoadPodFromFile("").status().message(), "file path not specified");
  // rfind with position 0 matches only at the start, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(LoadPodFromFile((root_ / "missing").string()).status().message().rfind("failed to read file path ", 0), 0u);
  // A directory where the file belongs is a read failure, not a crash.
  EXPECT_EQ(LoadPodFromFile(root_.string()).status().message(),
            "failed to read file path " + root_.string() + ": read " + root_.string() + ": Is a directory");
  std::string empty = File("empty", "");
  EXPECT_EQ(LoadPodFromFile(empty).status().message(), "file was empty: " + empty);
  // Valid JSON of another kind: the file is read and not empty, so the error has to come from
  // decoding.
  auto svc = LoadPodFromFile(File("svc", R"({"kind":"Service","apiVersion":"v1","metadata":{"name":"s"}})"));
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.status().message().rfind("failed decoding file: ", 0), 0u) << svc.status().message();
  auto pod = LoadPodFromFile(File("pod.yaml",
                                  "kind: Pod\napiVersion: v1\nmetadata:\n  name: recycler\nspec:\n  containers:\n"
                                  "  - name: c\n    image: busybox\n"));
  ASSERT_TRUE(pod.ok()) << pod.status().message();
  EXPECT_EQ(pod->ObjectMeta.Name, "recycler");
  ASSERT_EQ(pod->Spec.Containers.size(), 1u);
  EXPECT_EQ(pod->Spec.Containers[0].Image, "busybox");
}

TEST_F(IOTest, StdWriterCreatesAndTruncates) {
  StdWriter w;
  std::string p = (root_ / "f").string();
  ASSERT_TRUE(w.WriteFile(p, "longer content", 0600).ok());
  // Shorter data and another mode on the same file: left-over bytes would show in the content, a
  // changed mode in the stat below.
  ASSERT_TRUE(w.WriteFile(p, "short", 0644).ok());
  std::ifstream in(p);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "short");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the mode applies only on creation";
}

TEST_F(IOTest, NsenterWriterPassesTheNameAsAnArgument) {
  // One output for each command the writer runs, first the write and then the chmod.
  exec::FakeExec fake({exec::FakeOutput(""), exec::FakeOutput("")});
  NsenterWriter w(&fake);
  // Ends the quoted string and adds a command if it ever becomes part of the script.
  std::string name = "/etc/x\"; rm -rf / #";
  ASSERT_TRUE(w.WriteFile(name, "data", 0644).ok());
  ASSERT_EQ(fake.calls().size(), 2u);
  const auto& write = fake.calls()[0];
  EXPECT_EQ(write.name, "nsenter");
  EXPECT_EQ(write.stdin_data, "data");
  ASSERT_GE(write.args.size(), 2u);
  EXPECT_EQ(write.args.back(), name) << "the name is an argument of its own";
  // Stops one short of the end, as the last argument is the name itself and does hold the text.
  for (size_t i = 0; i + 1 < write.args.size(); ++i) EXPECT_EQ(write.args[i].find("rm -rf"), std::string::npos);
  EXPECT_EQ(fake.calls()[1].args,
            (std::vector<std::string>{"--mount=/rootfs/proc/1/ns/mnt", "--", "chmod", "644", name}));

  // A failed write logs the command's output under the name, quoted so that
  // a name with quotes or line breaks stays one readable line.
  struct Failure {
    std::string name;
    std::string line;
  } failures[] = {
      {"/x", "Output from writing to \"/x\": no such dir"},
      {"/a\"b\nc", "Output from writing to \"/a\\\"b\\nc\": no such dir"},
  };
  for (const auto& c : failures) {
    base::testing::LogCapture logs;
    // Only one output is prepared, for the write that fails with status 1.
    exec::FakeExec failing({exec::FakeOutput("no such dir", 1)});
    NsenterWriter f(&failing);
    EXPECT_EQ(f.WriteFile(c.name, "d", 0600).message(), "exit status 1");
    EXPECT_EQ(failing.calls().size(), 1u) << "no chmod after a failed write";
    EXPECT_TRUE(logs.Has(c.line)) << c.line;
  }

  // The script really writes the file named by its argument.
  auto real = exec::New();
  // args[4] is the script, after the mount flag, "--", "sh" and "-c". Run here without nsenter, it
  // shows that the quoting of $1 works in a real shell.
  auto sh = real->Command("sh", {"-c", write.args[4], "sh", (root_ / "odd \"name\"").string()});
  sh->SetStdin("hello");
  ASSERT_TRUE(sh->Run().ok());
  std::ifstream in(root_ / "odd \"name\"");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
}

// The real nsenter against a namespace of the test's standing for the
// host's: the file lands on the tmpfs only that namespace has, with its
// mode, and a name full of shell syntax is only a name.
TEST_F(IOTest, NsenterWriterWritesInTheHostNamespace) {
  const std::string host_tmpfs = (root_ / "host").string();
  fs::create_directories(host_tmpfs);
  auto host = mount::testing::HostNamespace::Start(host_tmpfs, (root_ / "rootfs").string());
  ASSERT_TRUE(host.ok()) << host.status().ToString();
  // A null runner makes the writer use its own, so the real nsenter is started.
  NsenterWriter w(nullptr, (root_ / "rootfs").string());
  // Reads a path as the other namespace sees it; the plain path would be looked up in the test's
  // own.
  auto read_inside = [&](const std::string& path) {
    std::ifstream in((*host)->Inside(path));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string plain = host_tmpfs + "/resolv.conf";
  // Double and single quotes, both forms of command substitution, a space and a semicolon: a shell
  // that read the name as script would change or split it.
  const std::string odd = host_tmpfs + "/a b\"$(echo run)`echo run`';x";
  for (const auto& name : {plain, odd}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(w.WriteFile(name, "longer content", 0640).ok());
    // The second, shorter write shows that the file is truncated through nsenter as well.
    ASSERT_TRUE(w.WriteFile(name, "short", 0640).ok());
    EXPECT_EQ(read_inside(name), "short");
    struct stat st;
    ASSERT_EQ(::stat((*host)->Inside(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(fs::exists(name)) << "written in the agent's own namespace";
  }
  std::set<std::string> names;
  // Lists the whole directory, so that a file made under a changed name is found too, and not just
  // the two expected ones.
  for (const auto& e : fs::directory_iterator((*host)->Inside(host_tmpfs))) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"resolv.conf", fs::path(odd).filename()}))
      << "the name was taken as shell text";
  // The shell cannot open the file for its redirection, and that failure has to come back through
  // nsenter as an error.
  EXPECT_FALSE(w.WriteFile(host_tmpfs + "/no/such/dir/f", "x", 0600).ok());
}

}  // namespace
}  // namespace unicorv::pkg::util::io
