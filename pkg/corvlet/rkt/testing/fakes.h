// Fakes for the back end's tests: the runtime's program (a script that
// records its argument vectors and answers from files), its API service,
// the service manager, the network plug-ins and the agent's helper, all
// under one temporary root.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/stop.h"
#include "base/testing/temp_dir.h"
#include "pkg/api/install/install.h"
#include "pkg/corvlet/rkt/manifest_json.h"
#include "pkg/corvlet/rkt/rkt.h"
#include "pkg/corvlet/testing/fake_recorder.h"

namespace unicorv::pkg::corvlet::rkt::testing {

// Tests build a Bed, set public fields of its fakes to choose the answers, get a Runtime from
// Make, and then read back what was recorded. The two shell scripts keep their state in files
// under the state directory, while the C++ fakes keep theirs in members that a test reaches
// directly. The API and service manager fakes take a mutex in their methods; the network and
// helper fakes take none. ListedPod builds pods to put into the API fake's list.
inline constexpr char kImageID[] = "sha512-0123456789abcdef";
inline constexpr char kUUID[] = "5f2a7c1e-0b1d-4e8e-9a55-0d9c3e7f1a2b";

// The program: every call appends its arguments, one per line, and "--"
// to argv.log; "prepare" prints prepare.out (one UUID unless changed) and
// keeps the manifest; "fetch" keeps its user configuration's path and
// credentials; "enter" prints its words and exits with enter.exit;
// any subcommand exits with <sub>.exit when that file exists.
inline std::string FakeRktScript(const std::string& state) {
  // Arguments are logged before anything else, so a call that is set to fail is recorded too. The
  // subcommand is the first argument that does not start with "--": from "--dir=/d prepare
  // --pod-manifest /m" the script takes sub=prepare and man=/m. An option before the subcommand
  // must therefore carry its value after "=", or the value is taken for the subcommand. The exit
  // code is applied last, so a failing prepare still keeps the manifest and prints its output.
  // With a file enter.cat present, "enter" first copies its standard input. The state path sits in
  // single quotes and must not contain one.
  return "#!/bin/sh\n"
         "S='" + state + "'\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$S/argv.log\"; done\n"
         "printf -- '--\\n' >> \"$S/argv.log\"\n"
         "sub=''; prev=''; man=''\n"
         "for a in \"$@\"; do\n"
         "  case \"$a\" in --*) ;; *) [ -z \"$sub\" ] && sub=\"$a\";; esac\n"
         "  case \"$a\" in --user-config=*) uc=\"${a#--user-config=}\";; esac\n"
         "  [ \"$prev\" = --pod-manifest ] && man=\"$a\"; prev=\"$a\"\n"
         "done\n"
         "code=0; [ -f \"$S/$sub.exit\" ] && code=$(cat \"$S/$sub.exit\")\n"
         "case \"$sub\" in\n"
         "  prepare) cp \"$man\" \"$S/manifest.json\"; cat \"$S/prepare.out\";;\n"
         "  fetch) echo \"$uc\" > \"$S/fetch.dir\"; ls \"$uc/auth.d\" > \"$S/fetch.ls\" 2>/dev/null;\n"
         "         cat \"$uc\"/auth.d/* > \"$S/fetch.auth\" 2>/dev/null;;\n"
         "  enter) [ -f \"$S/enter.cat\" ] && cat; echo \"entered $*\"; echo oops >&2;;\n"
         "esac\n"
         "exit $code\n";
}

// "ip": records its words; with ip.exit it says why on standard error and
// exits with that code.
inline std::string FakeIPScript(const std::string& state) {
  // Unlike argv.log, ip.log gets one line per call with the words joined by spaces. It is written
  // before ip.exit is looked at, so refused calls appear as well. The message names the second
  // word: "ip netns add x" fails with "ip: add refused".
  return "#!/bin/sh\nS='" + state + "'\necho \"$*\" >> \"$S/ip.log\"\n"
         "[ -f \"$S/ip.exit\" ] && { echo \"ip: $2 refused\" >&2; exit $(cat \"$S/ip.exit\"); }\nexit 0\n";
}

// Host programs from the test's bin directory first.
class DirExec final : public pkg::util::exec::Interface {
 public:
  explicit DirExec(std::string bin) : bin_(std::move(bin)), real_(pkg::util::exec::New()) {}
  std::unique_ptr<pkg::util::exec::Cmd> Command(std::string_view name, std::vector<std::string> args) override {
    return real_->Command(Map(name), std::move(args));
  }
  base::Result<std::string> LookPath(std::string_view name) override { return real_->LookPath(Map(name)); }

 private:
  // A name with a slash is kept as it is. A bare name becomes a path in bin_ if that file exists
  // at the time of the call, and otherwise goes on unchanged to the real lookup. A program may
  // thus be added to the directory after this object was made.
  std::string Map(std::string_view name) {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    std::string p = bin_ + "/" + std::string(name);
    return std::filesystem::exists(p) ? p : std::string(name);
  }
  std::string bin_;
  std::unique_ptr<pkg::util::exec::Interface> real_;
};

class FakeAPI final : public APIService {
 public:
  base::Result<v1alpha::GetInfoResponse> GetInfo(Deadline) override {
    std::lock_guard<std::mutex> l(mu);
    if (!info_error.ok()) return info_error;
    return info;
  }
  base::Result<v1alpha::ListPodsResponse> ListPods(const v1alpha::ListPodsRequest& req, Deadline) override {
    std::lock_guard<std::mutex> l(mu);
    // Recorded ahead of the error check, so a listing that is told to fail still counts as a
    // request.
    pod_requests.push_back(req);
    if (!list_error.ok()) return list_error;
    v1alpha::ListPodsResponse r;
    for (const auto& p : pods) {
      if (Matches(p, req)) *r.add_pods() = p;
    }
    return r;
  }
  base::Result<v1alpha::InspectPodResponse> InspectPod(const v1alpha::InspectPodRequest& req, Deadline) override {
    std::lock_guard<std::mutex> l(mu);
    // The time is kept even when the pod turns out to be missing, so the gaps between repeated
    // inspections can be measured.
    inspected.push_back(std::chrono::steady_clock::now());
    v1alpha::InspectPodResponse r;
    for (const auto& p : pods) {
      // With several pods of the same ID the last one wins, because each match overwrites the
      // answer.
      if (p.id() == req.id()) *r.mutable_pod() = p;
    }
    // An empty ID in the answer is the sign that nothing matched, so listed pods need a non-empty
    // ID to be found.
    if (r.pod().id().empty()) return base::NotFound("no such pod");
    return r;
  }
  base::Result<v1alpha::ListImagesResponse> ListImages(const v1alpha::ListImagesRequest& req, Deadline) override {
    std::lock_guard<std::mutex> l(mu);
    image_requests.push_back(req);
    v1alpha::ListImagesResponse r;
    for (const auto& i : images) {
      // No filters select every image. Otherwise the filters are alternatives, while the keyword
      // and the label inside one filter must both hold.
      bool match = req.filters().empty();
      for (const auto& f : req.filters()) {
        // Only the first keyword counts, and it matches the full name or its tail after a slash:
        // "busybox" finds "reg.example/busybox" but not "mybusybox". The label below is compared
        // by value with the version, whatever its key.
        bool kw = f.keywords().empty() || i.name() == f.keywords(0) || i.name().ends_with("/" + f.keywords(0));
        bool lb = f.labels().empty() || f.labels(0).value() == i.version();
        match = match || (kw && lb);
      }
      if (match) *r.add_images() = i;
    }
    return r;
  }
  base::Status GetLogs(const v1alpha::GetLogsRequest& req, Deadline d, std::stop_token stop,
                       const std::function<bool(const v1alpha::GetLogsResponse&)>& on) override {
    {
      // The lock covers the recording alone, so the callback below runs without it and may call
      // this fake again without a deadlock. In return, log_answers must not change while a stream
      // runs.
      std::lock_guard<std::mutex> l(mu);
      log_requests.push_back(req);
    }
    for (const auto& r : log_answers) {
      // A callback that returns false ends the stream with success, even for a following request.
      if (!on(r)) return base::OkStatus();
    }
    if (!req.follow()) return base::OkStatus();
    // A following stream stays open until its limit or its stop.
    while (std::chrono::steady_clock::now() < d) {
      // A sleep that returns false ends the stream as cancelled. Otherwise the deadline is checked
      // again about every 10 ms; one that has already passed skips the loop and gives
      // DeadlineExceeded at once.
      if (!base::SleepFor(stop, std::chrono::milliseconds(10))) return base::Cancelled("stream cancelled");
    }
    return base::DeadlineExceeded("rpc error: code = DeadlineExceeded");
  }

  // Filters add up here, unlike those for images: a pod must pass all of them. Within one filter
  // the states are alternatives, and each wanted annotation must be present with the same key and
  // value. A request without filters matches every pod, and so does a filter that names neither
  // states nor annotations.
  static bool Matches(const v1alpha::Pod& p, const v1alpha::ListPodsRequest& req) {
    for (const auto& f : req.filters()) {
      bool state = f.states().empty();
      for (int s : f.states()) state = state || s == p.state();
      if (!state) return false;
      for (const auto& want : f.annotations()) {
        bool found = false;
        for (const auto& a : p.annotations()) found = found || (a.key() == want.key() && a.value() == want.value());
        if (!found) return false;
      }
    }
    return true;
  }

  // Public so that a test can hold it while it reads or changes the fields below with another
  // thread still using the fake.
  std::mutex mu;
  v1alpha::GetInfoResponse info;
  base::Status info_error, list_error;
  std::vector<v1alpha::Pod> pods;
  std::vector<v1alpha::Image> images;
  std::vector<v1alpha::GetLogsResponse> log_answers;
  std::vector<v1alpha::ListPodsRequest> pod_requests;
  std::vector<v1alpha::ListImagesRequest> image_requests;
  std::vector<v1alpha::GetLogsRequest> log_requests;
  std::vector<std::chrono::steady_clock::time_point> inspected;  // when each InspectPod came
};

class FakeSystemd final : public Systemd {
 public:
  explicit FakeSystemd(std::string unit_dir) : unit_dir_(std::move(unit_dir)) {}
  base::Status ResetFailedUnit(const std::string& name) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("ResetFailedUnit " + name);
    return reset_error;
  }
  base::Result<std::string> RestartUnit(const std::string& name, const std::string& mode, Deadline,
                                        std::stop_token) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("RestartUnit " + name + " " + mode);
    // The unit file is read during the call, so the test sees the text as it was at the restart
    // even if the file is rewritten or removed later. This happens whatever restart_result says.
    started_units.push_back(base::testing::TempDir::Read(unit_dir_ + "/" + name));
    return restart_result;
  }
  base::Result<std::string> StopUnit(const std::string& name, const std::string& mode, Deadline,
                                     std::stop_token) override {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back("StopUnit " + name + " " + mode);
    return stop_result;
  }
  base::Result<int64_t> Version() override {
    std::lock_guard<std::mutex> l(mu);
    return version;
  }

  std::mutex mu;
  std::vector<std::string> calls, started_units;
  base::Status reset_error;
  // "done" is the result systemd reports for a job that succeeded, so restarts and stops succeed
  // unless a test puts another string or an error here.
  base::Result<std::string> restart_result = std::string("done");
  base::Result<std::string> stop_result = std::string("done");
  base::Result<int64_t> version = int64_t{219};

 private:
  std::string unit_dir_;
};

class FakeNetwork final : public NetworkPlugins {
 public:
  std::string PluginName() override { return name; }
  base::Status SetUpPod(const std::string& ns, const std::string& n, const container::ContainerID& id,
                        const std::map<std::string, std::string>&) override {
    calls.push_back("SetUpPod " + ns + " " + n + " " + id.ID);
    return setup_error;
  }
  base::Status TearDownPod(const std::string& ns, const std::string& n, const container::ContainerID& id) override {
    calls.push_back("TearDownPod " + ns + " " + n + " " + id.ID);
    return teardown_error;
  }
  base::Result<std::optional<std::string>> GetPodNetworkStatus(const std::string& ns, const std::string& n,
                                                               const container::ContainerID& id) override {
    calls.push_back("GetPodNetworkStatus " + ns + " " + n + " " + id.ID);
    return ip;
  }
  base::Status SetUpContainerPath(const std::string& netns, const std::string& ifname) override {
    // Logged under its own word, "Hairpin", in the same list as the other calls, so a test can
    // check the order between them.
    calls.push_back("Hairpin " + netns + " " + ifname);
    return base::OkStatus();
  }
  std::string name = kNoopPluginName;
  std::vector<std::string> calls;
  base::Status setup_error, teardown_error;
  // Clearing this gives a successful status answer without an address, which differs from an
  // error.
  std::optional<std::string> ip = std::string("10.1.2.3");
};

class FakeHelper final : public container::RuntimeHelper {
 public:
  explicit FakeHelper(std::string root) : root_(std::move(root)) {}
  base::Result<RunOptions> GenerateRunContainerOptions(const v1::Pod& pod, const v1::Container& c,
                                                       const std::string&) override {
    // Each call copies the template, so the directory set for one container does not leak into
    // run_options or the next container's options.
    auto o = std::make_shared<container::RunContainerOptions>(run_options);
    o->PodContainerDir = GetPodDir(pod.ObjectMeta.UID) + "/containers/" + c.Name;
    // The directory is really made: pod UID "u1" with container "app" gives root_ +
    // "/pods/u1/containers/app". Repeated calls are harmless, as an existing directory is no
    // error.
    std::filesystem::create_directories(o->PodContainerDir);
    return RunOptions{o, false};
  }
  base::Result<ClusterDNS> GetClusterDNS(const v1::Pod&) override { return dns; }
  base::Result<HostNameAndDomain> GeneratePodHostNameAndDomain(const v1::Pod& pod) override {
    return HostNameAndDomain{pod.ObjectMeta.Name, ""};
  }
  std::string GetPodCgroupParent(const v1::Pod&) override { return ""; }
  std::string GetPodDir(const std::string& uid) override { return root_ + "/pods/" + uid; }
  std::vector<int64_t> GetExtraSupplementalGroupsForPod(const v1::Pod&) override { return extra_groups; }

  container::RunContainerOptions run_options;
  ClusterDNS dns;
  std::vector<int64_t> extra_groups;

 private:
  std::string root_;
};

// A closable writer that keeps what it is given.
struct BufferWriter final : container::WriteCloser {
  machinery::util::framer::IoResult Write(std::string_view d) override {
    s.append(d);
    // Reports the full length and an empty error, so a caller sees neither a short write nor a
    // failure.
    return {d.size(), {}};
  }
  base::Status Close() override {
    closed = true;
    return base::OkStatus();
  }
  std::string s;
  bool closed = false;
};

// One back end over the fakes, under a temporary root.
class Bed {
 public:
  Bed() {
    pkg::api::install::InstallDefault();
    // Both scripts carry this path in their text, so it has to be set before they are generated
    // below.
    state = tmp.File("state");
    bin = tmp.File("bin");
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(tmp.File("units"));
    tmp.Write("bin/rkt", FakeRktScript(state));
    tmp.Write("bin/ip", FakeIPScript(state));
    ::chmod(tmp.File("bin/rkt").c_str(), 0755);
    ::chmod(tmp.File("bin/ip").c_str(), 0755);
    // What "prepare" prints; a test overwrites this file to make the program answer something
    // else.
    tmp.Write("state/prepare.out", std::string(kUUID) + "\n");
    tmp.Write("os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    tmp.Write("hosts", "127.0.0.1 localhost\n");
    tmp.Write("resolv.conf", "nameserver 10.0.0.10\n");
    api->info.mutable_info()->set_rkt_version("1.30.0");
    api->info.mutable_info()->set_api_version("1.0.0-alpha");
    v1alpha::Image img;
    img.set_id(kImageID);
    img.set_name("busybox");
    img.set_version("latest");
    img.set_import_timestamp(10);
    img.set_size(100);
    img.set_manifest(R"({"acKind":"ImageManifest","name":"busybox","app":{"exec":["/bin/sh"],"user":"0","group":"0"}})");
    api->images.push_back(img);
  }

  // The options point at members of this Bed and the two callbacks capture it, so the Bed must
  // outlive any Runtime made from them. A test may change the returned copy before it hands it to
  // Make.
  Options MakeOptions() {
    Options o;
    o.config.Path = tmp.File("bin/rkt");
    o.helper = &helper;
    o.recorder = &recorder;
    o.refs = &refs;
    o.pod_by_uid = [this](const std::string& uid) -> std::optional<v1::Pod> {
      // A known UID yields a blank pod with none of its fields filled in, so the answer tells
      // presence and nothing more.
      if (known_uids.count(uid)) return v1::Pod{};
      return std::nullopt;
    };
    o.network = &network;
    o.execer = &exec;
    o.request_timeout = std::chrono::seconds(5);
    o.unit_dir = tmp.File("units");
    o.netns_dir = tmp.File("netns");
    o.os_release = tmp.File("os-release");
    o.hosts_file = tmp.File("hosts");
    o.resolv_file = tmp.File("resolv.conf");
    o.selinux_label = [this](const std::string& path) -> base::Result<std::string> {
      labelled.push_back(path);
      return selinux_label;
    };
    return o;
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A failed
  // construction is thus reported and gives null, which the caller has to expect.
  std::unique_ptr<Runtime> Make(Options o) {
    auto r = Runtime::New(std::move(o), systemd, api);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(r).value() : nullptr;
  }
  std::unique_ptr<Runtime> Make() { return Make(MakeOptions()); }

  // The recorded arguments of the program (without its path), one list
  // per call.
  std::vector<std::vector<std::string>> Calls() const {
    // The last list is the one still being filled, and "--" closes it by opening another. The
    // lines "fetch", "x", "--" give {fetch, x} and an empty list, which the final pop_back drops.
    // If the program was never called there is no log, and dropping the initial list leaves an
    // empty result.
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(state + "/argv.log");
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

  // Has to stay ahead of exec, systemd and helper: members are initialised in the order of
  // declaration, and the initialisers of those three read it.
  base::testing::TempDir tmp{"unicorv-rkt"};
  std::string state, bin;
  DirExec exec{tmp.File("bin")};
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeSystemd> systemd = std::make_shared<FakeSystemd>(tmp.File("units"));
  FakeNetwork network;
  FakeHelper helper{tmp.path()};
  pkg::corvlet::testing::FakeRecorder recorder;
  container::RefManager refs;
  std::set<std::string> known_uids;
  // The SELinux label that the reader answers ("" as on a host without
  // SELinux), and the paths it was asked about.
  std::string selinux_label;
  std::vector<std::string> labelled;
};

// A listed pod of the back end's own with one app per (name, state, exit).
struct AppSpec {
  std::string name;
  v1alpha::AppState state = v1alpha::APP_STATE_RUNNING;
  int exit = 0;
  // An empty optional leaves the hash annotation out of the manifest, as for an app that carries
  // none.
  std::optional<std::string> hash = std::string("42");
  std::string termination;
};
// The same pod is described twice, in the listed message and in the JSON manifest inside it, with
// the apps in the same order. An empty uid is left out of both. The managed-by mark appears just
// in the listing; the name, the namespace and the restart count just in the manifest. The restart
// count is text, so a test can also pass one that is not a number.
inline v1alpha::Pod ListedPod(const std::string& id, const std::string& uid, v1alpha::PodState state,
                              const std::vector<AppSpec>& apps, std::optional<std::string> restart = std::nullopt,
                              int64_t created = 0) {
  v1alpha::Pod p;
  p.set_id(id);
  p.set_state(state);
  p.set_created_at(created);
  // Start is one past creation, so the two times can be told apart: created 10 gives started 11.
  p.set_started_at(created + 1);
  auto anno = [&](const std::string& k, const std::string& v) {
    auto* kv = p.add_annotations();
    kv->set_key(k);
    kv->set_value(v);
  };
  anno(kManagedByAnno, "true");
  if (!uid.empty()) anno(kPodUIDAnno, uid);
  rapidjson::Document m(rapidjson::kObjectType);
  // Every value put into the manifest is made with the document's own allocator, since the values
  // are moved in and their memory must last as long as the document.
  auto& a = m.GetAllocator();
  rapidjson::Value annos(rapidjson::kArrayType), mapps(rapidjson::kArrayType);
  if (!uid.empty()) SetAnnotation(annos, kPodUIDAnno, uid, a);
  SetAnnotation(annos, kPodNameAnno, "web", a);
  SetAnnotation(annos, kPodNamespaceAnno, "default", a);
  if (restart) SetAnnotation(annos, kRestartCountAnno, *restart, a);
  for (const auto& s : apps) {
    auto* app = p.add_apps();
    app->set_name(s.name);
    app->set_state(s.state);
    app->set_exit_code(s.exit);
    app->mutable_image()->set_id(kImageID);
    app->mutable_image()->set_name("busybox");
    app->mutable_image()->set_version("latest");
    rapidjson::Value ma(rapidjson::kObjectType), aa(rapidjson::kArrayType);
    if (s.hash) SetAnnotation(aa, kContainerHashAnno, *s.hash, a);
    // The termination path goes to both the manifest's app and the listed app, and an empty one to
    // neither.
    if (!s.termination.empty()) {
      SetAnnotation(aa, kTerminationPathAnno, s.termination, a);
      auto* kv = app->add_annotations();
      kv->set_key(kTerminationPathAnno);
      kv->set_value(s.termination);
    }
    Set(ma, "annotations", std::move(aa), a);
    // PushBack moves the value and leaves it null, so ma is made anew for each app and filled
    // completely before this point.
    mapps.PushBack(ma, a);
  }
  Set(m, "annotations", std::move(annos), a);
  Set(m, "apps", std::move(mapps), a);
  // Rendered last, because the text is a snapshot and would miss whatever was added to the
  // document afterwards.
  p.set_manifest(ToJSON(m));
  return p;
}

}  // namespace unicorv::pkg::corvlet::rkt::testing
