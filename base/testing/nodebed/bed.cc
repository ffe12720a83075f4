/*
 * Starts a Python script that builds the test bed, reads its one-line JSON report into info_, and
 * keeps the two pipes to it as the bed's lifeline. Closing in_ tells the script to tear the bed
 * down, and the end of out_ tells that it has finished, so Stop must do the two in that order.
 * Engine adds only arguments to the same StartBed, and SharedEngine keeps one Engine, or the error
 * of its failed start, for the process.
 */
#include "base/testing/nodebed/bed.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <rapidjson/document.h>

namespace unicorv::base::testing::nodebed {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr auto kStopTimeout = std::chrono::seconds(120);

// Gives "" for a member that is missing or no string, so the report may leave fields out. `v` must
// be a JSON object, since FindMember asserts that.
std::string Str(const rapidjson::Value& v, const char* key) {
  auto it = v.FindMember(key);
  return it != v.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

}  // namespace

std::string ScriptsDir() { return UNICORV_NODEBED_SCRIPTS; }

std::string PauseProgram() {
  const char* env = std::getenv("UNICORV_PAUSE_PROGRAM");
  return env && *env ? env : UNICORV_NODEBED_PAUSE;
}

base::Status NetNs::StartBed(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", ScriptsDir() + "/node_engine.py", "serve"};
  argv.insert(argv.end(), args.begin(), args.end());
  UNICORV_ASSIGN_OR_RETURN(auto spawned, Spawn(argv));
  // Kept before the first step that can fail after the spawn, so that Stop can close the pipes on
  // each error path below.
  in_ = spawned.in;
  out_ = spawned.out;
  auto line = ReadLine(out_, kStartTimeout);
  int status = 0;
  ::waitpid(spawned.pid, &status, 0);  // it only forked the detached server
  if (!line.ok()) {
    // Stop's own status is dropped: the caller should see why the start failed, not how the
    // cleanup went.
    Stop().ok();
    return line.status().WithContext("the node test bed did not start");
  }
  rapidjson::Document doc;
  doc.Parse(line->c_str());
  if (doc.HasParseError() || !doc.IsObject()) {
    Stop().ok();
    return base::Internal("the node test bed answered " + *line);
  }
  if (doc.HasMember("error")) {
    Stop().ok();
    return base::Unavailable("the node test bed did not start: " + Str(doc, "error"));
  }
  info_.dir = Str(doc, "dir");
  info_.netns = Str(doc, "netns");
  info_.bridge = Str(doc, "bridge");
  info_.bridge_address = Str(doc, "bridge_address");
  info_.veth = Str(doc, "veth");
  info_.veth_address = Str(doc, "veth_address");
  // RapidJSON asserts on a missing member or a wrong type, hence both tests first; without the
  // field the default from BedInfo stays.
  if (doc.HasMember("prefix") && doc["prefix"].IsInt()) info_.prefix = doc["prefix"].GetInt();
  info_.socket = Str(doc, "socket");
  info_.cgroup_parent = Str(doc, "cgroup_parent");
  if (doc.HasMember("engine_pid") && doc["engine_pid"].IsInt()) info_.engine_pid = doc["engine_pid"].GetInt();
  if (doc.HasMember("seconds") && doc["seconds"].IsObject() && doc["seconds"].HasMember("engine") &&
      doc["seconds"]["engine"].IsNumber()) {
    info_.engine_seconds = doc["seconds"]["engine"].GetDouble();
  }
  if (doc.HasMember("images") && doc["images"].IsObject()) {
    info_.busybox_image = Str(doc["images"], "busybox");
    info_.pause_image = Str(doc["images"], "pause");
  }
  return base::OkStatus();
}

// Both descriptors become -1 once closed, so a second call returns OK at once. That holds after a
// timeout too: the failure is reported by the first call and not again by the destructor.
base::Status NetNs::Stop() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  if (out_ < 0) return base::OkStatus();
  auto s = ReadToEnd(out_, kStopTimeout);
  ::close(out_);
  out_ = -1;
  return s.WithContext("stopping the node test bed in " + info_.dir);
}

NetNs::~NetNs() {
  auto s = Stop();
  if (!s.ok()) std::fprintf(stderr, "%s\n", s.ToString().c_str());
}

base::Result<std::unique_ptr<NetNs>> NetNs::Make() {
  std::unique_ptr<NetNs> ns(new NetNs());
  UNICORV_RETURN_IF_ERROR(ns->StartBed({}));
  return ns;
}

base::Result<CommandResult> NetNs::Run(const std::vector<std::string>& argv, std::string_view input,
                                       std::chrono::milliseconds timeout) const {
  std::vector<std::string> full = {"nsenter", "--net=" + path()};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full, input, timeout);
}

// Opens the way back before moving, so a failure there leaves the thread where it was. The path
// goes through thread-self because a network namespace belongs to a thread, not to the whole
// process.
base::Result<std::unique_ptr<NetNs::Entered>> NetNs::Enter() const {
  int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) return base::ErrnoStatus(errno, "opening this thread's network namespace");
  int target = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0) {
    // Saved because close may overwrite errno before the message is made.
    int err = errno;
    ::close(own);
    return base::ErrnoStatus(err, "opening " + path());
  }
  int rc = ::setns(target, CLONE_NEWNET);
  int err = errno;
  ::close(target);
  if (rc != 0) {
    ::close(own);
    return base::ErrnoStatus(err, "entering " + path());
  }
  return std::unique_ptr<Entered>(new Entered(own));
}

// Must run on the thread that called Enter, since setns moves just the calling thread.
NetNs::Entered::~Entered() {
  // A thread left in the test's namespace would run the rest of the test
  // there: that is no state to go on from.
  if (::setns(own_, CLONE_NEWNET) != 0) std::abort();
  ::close(own_);
}

base::Result<std::unique_ptr<Engine>> Engine::Start(EngineOptions opts) {
  std::unique_ptr<Engine> e(new Engine());
  std::vector<std::string> args = {"--engine", "--dockerd", opts.dockerd};
  if (opts.import_images) {
    args.insert(args.end(), {"--images", "--pause", PauseProgram()});
  }
  if (!opts.log_driver.empty()) args.insert(args.end(), {"--log-driver", opts.log_driver});
  UNICORV_RETURN_IF_ERROR(e->StartBed(args));
  return e;
}

namespace {
// Guards the two pointers below, and is held during the start, so concurrent first callers wait
// for one engine.
std::mutex shared_mu;
Engine* shared_engine = nullptr;
base::Status* shared_error = nullptr;

void StopShared() {
  std::lock_guard<std::mutex> l(shared_mu);
  delete shared_engine;
  shared_engine = nullptr;
}
}  // namespace

base::Result<Engine*> SharedEngine() {
  std::lock_guard<std::mutex> l(shared_mu);
  if (shared_engine) return shared_engine;
  if (shared_error) return *shared_error;
  auto e = Engine::Start();
  if (!e.ok()) {
    // Remembered so that later callers fail at once instead of waiting up to kStartTimeout again.
    shared_error = new base::Status(e.status());
    return *shared_error;
  }
  shared_engine = e->release();
  std::atexit(StopShared);
  return shared_engine;
}

}  // namespace unicorv::base::testing::nodebed
