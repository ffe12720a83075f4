// A gtest fixture for block-device plug-in tests, on a DiskNodeBed whose root
// the plug-in takes as the node's root (/dev, /sys under it): host-tool
// stand-ins in root/bin and loop devices made on demand.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/testing/dir_modes.h"
#include "pkg/volume/util/testing/disk_node_bed.h"
#include "pkg/volume/util/testing/fake_tools.h"

namespace unicorv::pkg::volume::util::testing {

class NodeBed : public ::testing::Test {
 protected:
  void SetUp() override { tools_ = std::make_unique<FakeTools>(root_ + "/bin"); }
  void TearDown() override {
    pkg::util::mount::testing::DetachAllUnder(root_);
    EXPECT_TRUE(bed_.LeftHostUntouched().ok());
    loops_.clear();
  }
  // A new loop device of 16 MiB; the test fails with the machine's reason
  // when none can be made (the exception ends the test body, TearDown runs).
  LoopDevice& NewLoop() {
    auto loop = LoopDevice::Create(root_, 16);
    if (!loop.ok()) throw std::runtime_error(std::string(loop.status().message()));
    loops_.push_back(std::move(*loop));
    return *loops_.back();
  }
  std::shared_ptr<v1::Pod> Pod(const std::string& uid) {
    auto pod = DiskNodeBed::Pod(uid);
    pod->ObjectMeta.Namespace = "ns";
    return pod;
  }
  bool IsMountPoint(const std::string& dir) {
    auto not_mnt = mounter_.IsNotMountPoint(dir);
    return not_mnt.ok() && !*not_mnt;
  }
  // The directories below the bed's root down to `dir` open to other users.
  std::vector<std::string> OpenToOthers(const std::string& dir) const {
    return volume::testing::OpenToOthers(root_, dir);
  }
  static std::string Read(const std::string& file) { return DiskNodeBed::ReadLine(file); }
  static bool Write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return out.good();
  }

  DiskNodeBed bed_{"blockdev_bed"};
  const std::string root_ = bed_.root();
  pkg::util::mount::Mounter& mounter_ = bed_.mounter();
  volume::testing::FakeVolumeHost* const host_ = &bed_.host();
  std::unique_ptr<FakeTools> tools_;
  std::vector<std::unique_ptr<LoopDevice>> loops_;
};

}  // namespace unicorv::pkg::volume::util::testing
