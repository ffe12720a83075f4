// The back end's service manager: the D-Bus client of the utilities.
#include "pkg/corvlet/rkt/connections.h"
#include "pkg/util/systemd/manager.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

// Adapts a shared systemd manager to the back end's Systemd interface: unit names, modes,
// deadlines and stop tokens go through unchanged, and the manager's status or result comes back as
// it is. ConnectSystemd is the one way to get such an adapter, since the class is local to this
// file.
class DBusSystemd final : public Systemd {
 public:
  explicit DBusSystemd(std::shared_ptr<pkg::util::systemd::Manager> m) : m_(std::move(m)) {}
  base::Status ResetFailedUnit(const std::string& name) override { return m_->ResetFailedUnit(name); }
  base::Result<std::string> RestartUnit(const std::string& name, const std::string& mode, Deadline d,
                                        std::stop_token stop) override {
    return m_->RestartUnit(name, mode, d, stop);
  }
  base::Result<std::string> StopUnit(const std::string& name, const std::string& mode, Deadline d,
                                     std::stop_token stop) override {
    return m_->StopUnit(name, mode, d, stop);
  }
  base::Result<int64_t> Version() override { return m_->Version(); }

 private:
  std::shared_ptr<pkg::util::systemd::Manager> m_;
};

}  // namespace

base::Result<std::shared_ptr<Systemd>> ConnectSystemd(const std::string& bus) {
  // A failed connection returns its own error from here, so an adapter is built only around a
  // manager that Connect delivered.
  UNICORV_ASSIGN_OR_RETURN(auto m, pkg::util::systemd::Connect(bus));
  return std::shared_ptr<Systemd>(std::make_shared<DBusSystemd>(std::move(m)));
}

}  // namespace unicorv::pkg::corvlet::rkt
