// Death tests match the fatal line on standard error; the process log may
// write elsewhere, so the dying child switches it to standard error first.
#pragma once

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace unicorv::hoard::mvcc {

inline void LogToStderrForTest() {
  spdlog::set_default_logger(spdlog::stderr_logger_st("death-test"));
}

}  // namespace unicorv::hoard::mvcc

#define UNICORV_EXPECT_FATAL(stmt, regex) \
  EXPECT_DEATH(({ ::unicorv::hoard::mvcc::LogToStderrForTest(); stmt; }), regex)
