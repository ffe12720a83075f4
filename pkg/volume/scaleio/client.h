// The node's view of one ScaleIO system: the gateway's REST API over HTTPS
// (certificates always verified, so the password only travels encrypted)
// and the node's SDC through its drv_cfg tool and the by-id device links.
// Connects on the first operation and keeps what it looked up.
//
// Thread safety: init is locked; otherwise one manager uses a client.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "base/status.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::volume::scaleio {

struct SioVolume {
  std::string id, name;
  std::vector<std::string> mapped_sdcs;
};

// What the client needs of the node and the plug-in.
struct SioNode {
  std::shared_ptr<pkg::util::exec::Interface> exe;
  std::string root;     // of /dev and /opt ("" on a node)
  std::string ca_file;  // trusted roots of the gateway; empty: the system's
  std::chrono::milliseconds device_poll{1000};
  std::chrono::milliseconds attach_timeout{30000};  // also the wait for a device to go
  // A gateway call as a whole, its answer included: the gateway is the
  // volume's, which a pod's author may name.
  std::chrono::milliseconds call_timeout{30000};
};

class SioInterface {
 public:
  virtual ~SioInterface() = default;
  virtual base::Status AttachVolume(const std::string& id, bool multiple_mappings) = 0;
  virtual base::Result<SioVolume> CreateVolume(const std::string& name, int64_t size_gb) = 0;
  virtual base::Status DeleteVolume(const std::string& id) = 0;
  virtual base::Status DetachVolume(const std::string& id) = 0;
  // Volume ID to device path.
  virtual base::Result<std::map<std::string, std::string>> Devs() = 0;
  virtual base::Result<SioVolume> FindVolume(const std::string& name) = 0;
  // How many of this node's ScaleIO device links name the volume.
  virtual base::Result<int> GetVolumeRefs(const std::string& id) = 0;
  virtual base::Result<std::string> IID() = 0;
  virtual base::Result<SioVolume> Volume(const std::string& id) = 0;
  // Looks at Devs each poll (the first look one poll after the call) until
  // the volume (the token) has a device, or has none, or the time is up.
  virtual base::Result<std::string> WaitForAttachedDevice(const std::string& token) = 0;
  virtual base::Status WaitForDetachedDevice(const std::string& token) = 0;
};

class SioClient final : public SioInterface {
 public:
  SioClient(SioNode node, std::string gateway, std::string username, std::string password);
  std::string sys_name, pd_name, sp_name, sdc_path, provision_mode;

  base::Status AttachVolume(const std::string& id, bool multiple_mappings) override;
  base::Result<SioVolume> CreateVolume(const std::string& name, int64_t size_gb) override;
  base::Status DeleteVolume(const std::string& id) override;
  base::Status DetachVolume(const std::string& id) override;
  base::Result<std::map<std::string, std::string>> Devs() override;
  base::Result<SioVolume> FindVolume(const std::string& name) override;
  base::Result<int> GetVolumeRefs(const std::string& id) override;
  base::Result<std::string> IID() override;
  base::Result<SioVolume> Volume(const std::string& id) override;
  base::Result<std::string> WaitForAttachedDevice(const std::string& token) override;
  base::Status WaitForDetachedDevice(const std::string& token) override;
  // Every volume of the gateway, snapshots included.
  base::Result<std::vector<SioVolume>> Volumes();

 private:
  base::Status Init();
  // The configured system's ID.
  base::Result<std::string> FindSystem();
  // The ID of the `kind` named `name` under `parent` ("System::<id>").
  struct Wording {
    const char* listed;     // in "failed to retrieve <listed>: ..."
    const char* not_found;  // the error when no entry has the name
  };
  base::Result<std::string> FindChild(const std::string& parent, const std::string& kind, const std::string& name,
                                      const Wording& words);
  // One call of the gateway's API: its JSON answer.
  base::Result<std::string> Call(const std::string& method, const std::string& path, const std::string& body);
  // The SDC tool's path; always the SDC's standard directory, whatever
  // "sdcRootPath" says.
  std::string SdcCmd() const;
  // Runs the SDC tool with `arg`: its standard output.
  base::Result<std::string> Tool(const std::string& arg);
  // The names of this node's ScaleIO device links ("emc-vol-<id>-<id>").
  base::Result<std::vector<std::string>> DiskPaths();
  // Polls Devs until the volume `token` has a device (`attached`) or has
  // none: the device's path ("" once gone), a Devs failure, or the timeout.
  base::Result<std::string> WaitForDevice(const std::string& token, bool attached);

  SioNode node_;
  std::string gateway_, username_, password_;
  std::unique_ptr<base::http::Client> http_;
  std::string token_;
  std::string system_id_, pd_id_, sp_id_, sp_name_found_;
  std::string instance_id_;
  base::Mutex mu_;
  bool inited_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::pkg::volume::scaleio
