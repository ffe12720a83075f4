// The node's test bed for C++ suites: a network namespace of the test's own
// and a private container engine inside it (docs/node-testbed.md). Test-only.
//
//   auto ns = nodebed::NetNs::Make();                 // lo up, bridge, veth pair
//   ns.value()->Run({"iptables", "-t", "nat", "-N", "CORV-TEST"});
//   auto engine = nodebed::SharedEngine();            // one per test process
//   auto out = nodebed::RunContainer(**engine, {"echo", "hi"});
//
// Both are thin clients of scripts/node_engine.py, which makes the bed in a
// process detached from this one and removes all of it (engine, containers,
// cgroup parent, mounts, namespace, directory) when this side stops it, exits
// or dies in any way: the script sees its standard input end.
//
// Thread safety: an object is used by one thread at a time, except the
// read-only accessors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/testing/nodebed/command.h"

namespace unicorv::base::testing::nodebed {

// What the bed's script reported.
struct BedInfo {
  std::string dir;            // the bed's temporary directory
  std::string netns;          // the namespace's bound file: nsenter --net=<netns>
  std::string bridge;         // inside the namespace: the bridge and its address
  std::string bridge_address;
  std::string veth;           // the veth end (its peer is on the bridge) and its address
  std::string veth_address;
  int prefix = 0;             // of both addresses
  // Only for an engine:
  std::string socket;         // the engine's unix socket
  std::string cgroup_parent;  // its containers' cgroup parent (a top-level name)
  pid_t engine_pid = -1;
  double engine_seconds = 0;  // engine start to its first answer
  std::string busybox_image;  // exact references of the imported images
  std::string pause_image;
};

class NetNs {
 public:
  // A new namespace with loopback up, the bridge and the veth pair; an error
  // says why it could not be made.
  static base::Result<std::unique_ptr<NetNs>> Make();
  virtual ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const BedInfo& info() const { return info_; }
  const std::string& path() const { return info_.netns; }

  // Runs argv inside the namespace (nsenter --net) to its end.
  base::Result<CommandResult> Run(const std::vector<std::string>& argv, std::string_view input = "",
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // While the returned guard lives, the calling thread (only it) is in the
  // namespace; sockets it opens meanwhile stay there afterwards.
  class Entered {
   public:
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    friend class NetNs;
    explicit Entered(int own) : own_(own) {}
    int own_;
  };
  base::Result<std::unique_ptr<Entered>> Enter() const;

  // Removes everything and waits for it; idempotent. The destructor does it
  // too, and reports a failure on standard error.
  base::Status Stop();

 protected:
  NetNs() = default;
  // Runs `node_engine.py serve <args>` and reads its report.
  base::Status StartBed(const std::vector<std::string>& args);

 private:
  BedInfo info_;
  int in_ = -1;
  int out_ = -1;
};

struct EngineOptions {
  bool import_images = true;
  std::string dockerd = "dockerd";  // the engine program
  std::string log_driver;            // the engine's log driver; empty: its default
};

class Engine : public NetNs {
 public:
  // Starts containerd and the engine in a new namespace and imports the
  // busybox and pause images; an error carries the engine's reason and log.
  static base::Result<std::unique_ptr<Engine>> Start(EngineOptions opts = {});

  const std::string& socket() const { return info().socket; }
  std::string endpoint() const { return "unix://" + info().socket; }

 private:
  Engine() = default;
};

// The process's one engine, started on first call and stopped at exit; the
// same error on every call when it could not start.
base::Result<Engine*> SharedEngine();

// The pause program the build made (its path is built in; the environment's
// UNICORV_PAUSE_PROGRAM overrides it).
std::string PauseProgram();
// The project's scripts/ folder.
std::string ScriptsDir();

}  // namespace unicorv::base::testing::nodebed
