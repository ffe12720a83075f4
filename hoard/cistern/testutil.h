// Shared helpers of the engine's tests: a temporary directory and a database
// opened in it. Included only by *_test.cc files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/testing/temp_dir.h"
#include "hoard/cistern/db.h"

namespace unicorv::hoard::cistern::testing {

using TempDir = ::unicorv::base::testing::TempDir;

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Opens or dies trying.
inline std::unique_ptr<DB> MustOpen(const std::string& path, const Options& o = {}) {
  auto db = DB::Open(path, 0600, o);
  EXPECT_TRUE(db.ok()) << db.status().ToString();
  if (!db.ok()) return nullptr;
  return std::move(db).value();
}

// Every problem the consistency check finds, joined; "" when consistent.
inline std::string CheckDB(DB& db) {
  std::string all;
  base::Status s = db.View([&](Tx& tx) {
    for (const auto& e : tx.Check()) all += e.message() + "\n";
    return base::OkStatus();
  });
  if (!s.ok()) all += s.ToString();
  return all;
}

// Fatal faults log to the default logger; death tests read standard error.
// Called once in each death-test child.
inline void LogToStderr() { base::InitLogging(); }

}  // namespace unicorv::hoard::cistern::testing

// Expects `stmt` to stop the process with a fatal fault matching `regex`.
#define CISTERN_EXPECT_FATAL(stmt, regex)                                  \
  EXPECT_EXIT(                                                             \
      {                                                                    \
        ::unicorv::hoard::cistern::testing::LogToStderr();                 \
        stmt;                                                              \
      },                                                                   \
      ::testing::ExitedWithCode(255), regex)
