// The fixture the OpenStack tests share: a fake OpenStack with the test's
// CA, a host directory of the test's own, and a configuration and settings
// that point the provider at them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "pkg/cloudprovider/providers/openstack/fake/fake.h"
#include "pkg/cloudprovider/providers/openstack/openstack.h"
#include "pkg/util/exec/fake_exec.h"

namespace unicorv::pkg::cloudprovider::openstack::fake {

class OpenStackBed : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = *fakecloud::Pki::New();
    fake_ = *FakeOpenStack::Start(*pki_);
    dir_ = pki_->dir + "/host";
    std::filesystem::create_directories(dir_);
    cfg_.Global = {fake_->AuthUrl(), "corv", "", "secret", "", "demo", "", "", "", "RegionOne", pki_->ca_file};
    settings_.instance_id_file = dir_ + "/instance-id";
    settings_.config_drive_device = dir_ + "/no-config-drive";
    settings_.metadata_url = fake_->MetadataUrl();
    settings_.temp_dir = dir_;
    settings_.request_timeout = std::chrono::seconds(30);
    // No host program runs: blkid finds no config drive.
    settings_.runner = std::make_shared<util::exec::FakeExec>(std::vector<util::exec::FakeExec::Script>(
        4, util::exec::FakeOutput("", 2)));
  }
  std::unique_ptr<OpenStack> New() {
    auto os = OpenStack::New(cfg_, settings_);
    EXPECT_TRUE(os.ok()) << os.status().message();
    return os.ok() ? std::move(*os) : nullptr;
  }
  void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  std::unique_ptr<fakecloud::Pki> pki_;
  std::unique_ptr<FakeOpenStack> fake_;
  std::string dir_;
  Config cfg_;
  Settings settings_;
};

}  // namespace unicorv::pkg::cloudprovider::openstack::fake
