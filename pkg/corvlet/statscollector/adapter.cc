/*
 * Answers the agent's statistics queries by forwarding them to a Collector and an EventStream, and
 * resolves file systems through two callbacks in ClientOptions. The image file system is found by
 * a label chosen from the runtime's name, the root one by path, and comparing their devices tells
 * whether images have their own disk.
 */
#include "pkg/corvlet/statscollector/adapter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::statscollector {
namespace {

// A record in its full literal form: texts with escapes, so a device or
// mount point holding a quote or a line break reads back as it is.
std::string Text(const FsInfo& f) {
  using base::strings::Quote;
  // An unset count prints as nil, which keeps it apart from a real count of 0.
  std::string inodes = f.Inodes ? std::to_string(*f.Inodes) : "nil";
  std::string free = f.InodesFree ? std::to_string(*f.InodesFree) : "nil";
  std::string labels = "[]string(nil)";
  if (!f.Labels.empty()) {
    std::vector<std::string> quoted;
    for (const auto& l : f.Labels) quoted.push_back(Quote(l));
    // Doubled braces are literal and the inner pair takes the list, so two labels come out as
    // []string{first, second}, each quoted.
    labels = fmt::format("[]string{{{}}}", fmt::join(quoted, ", "));
  }
  // Sizes print in hexadecimal: a Capacity of 4096 reads 0x1000.
  return fmt::format(
      "statscollector.FsInfo{{Device:{}, Mountpoint:{}, Capacity:0x{:x}, Available:0x{:x}, Usage:0x{:x}, "
      "Labels:{}, Inodes:{}, InodesFree:{}}}",
      Quote(f.Device), Quote(f.Mountpoint), f.Capacity, f.Available, f.Usage, labels, inodes, free);
}

class Client final : public Interface {
 public:
  Client(ClientOptions o, Collector* c, EventStream* e) : o_(std::move(o)), c_(c), e_(e) {
    // Filled in once here so that RootFsInfo can call it unchecked. FsByLabel gets no such default
    // and is tested at its use.
    if (!o_.FsOfPath) o_.FsOfPath = [](const std::string& path) { return FsInfoOf(path); };
  }

  // The type is written with its namespace because the method of the same name hides it inside
  // this class.
  base::Result<statscollector::ContainerInfo> ContainerInfo(const std::string& name,
                                                            const ContainerInfoRequest& req) override {
    return c_->ContainerInfoOf(name, req);
  }
  base::Result<std::map<std::string, statscollector::ContainerInfoV2>> ContainerInfoV2(
      const std::string& name, const RequestOptions& opts) override {
    return c_->ContainerInfoV2Of(name, opts);
  }
  base::Result<statscollector::ContainerInfo> DockerContainer(const std::string& id,
                                                              const ContainerInfoRequest& req) override {
    return c_->ContainerInfoByID(id, req);
  }

  base::Result<bool> HasDedicatedImageFs() override {
    // A failure of either lookup is returned as the error, never as false; a runtime other than
    // docker or rkt therefore fails here. With images on /dev/sdb1 and root on /dev/sda1 the
    // answer is true.
    UNICORV_ASSIGN_OR_RETURN(FsInfo images, ImagesFsInfo());
    UNICORV_ASSIGN_OR_RETURN(FsInfo root, RootFsInfo());
    return images.Device != root.Device;
  }

  base::Result<FsInfo> ImagesFsInfo() override {
    std::string label;
    if (o_.Runtime == "docker") {
      label = "docker-images";
    } else if (o_.Runtime == "rkt") {
      label = "rkt-images";
    } else {
      return base::InvalidArgument(fmt::format("ImagesFsInfo: unknown runtime: {}", o_.Runtime));
    }
    return FsByLabel(label);
  }

  base::Result<statscollector::MachineInfo> MachineInfo() override { return c_->Machine(); }
  base::Result<FsInfo> RootFsInfo() override { return o_.FsOfPath(o_.RootPath); }

  base::Status Start(std::stop_token stop) override {
    c_->Start(stop);
    return base::OkStatus();
  }

  std::pair<std::map<std::string, statscollector::ContainerInfo>, base::Status> SubcontainerInfo(
      const std::string& name, const ContainerInfoRequest& req) override {
    std::map<std::string, statscollector::ContainerInfo> out;
    auto all = c_->SubcontainersInfo(name, req);
    if (!all.ok()) return {out, all.status()};
    // Keyed by the container's own name; if two entries share one, the later replaces the earlier.
    // When the query fails, the map returned above is empty.
    for (auto& i : *all) out[i.Ref.Name] = std::move(i);
    return {out, base::OkStatus()};
  }

  base::Result<statscollector::VersionInfo> VersionInfo() override { return c_->Version(); }

  base::Result<std::shared_ptr<EventChannel>> WatchEvents(const EventRequest& req) override {
    // The event stream may be null; only this call then fails, and the other queries work on.
    if (!e_) return base::Unavailable("the statistics collector has no event stream");
    return e_->Watch(req);
  }

 private:
  base::Result<FsInfo> FsByLabel(const std::string& label) {
    // An unset callback and an empty result give the same NotFound, while an error from the
    // callback itself passes through unchanged.
    if (!o_.FsByLabel) return NoneLabelled(label);
    UNICORV_ASSIGN_OR_RETURN(std::vector<FsInfo> found, o_.FsByLabel(label));
    if (found.empty()) return NoneLabelled(label);
    if (found.size() > 1) {
      std::vector<std::string> all;
      for (const auto& f : found) all.push_back(Text(f));
      base::LogWarning("More than one filesystem labeled {}: []statscollector.FsInfo{{{}}}. Only using the first one",
                       base::strings::Quote(label), fmt::join(all, ", "));
    }
    // The empty case has returned above, so front() is valid; with several matches the callback's
    // order decides.
    return found.front();
  }

  static base::Status NoneLabelled(const std::string& label) {
    return base::NotFound(
        fmt::format("failed to find information for the filesystem labeled {}", base::strings::Quote(label)));
  }

  ClientOptions o_;
  // Both pointers are borrowed and never deleted here. This one is used without a null check, so a
  // collector is required.
  Collector* c_;
  EventStream* e_;
};

}  // namespace

std::unique_ptr<Interface> NewClient(ClientOptions opts, Collector* collector, EventStream* events) {
  return std::make_unique<Client>(std::move(opts), collector, events);
}

}  // namespace unicorv::pkg::corvlet::statscollector
