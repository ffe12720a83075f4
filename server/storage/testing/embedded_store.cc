/*
 * Runs a one-member store inside the test process and sees to it that its directory goes away: by
 * the destructor, by an exit handler for stores never destroyed, or by the next store's sweep when
 * the process was killed. Both constructors go through Start, which records a failure in started_
 * and sets url_ as its last step; NewClient and ServeLocally then work from that URL. The set of
 * live directories is shared by the whole process and guarded by its own mutex. The codec
 * functions at the end do not touch the store.
 */
#include "server/storage/testing/embedded_store.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "base/mutex.h"

#include "hoard/embed/local_kv.h"
#include "hoard/embed/single_member.h"
#include "hoard/embed/v3server_adapter.h"
#include "hoard/hoardserver/api/v3rpc/server.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"

namespace unicorv::server::storage::testing {

namespace embed = ::unicorv::hoard::embed;
namespace v3rpc = ::unicorv::hoard::hoardserver::api::v3rpc;
namespace runtime = ::unicorv::machinery::runtime;

namespace {

// Benchmarks keep their store for the life of the process and never destroy
// it; the directories of stores still alive at exit are removed then, so
// repeated runs do not fill the temporary directory.
struct LiveDirs {
  base::Mutex mu;
  std::set<std::string> dirs GUARDED_BY(mu);
};

// Allocated once and never freed, so the set is still valid while exit handlers run. The handler
// is registered by the same one-time initializer, so it exists as soon as a directory can be
// tracked; it captures nothing because atexit takes a plain function pointer.
LiveDirs& Live() {
  static LiveDirs* live = [] {
    auto* l = new LiveDirs;
    std::atexit([] {
      auto& l = Live();
      base::MutexLock lock(l.mu);
      for (const auto& d : l.dirs) {
        std::error_code ec;
        // The error_code form keeps one directory that cannot be removed from ending the loop, or
        // from throwing out of an exit handler, which would terminate the process.
        std::filesystem::remove_all(d, ec);
      }
    });
    return l;
  }();
  return *live;
}

void Track(const std::string& dir) {
  auto& l = Live();
  base::MutexLock lock(l.mu);
  l.dirs.insert(dir);
}

// Erasing a name that was not tracked does nothing, so the destructor may call this even when
// Start failed before Track.
void Untrack(const std::string& dir) {
  auto& l = Live();
  base::MutexLock lock(l.mu);
  l.dirs.erase(dir);
}

// A test process killed before its exit handlers (a time-out's SIGKILL)
// leaves its stores behind. Each directory is named for the process that
// made it, so the next store removes those of processes that are gone.
void RemoveOrphans(const std::filesystem::path& tmp) {
  std::error_code ec;
  // Stepped with the error kept: a failing step would throw out of a range
  // loop. The sweep is best effort; what a later store lists it removes.
  for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("storage-")) continue;
    // The search starts at 8, the length of "storage-". For "storage-123-abc" the dash is at 11
    // and the number is the three characters from 8, "123"; a dash at 8 itself means there is no
    // number.
    size_t dash = name.find('-', 8);
    if (dash == std::string::npos || dash == 8) continue;
    const std::string pid_text = name.substr(8, dash - 8);
    // Nine digits are at most 999999999, which fits a 32-bit pid_t, and allowing digits only keeps
    // std::stol from throwing.
    if (pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone proves it is
    // gone; a process of another user fails with EPERM and its directory is kept. Zero is ruled
    // out first because kill would take it as the caller's process group.
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
  }
}

}  // namespace

EmbeddedStore::EmbeddedStore() { Start("", ""); }
EmbeddedStore::EmbeddedStore(const std::string& cert_file, const std::string& key_file) {
  Start(cert_file, key_file);
}

// An empty cert_file selects plain HTTP. On each early return the members made so far stay in
// place for the destructor to stop and remove, and url_ stays empty.
void EmbeddedStore::Start(const std::string& cert_file, const std::string& key_file) {
  bool tls = !cert_file.empty();
  const auto tmp = std::filesystem::temp_directory_path();
  RemoveOrphans(tmp);
  // The process number goes between the two dashes, where RemoveOrphans reads it. mkdtemp replaces
  // the six X characters in place, so dir_ holds the real name afterwards.
  dir_ = (tmp / ("storage-" + std::to_string(getpid()) + "-XXXXXX")).string();
  if (mkdtemp(dir_.data()) == nullptr) {
    started_ = base::ErrnoStatus(errno, "mkdtemp");
    return;
  }
  // Tracked before the member starts, so that a store whose start fails is also covered at exit.
  Track(dir_);
  embed::Config c = embed::SingleMemberConfig(dir_ + "/data", tls);
  c.ClientTLSInfo.CertFile = cert_file;
  c.ClientTLSInfo.KeyFile = key_file;
  embed::Services services;
  services.RegisterServices = [this](grpc::ServerBuilder& b, ::unicorv::hoard::hoardserver::HoardServer& s) {
    // The adapter comes first because the RPC server is built on a raw pointer to it. Both live in
    // members, since they must outlast this callback.
    adapter_ = std::make_unique<embed::V3ServerAdapter>(&s);
    rpc_ = std::make_unique<v3rpc::Server>(adapter_.get());
    rpc_->RegisterOn(b);
    (void)rpc_->Start();
  };
  auto h = embed::StartHoard(c, std::move(services));
  if (!h.ok()) {
    started_ = h.status();
    return;
  }
  // Stored before the wait, so that after a time-out the destructor still finds a member to stop.
  hoard_ = std::move(*h);
  if (!hoard_->Server().ReadyNotify().WaitFor(std::chrono::seconds(60))) {
    started_ = base::DeadlineExceeded("store not ready");
    return;
  }
  url_ = (tls ? "https://" : "http://") + hoard_->ClientAddrs().at(0);
}

void EmbeddedStore::ServeLocally() {
  // A second call changes nothing, and neither does a call on a store that failed before its
  // adapter was made. The registration is keyed by url_, the same endpoint NewClient uses, which
  // is how new clients are matched to it.
  if (local_ || !adapter_) return;
  local_ = std::make_shared<embed::LocalKV>(adapter_.get());
  ::unicorv::hoard::clientv3::RegisterLocalKV({url_}, local_);
}

// The order matters. The registration goes first so that new clients no longer find the local
// path, and then local_ is detached, because it is shared and works on the adapter that dies with
// this object. The RPC server and the member stop next, and the member is destroyed before its
// directory is deleted under it.
EmbeddedStore::~EmbeddedStore() {
  if (local_) {
    ::unicorv::hoard::clientv3::RegisterLocalKV({url_}, nullptr);
    local_->Detach();
  }
  if (rpc_) (void)rpc_->Stop();
  if (hoard_) (void)hoard_->Stop();
  hoard_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  Untrack(dir_);
}

// Returns null when the client cannot be made; the status itself is dropped, so callers have to
// test the pointer.
std::shared_ptr<::unicorv::hoard::clientv3::Client> EmbeddedStore::NewClient() const {
  ::unicorv::hoard::clientv3::Config cfg;
  cfg.Endpoints = {url_};
  auto c = ::unicorv::hoard::clientv3::Client::New(cfg);
  if (!c.ok()) return nullptr;
  return std::shared_ptr<::unicorv::hoard::clientv3::Client>(std::move(*c));
}

namespace {
// The install call comes before the codec factory is used, so that the core kinds are known to it.
// Encoding targets v1 of the core group, whose group name is empty; no version is given for
// decoding, which leaves objects in the internal form.
std::shared_ptr<const runtime::Codec> CoreCodec(const char* media_type) {
  pkg::api::install::InstallDefault();
  const auto& f = pkg::api::Codecs();
  auto [info, found] = runtime::SerializerInfoForMediaType(f.SupportedMediaTypes(), media_type);
  return f.CodecForVersions(info.Serializer, f.UniversalDeserializer(),
                            std::make_shared<runtime::GroupVersion>("", "v1"), nullptr);
}
}  // namespace

std::shared_ptr<const runtime::Codec> CoreProtobufCodec() {
  // Built on the first call, under the language's thread-safe static initialization, and shared by
  // later ones.
  static const auto c = CoreCodec(runtime::serializer::kContentTypeProtobuf);
  return c;
}
std::shared_ptr<const runtime::Codec> CoreJSONCodec() {
  static const auto c = CoreCodec(runtime::serializer::kContentTypeJSON);
  return c;
}

}  // namespace unicorv::server::storage::testing
