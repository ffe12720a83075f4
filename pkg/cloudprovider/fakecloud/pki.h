// A certificate authority of the test's own and a server certificate for
// 127.0.0.1 and localhost signed by it, written into a fresh temporary
// directory that goes with the object. Providers under test trust ca_file.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider::fakecloud {

class Pki {
 public:
  static base::Result<std::unique_ptr<Pki>> New();
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  std::string dir, ca_file, cert_file, key_file;
  std::string ca_pem;

 private:
  Pki() = default;
};

}  // namespace unicorv::pkg::cloudprovider::fakecloud
