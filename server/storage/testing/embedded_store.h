// A real one-member store for storage tests: started in the test's process
// on a temporary directory, serving the version-3 API and the version-2 keys
// API on one loopback client port chosen by the system. Also the codecs the
// storage tests use: the core kinds stored in v1 and read into the internal
// form, the way the API server stores them.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "hoard/clientv3/client.h"
#include "hoard/embed/hoard.h"
#include "machinery/runtime/interfaces.h"

namespace unicorv::hoard::embed {
class LocalKV;
class V3ServerAdapter;
}
namespace unicorv::hoard::hoardserver::api::v3rpc {
class Server;
}

namespace unicorv::server::storage::testing {

class EmbeddedStore {
 public:
  // Starts the store; check Started() before use.
  EmbeddedStore();
  // The same serving TLS with these PEM files on its client port.
  EmbeddedStore(const std::string& cert_file, const std::string& key_file);
  ~EmbeddedStore();
  EmbeddedStore(const EmbeddedStore&) = delete;
  EmbeddedStore& operator=(const EmbeddedStore&) = delete;

  const base::Status& Started() const { return started_; }
  // "http://127.0.0.1:<port>" ("https://..." with TLS).
  const std::string& ClientURL() const { return url_; }
  // A new version-3 client of the store.
  std::shared_ptr<::unicorv::hoard::clientv3::Client> NewClient() const;
  // From now on a new client's calls reach the member in this process, as
  // the API server's do (without the connection); until the store stops.
  void ServeLocally();

 private:
  void Start(const std::string& cert_file, const std::string& key_file);

  std::string dir_;
  std::string url_;
  base::Status started_;
  std::unique_ptr<::unicorv::hoard::embed::V3ServerAdapter> adapter_;
  std::shared_ptr<::unicorv::hoard::embed::LocalKV> local_;
  std::unique_ptr<::unicorv::hoard::hoardserver::api::v3rpc::Server> rpc_;
  std::unique_ptr<::unicorv::hoard::embed::Hoard> hoard_;
};

// The core kinds as protobuf envelopes in v1, decoded into the internal form
// (installs the core group on first use).
std::shared_ptr<const machinery::runtime::Codec> CoreProtobufCodec();
// The same as JSON.
std::shared_ptr<const machinery::runtime::Codec> CoreJSONCodec();

}  // namespace unicorv::server::storage::testing
