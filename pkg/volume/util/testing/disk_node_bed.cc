#include "pkg/volume/util/testing/disk_node_bed.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "pkg/util/mount/testing/private_namespace.h"

namespace unicorv::pkg::volume::util::testing {

namespace {

std::string MakeTempRoot(const std::string& name) {
  std::string tmpl = "/tmp/" + name + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

}  // namespace

DiskNodeBed::DiskNodeBed(const std::string& name) : root_(MakeTempRoot(name)), tree_(root_ + "/node") {
  host_ = std::make_unique<volume::testing::FakeVolumeHost>(root_ + "/corvlet", &mounter_);
}

DiskNodeBed::~DiskNodeBed() {
  if (root_.empty()) return;
  pkg::util::mount::testing::DetachAllUnder(root_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

base::Status DiskNodeBed::LeftHostUntouched() const {
  return pkg::util::mount::testing::NoMountInOriginalNamespace(root_);
}

std::shared_ptr<v1::Pod> DiskNodeBed::Pod(const std::string& uid) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.UID = uid;
  return p;
}

std::string DiskNodeBed::ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace unicorv::pkg::volume::util::testing
