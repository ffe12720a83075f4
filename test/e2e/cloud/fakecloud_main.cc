// One cloud's fake on a loopback port, for the end-to-end tests: prints
// {"url": ..., "ca_file": ...} on one line (Azure: also "storage_url", its
// storage services, which hold the account "west1"), then serves until its standard
// input closes (the test ends), and removes its certificates.
//
//   unicorv_fakecloud gce|aws|azure
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/providers/aws/fake/fake.h"
#include "pkg/cloudprovider/providers/azure/fake/fake.h"
#include "pkg/cloudprovider/providers/gce/fake/fake.h"

namespace cp = unicorv::pkg::cloudprovider;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: unicorv_fakecloud gce|aws|azure\n";
    return 2;
  }
  std::string which = argv[1];
  auto pki = cp::fakecloud::Pki::New();
  if (!pki.ok()) {
    std::cerr << pki.status().message() << "\n";
    return 1;
  }
  std::string url;
  std::unique_ptr<cp::gce::fake::FakeGce> gce;
  std::unique_ptr<cp::aws::fake::FakeAws> aws;
  std::unique_ptr<cp::azure::fake::FakeAzure> azure;
  if (which == "gce") {
    auto f = cp::gce::fake::FakeGce::Start(**pki);
    if (!f.ok()) return 1;
    gce = std::move(*f);
    for (int i = 0; i < 3; ++i) {
      gce->AddInstance("us-central1-b", "node-" + std::to_string(i), "10.240.0." + std::to_string(10 + i),
                       "198.51.100." + std::to_string(10 + i), {"node"});
    }
    url = gce->Url();
  } else if (which == "aws") {
    auto f = cp::aws::fake::FakeAws::Start(**pki, "c1");
    if (!f.ok()) return 1;
    aws = std::move(*f);
    for (int i = 0; i < 3; ++i) {
      aws->AddInstance({"i-" + std::to_string(i), "node-" + std::to_string(i), "10.0.1." + std::to_string(i + 1), "",
                        "us-east-1a", "subnet-a", "running", {{"corvane.internal/cluster/c1", "owned"}}, {}, {"sg-nodes"}});
    }
    // The agent runs on node-1: the cloud names its node from the metadata.
    aws->SetSelf("i-1");
    url = aws->Url();
  } else if (which == "azure") {
    auto f = cp::azure::fake::FakeAzure::Start(**pki);
    if (!f.ok()) return 1;
    azure = std::move(*f);
    for (int i = 0; i < 3; ++i) azure->AddMachine("node-" + std::to_string(i), "10.240.0." + std::to_string(4 + i));
    azure->AddStorageAccount("west1", "Standard_LRS", "westus");
    url = azure->Url() + "\", \"storage_url\": \"" + azure->storage().Url();
  } else {
    std::cerr << "unknown cloud " << which << "\n";
    return 2;
  }
  std::cout << "{\"url\": \"" << url << "\", \"ca_file\": \"" << (*pki)->ca_file << "\"}" << std::endl;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
