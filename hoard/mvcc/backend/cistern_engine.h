// The backend's engine over a Cistern database file, opened with mode 0600,
// the populate mapping flag and a large first mapping so that the file can
// grow without remapping (which would wait for every open reader).
#pragma once

#include <cstdint>
#include <memory>

#include "hoard/mvcc/backend/engine.h"

namespace unicorv::hoard::pkg::fileutil {
class FileSystem;
}

namespace unicorv::hoard::mvcc::backend {

struct CisternEnvOptions {
  // nullptr: the process's real file system. Not owned.
  pkg::fileutil::FileSystem* fs = nullptr;
  int64_t initial_mmap_size = int64_t{10} * 1024 * 1024 * 1024;
};

std::shared_ptr<EngineEnv> NewCisternEngineEnv(CisternEnvOptions opts = {});

}  // namespace unicorv::hoard::mvcc::backend
