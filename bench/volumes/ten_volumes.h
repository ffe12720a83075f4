// The benchmarks' pod payload: 5 secrets and 5 config maps of 4 keys of
// 1 KiB each, stored in the fake host, and the pod volumes naming them.
#pragma once

#include <string>
#include <vector>

#include "pkg/volume/testing/fake_host.h"

namespace unicorv::pkg::volume::bench {

inline std::vector<v1::Volume> TenVolumes(testing::FakeVolumeHost& host) {
  v1::Secret s;
  v1::ConfigMap c;
  for (int k = 0; k < 4; ++k) {
    s.Data["key" + std::to_string(k)] = std::string(1024, 'x');
    c.Data["key" + std::to_string(k)] = std::string(1024, 'y');
  }
  std::vector<v1::Volume> volumes;
  for (int i = 0; i < 5; ++i) {
    host.secrets["ns/s" + std::to_string(i)] = s;
    host.config_maps["ns/c" + std::to_string(i)] = c;
    v1::Volume sv;
    sv.Name = "sec" + std::to_string(i);
    sv.VolumeSource.Secret.emplace();
    sv.VolumeSource.Secret->SecretName = "s" + std::to_string(i);
    sv.VolumeSource.Secret->DefaultMode = 0644;
    volumes.push_back(sv);
    v1::Volume cv;
    cv.Name = "cm" + std::to_string(i);
    cv.VolumeSource.ConfigMap.emplace();
    cv.VolumeSource.ConfigMap->LocalObjectReference.Name = "c" + std::to_string(i);
    cv.VolumeSource.ConfigMap->DefaultMode = 0644;
    volumes.push_back(cv);
  }
  return volumes;
}

}  // namespace unicorv::pkg::volume::bench
