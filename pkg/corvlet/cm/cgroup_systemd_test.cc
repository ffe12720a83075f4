// The systemd driver against a service manager of the test's own: a fake
// Manager object (Python) on a private bus. It records each call and, as
// the real one does, makes a started slice's directory with its control
// files in the hierarchies it manages (memory, cpu) and removes it when
// the slice stops. The other hierarchies are the driver's to fill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/file.h"
#include "base/strings/text.h"
#include "base/testing/first_line.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/cm/cgroup_manager.h"
#include "pkg/util/dbus/testing/bus.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

namespace fs = std::filesystem;

// argv: bus address, calls file, then the managed hierarchies' roots. A
// slice named "bad*" ends its job "failed".
constexpr char kFakeManager[] = R"PY(
import json, os, shutil, sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
M = "org.freedesktop.systemd1.Manager"
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
conn = dbus.bus.BusConnection(sys.argv[1])
calls, roots = sys.argv[2], sys.argv[3:]
units = set()
def record(*c):
    with open(calls, "a") as f: f.write(json.dumps(c) + "\n")
def path(slice):
    parts, out, pre = slice[:-len(".slice")].split("-"), [], ""
    for p in parts:
        out.append(pre + p + ".slice"); pre += p + "-"
    return "/".join(out)
def plain(v):
    if isinstance(v, (dbus.Array, list)): return [str(x) for x in v]
    if isinstance(v, dbus.Boolean): return bool(v)
    if isinstance(v, (dbus.UInt64, dbus.Int64)): return int(v)
    return str(v)
class Manager(dbus.service.Object):
    n = 0
    def job(self, name, result):
        Manager.n += 1
        n, p = Manager.n, dbus.ObjectPath("/org/freedesktop/systemd1/job/%d" % Manager.n)
        GLib.idle_add(lambda: self.JobRemoved(dbus.UInt32(n), p, name, result) and False)
        return p
    @dbus.service.method(M, in_signature="", out_signature="")
    def Subscribe(self): pass
    @dbus.service.method(M, in_signature="ssa(sv)a(sa(sv))", out_signature="o")
    def StartTransientUnit(self, name, mode, props, aux):
        record("start", str(name), str(mode), {str(k): plain(v) for k, v in props})
        if name in units:
            raise dbus.exceptions.DBusException("Unit %s already exists." % name,
                                                name="org.freedesktop.systemd1.UnitExists")
        if name.startswith("bad"): return self.job(name, "failed")
        units.add(str(name))
        for r in roots:
            d = os.path.join(r, path(name))
            os.makedirs(d, exist_ok=True)
            for f in ("memory.limit_in_bytes", "cpu.shares", "cpu.cfs_period_us", "cpu.cfs_quota_us"):
                open(os.path.join(d, f), "w").close()
        return self.job(name, "done")
    @dbus.service.method(M, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        record("stop", str(name), str(mode))
        if name not in units:
            raise dbus.exceptions.DBusException("Unit %s not loaded." % name,
                                                name="org.freedesktop.systemd1.NoSuchUnit")
        units.discard(str(name))
        for r in roots: shutil.rmtree(os.path.join(r, path(name)), ignore_errors=True)
        return self.job(name, "done")
    @dbus.service.signal(M, signature="uoss")
    def JobRemoved(self, id, job, unit, result): pass
name = dbus.service.BusName("org.freedesktop.systemd1", conn)
m = Manager(conn, "/org/freedesktop/systemd1")
print("ready", flush=True)
GLib.MainLoop().run()
)PY";

// Every test gets its own bus, hierarchies and fake manager process, so units and recorded calls
// do not carry over from one test to the next.
class SystemdDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus must be up before the fake manager starts, because its address is passed to that
    // process as an argument.
    auto bus = util::dbus::testing::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.status().message();
    bus_ = std::move(*bus);
    // Plain directories stand in for mounted hierarchies. The driver reaches them through
    // MountPoints, so no real cgroup mount is touched.
    for (const char* c : {"memory", "cpu", "cpuset", "systemd"}) {
      fs::create_directories(tmp_ / c);
      subsystems_.MountPoints[c] = tmp_ / c;
    }
    // The cpuset root is left out of the arguments on purpose: the fake manager makes no directory
    // there, so one that appears under cpuset can only come from the driver.
    std::vector<std::string> argv = {"/usr/bin/python3", tmp_.Write("manager.py", kFakeManager), bus_->address(),
                                     calls_, tmp_ / "memory", tmp_ / "cpu", tmp_ / "systemd"};
    // The script prints "ready" only after it owns the bus name and has exported its object.
    // Waiting for that line keeps the Connect below from racing the process start.
    ASSERT_EQ(StartManager(argv), "ready") << "the fake service manager did not come up";
    auto m = util::systemd::Connect(bus_->address());
    ASSERT_TRUE(m.ok()) << m.status().message();
    cgroups_ = std::make_unique<CgroupManager>(subsystems_, "systemd", *m);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed an assertion. The check matters because kill with pid
    // -1 would signal every process this user may signal. The waitpid reaps the child, so no
    // zombie outlives the test.
    if (manager_ > 0) {
      ::kill(manager_, SIGTERM);
      ::waitpid(manager_, nullptr, 0);
    }
  }

  // Keeps the process id in manager_ for TearDown and hands back the first output line, which is
  // how SetUp tells a running manager from a script that died early.
  std::string StartManager(const std::vector<std::string>& argv) {
    std::string line;
    manager_ = base::testing::StartAndReadFirstLine(argv, &line);
    return line;
  }

  // One JSON text per recorded call, oldest first. The script creates the file with its first
  // record, so a file that cannot be read counts as no calls yet.
  std::vector<std::string> Calls() {
    auto text = base::ReadFile(calls_);
    std::vector<std::string> out;
    if (!text.ok()) return out;
    for (auto l : base::strings::Split(*text, '\n'))
      if (!l.empty()) out.emplace_back(l);
    return out;
  }
  std::string At(const std::string& hierarchy, const std::string& rel) { return tmp_.File(hierarchy + "/" + rel); }
  // A file that cannot be read yields a marker instead of an error, so a failed comparison shows
  // "<missing>" beside the expected value.
  std::string Read(const std::string& p) {
    auto r = base::ReadFile(p);
    return r.ok() ? *r : "<missing>";
  }

  // Declaration order matters here. calls_ is built from tmp_, and cgroups_, being last, is
  // destroyed first, while the bus and the directories still exist.
  base::testing::TempDir tmp_{"corvlet-systemd"};
  std::string calls_ = tmp_ / "calls";
  std::unique_ptr<util::dbus::testing::PrivateBus> bus_;
  pid_t manager_ = -1;
  CgroupSubsystems subsystems_;
  std::unique_ptr<CgroupManager> cgroups_;
};

TEST_F(SystemdDriver, SlicesStartWithLimitsAndStopBeforeTheirDirectoriesGo) {
  // A dash separates levels in a slice name, so the dash inside "podab-cd" has to become an
  // underscore. Each level then repeats its parents' names: "corvpods.slice" holds
  // "corvpods-burstable.slice", which holds "corvpods-burstable-podab_cd.slice".
  const CgroupName pod = "/corvpods/burstable/podab-cd";
  const std::string dir = "corvpods.slice/corvpods-burstable.slice/corvpods-burstable-podab_cd.slice";
  ASSERT_FALSE(cgroups_->Exists(pod));
  CgroupConfig config{.Name = pod, .ResourceParameters = ResourceConfig{.Memory = 64 << 20, .CpuShares = 512}};
  ASSERT_TRUE(cgroups_->Create(config).ok());
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The whole JSON line is compared, so the order of the properties is part of the expectation as
  // well as their values. The memory limit of 64 << 20 is 67108864 bytes.
  EXPECT_EQ(calls[0],
            R"(["start", "corvpods-burstable-podab_cd.slice", "replace", {"Description": "pod cgroup )"
            R"(/corvpods/burstable/podab-cd", "Wants": ["corvpods-burstable.slice"], "DefaultDependencies": false, )"
            R"("MemoryAccounting": true, "CPUAccounting": true, "MemoryLimit": 67108864, "CPUShares": 512}])");
  // The manager made the memory and cpu directories; the driver the
  // cpuset one, and wrote the limits into the controllers' files.
  EXPECT_TRUE(cgroups_->Exists(pod));
  EXPECT_TRUE(fs::is_directory(At("cpuset", dir)));
  // The fake manager creates its control files empty, so a value found here was written by the
  // driver and not by the start call.
  EXPECT_EQ(Read(At("memory", dir + "/memory.limit_in_bytes")), "67108864");
  EXPECT_EQ(Read(At("cpu", dir + "/cpu.shares")), "512");

  // A second create finds the slice started and still writes the limits.
  config.ResourceParameters->Memory = 32 << 20;
  // The manager records this second start and then answers UnitExists, which the driver must
  // accept as success. The new limit of 32 << 20 is 33554432 bytes.
  ASSERT_TRUE(cgroups_->Create(config).ok());
  EXPECT_EQ(Read(At("memory", dir + "/memory.limit_in_bytes")), "33554432");
  ASSERT_TRUE(cgroups_->ReduceCPULimits(pod).ok());
  EXPECT_EQ(Read(At("cpu", dir + "/cpu.shares")), "2");

  ASSERT_TRUE(cgroups_->Destroy({.Name = pod}).ok());
  calls = Calls();
  // Two starts and one stop. ReduceCPULimits adds no record, which shows that it works on the
  // files without calling the manager.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], R"(["stop", "corvpods-burstable-podab_cd.slice", "replace"])");
  EXPECT_FALSE(cgroups_->Exists(pod));
  // On a stop the fake manager clears the memory, cpu and systemd trees only. The cpuset directory
  // is the driver's to remove.
  for (const char* c : {"memory", "cpu", "cpuset", "systemd"}) EXPECT_FALSE(fs::exists(At(c, dir))) << c;
  // A slice the manager does not know is already gone.
  EXPECT_TRUE(cgroups_->Destroy({.Name = pod}).ok());
}

TEST_F(SystemdDriver, AFailedJobOrNoManagerFailsTheCall) {
  // "/bad" becomes "bad.slice", whose start call returns a job without an error. The failure
  // arrives later in the JobRemoved signal, so this passes only if Create waits for the job's
  // result.
  base::Status s = cgroups_->Create({.Name = "/bad"});
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("failed"), std::string::npos) << s.message();
  // After a failed job the driver must not go on to fill in the hierarchies that the manager
  // leaves to it.
  EXPECT_FALSE(fs::exists(At("cpuset", "bad.slice")));

  // Built without a manager, as happens when the connection to the bus fails. Each operation has
  // to return an error and not use the absent manager.
  CgroupManager none(subsystems_, "systemd");
  for (base::Status st : {none.Create({.Name = "/x"}), none.Update({.Name = "/x"}), none.Destroy({.Name = "/x"})})
    EXPECT_EQ(st.message(), "systemd cgroup manager not available");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::cm
