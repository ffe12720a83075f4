// The Azure provider against its loopback fakes: the Resource Manager (with
// three machines node-0..2 at 10.240.0.4..6) and the storage services, a
// fake clock moved whenever something waits on it, and the configuration
// that points the provider at them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/fakecloud/server.h"
#include "pkg/cloudprovider/providers/azure/azure.h"
#include "pkg/cloudprovider/providers/azure/fake/fake.h"

namespace unicorv::pkg::cloudprovider::azure::fake {

struct Bed {
  Bed() {
    pki = std::move(*fakecloud::Pki::New());
    fake = std::move(*FakeAzure::Start(*pki));
    for (int i = 0; i < 3; ++i) fake->AddMachine("node-" + std::to_string(i), "10.240.0." + std::to_string(4 + i));
    cfg.TenantID = "tenant";
    cfg.SubscriptionID = kSubscription;
    cfg.ResourceGroup = kGroup;
    cfg.Location = "westus";
    cfg.VnetName = "vnet";
    cfg.SubnetName = "subnet";
    cfg.SecurityGroupName = "nsg";
    cfg.RouteTableName = "routes";
    cfg.AADClientID = kClientID;
    cfg.AADClientSecret = kClientSecret;
    cfg.ActiveDirectoryEndpoint = cfg.ResourceManagerEndpoint = cfg.InstanceMetadataURL = fake->Url();
    cfg.StorageEndpoint = fake->storage().Url();
    cfg.CAFile = pki->ca_file;
  }
  // `args`: the process's command line as the provider is to see it.
  std::unique_ptr<Cloud> Make(std::vector<std::string> args = {"unicorv-test"}) {
    Settings s;
    s.clock = &clock;
    s.process_args = std::move(args);
    auto env = ParseConfig("{}")->second;
    auto c = Cloud::New(cfg, env, s);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  base::clock::FakeClock clock;
  fakecloud::ClockPump pump{clock, std::chrono::seconds(1)};
  std::unique_ptr<fakecloud::Pki> pki;
  std::unique_ptr<FakeAzure> fake;
  Config cfg;
};

}  // namespace unicorv::pkg::cloudprovider::azure::fake
