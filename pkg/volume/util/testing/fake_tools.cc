#include "pkg/volume/util/testing/fake_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace unicorv::pkg::volume::util::testing {

namespace exec = ::unicorv::pkg::util::exec;

FakeTools::FakeTools(std::string dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }

base::Status FakeTools::Add(const std::string& name, const std::string& body) {
  std::string path = dir_ + "/" + name;
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "echo \"$*\" >> '" << dir_ << "/" << name << ".calls'\n"
        << body << "\n";
    if (!out.good()) return base::Internal("write " + path);
  }
  if (::chmod(path.c_str(), 0755) != 0) return base::ErrnoStatus(errno, "chmod " + path);
  return base::OkStatus();
}

std::vector<std::string> FakeTools::Calls(const std::string& name) const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/" + name + ".calls");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

class ToolRunner final : public exec::Interface {
 public:
  explicit ToolRunner(std::string dir) : dir_(std::move(dir)), host_(exec::New()) {}
  std::unique_ptr<exec::Cmd> Command(std::string_view name, std::vector<std::string> args) override {
    return host_->Command(Resolve(name), std::move(args));
  }
  base::Result<std::string> LookPath(std::string_view name) override { return host_->LookPath(Resolve(name)); }

 private:
  std::string Resolve(std::string_view name) const {
    if (name.find('/') != std::string_view::npos) return std::string(name);
    std::string own = dir_ + "/" + std::string(name);
    return ::access(own.c_str(), X_OK) == 0 ? own : std::string(name);
  }
  std::string dir_;
  std::unique_ptr<exec::Interface> host_;
};

}  // namespace

std::shared_ptr<exec::Interface> NewToolRunner(const FakeTools& tools) { return std::make_shared<ToolRunner>(tools.dir()); }

}  // namespace unicorv::pkg::volume::util::testing
