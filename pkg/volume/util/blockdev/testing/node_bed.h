// A node for block-device plug-in tests, header-only for gtest fixtures: a
// temporary root holding the agent's directories, the fake /dev and /sys
// trees and the tool stand-ins, the real mounter (the test binary runs in a
// private mount namespace), and a host for the plug-in under test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "pkg/util/mount/mount.h"
#include "pkg/util/mount/testing/private_namespace.h"
#include "pkg/volume/testing/fake_host.h"
#include "pkg/volume/util/blockdev/testing/node_fixture.h"

namespace unicorv::pkg::volume::util::blockdev::testing {

class NodeBed : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/blockdev_bed.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    tools_ = std::make_unique<FakeTools>(root_ + "/bin");
    host_ = std::make_unique<volume::testing::FakeVolumeHost>(root_ + "/corvlet", &mounter_);
  }
  void TearDown() override {
    pkg::util::mount::testing::DetachAllUnder(root_);
    EXPECT_TRUE(pkg::util::mount::testing::NoMountInOriginalNamespace(root_).ok());
    loops_.clear();
    std::filesystem::remove_all(root_);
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
    auto pod = std::make_shared<v1::Pod>();
    pod->ObjectMeta.UID = uid;
    pod->ObjectMeta.Namespace = "ns";
    return pod;
  }
  bool IsMountPoint(const std::string& dir) {
    auto not_mnt = mounter_.IsNotMountPoint(dir);
    return not_mnt.ok() && !*not_mnt;
  }
  static std::string Read(const std::string& file) {
    std::ifstream in(file);
    std::string got;
    std::getline(in, got);
    return got;
  }
  static bool Write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return out.good();
  }

  std::string root_;
  pkg::util::mount::Mounter mounter_;
  std::unique_ptr<FakeTools> tools_;
  std::unique_ptr<volume::testing::FakeVolumeHost> host_;
  std::vector<std::unique_ptr<LoopDevice>> loops_;
};

}  // namespace unicorv::pkg::volume::util::blockdev::testing
