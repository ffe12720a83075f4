#include "machinery/util/runtime/runtime.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

#include "base/log.h"

namespace unicorv::machinery::util::runtime {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Double-quoted with the usual escapes, so control bytes never reach the log raw.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::atomic<bool> crash_on_panic{true};

RudimentaryErrorBackoff& ProcessBackoff() {
  static RudimentaryErrorBackoff* backoff = new RudimentaryErrorBackoff(std::chrono::milliseconds(1));
  return *backoff;
}

// Which kind of value a panic carries, with its plain text.
enum class PanicKind { kException, kString, kInteger, kStatus, kUnknown };
struct Decoded {
  PanicKind kind;
  std::string type;
  std::string text;
};

Decoded Decode(const std::exception_ptr& e) {
  if (!e) return {PanicKind::kUnknown, "", "unknown panic"};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return {PanicKind::kException, Demangle(typeid(ex).name()), ex.what()};
  } catch (const std::string& s) {
    return {PanicKind::kString, "", s};
  } catch (const char* s) {
    return {PanicKind::kString, "", s ? s : ""};
  } catch (const base::Status& s) {
    return {PanicKind::kStatus, "", s.ToString()};
  } catch (long long v) {
    return {PanicKind::kInteger, "long long", std::to_string(v)};
  } catch (long v) {
    return {PanicKind::kInteger, "long", std::to_string(v)};
  } catch (int v) {
    return {PanicKind::kInteger, "int", std::to_string(v)};
  } catch (...) {
    return {PanicKind::kUnknown, "", "unknown panic"};
  }
}

}  // namespace

std::string Panic::Text() const { return Decode(e_).text; }

std::string Panic::Describe() const {
  Decoded d = Decode(e_);
  switch (d.kind) {
    case PanicKind::kException: return d.type + "{" + Quote(d.text) + "}";
    case PanicKind::kString: return Quote(d.text);
    case PanicKind::kInteger: return d.type + "(" + d.text + ")";
    case PanicKind::kStatus: return "base::Status{" + Quote(d.text) + "}";
    case PanicKind::kUnknown: break;
  }
  return "unknown panic";
}

std::vector<PanicHandler>& PanicHandlers() {
  static auto* handlers = new std::vector<PanicHandler>{LogPanic};
  return *handlers;
}

std::vector<ErrorHandler>& ErrorHandlers() {
  static auto* handlers = new std::vector<ErrorHandler>{
      LogError, [](const base::Status&, const std::source_location&) { ProcessBackoff().OnError(); }};
  return *handlers;
}

bool CrashOnPanic() { return crash_on_panic.load(std::memory_order_acquire); }
void SetCrashOnPanic(bool on) { crash_on_panic.store(on, std::memory_order_release); }

bool ReportPanic(std::initializer_list<PanicHandler> extra) {
  Panic p(std::current_exception());
  for (const auto& h : PanicHandlers()) h(p);
  for (const auto& h : extra) h(p);
  return CrashOnPanic();
}

void RecoverFromPanic(base::Status* err, const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    Panic p(std::current_exception());
    std::string before = err->ok() ? "<nil>" : err->ToString();
    base::Code code = err->ok() ? base::Code::kInternal : err->code();
    *err = base::Status(code, fmt::format("recovered from panic {}. (err={}) Call stack:\n{}",
                                          Quote(p.Text()), before, CallStack()));
  }
}

void HandleError(const base::Status& err, const std::source_location& where) {
  if (err.ok()) return;
  for (const auto& h : ErrorHandlers()) h(err, where);
}

void LogPanic(const Panic& p) {
  base::LogError("Observed a panic: {} ({})\n{}", p.Describe(), p.Text(), CallStack());
}

void LogError(const base::Status& err, const std::source_location& where) {
  base::LogError("{}:{}] {}", where.file_name(), where.line(), err.ToString());
}

std::string CallStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
      uintptr_t base = reinterpret_cast<uintptr_t>(info.dli_saddr ? info.dli_saddr : info.dli_fbase);
      std::string where = info.dli_sname ? Demangle(info.dli_sname) : std::string("?");
      out += fmt::format("{}:{}+{:#x}\n", info.dli_fname, where,
                         reinterpret_cast<uintptr_t>(frames[i]) - base);
    } else {
      out += fmt::format("?:{}\n", frames[i]);
    }
  }
  return out;
}

// noinline keeps the frame count fixed: [0] GetCaller, [1] its caller, [2] the
// function we name.
__attribute__((noinline)) std::string GetCaller() {
  void* frames[3];
  int n = ::backtrace(frames, 3);
  if (n < 3) return "Unable to find caller";
  Dl_info info{};
  if (::dladdr(frames[2], &info) == 0 || info.dli_sname == nullptr) return "Unable to find caller";
  return Demangle(info.dli_sname);
}

RudimentaryErrorBackoff::RudimentaryErrorBackoff(std::chrono::nanoseconds min_period)
    : RudimentaryErrorBackoff(
          min_period, [] { return std::chrono::system_clock::now(); },
          [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }) {}

RudimentaryErrorBackoff::RudimentaryErrorBackoff(std::chrono::nanoseconds min_period, Now now,
                                                 Sleep sleep)
    : min_period_(min_period), now_(std::move(now)), sleep_(std::move(sleep)), last_error_time_(now_()) {}

void RudimentaryErrorBackoff::OnError() {
  std::lock_guard lock(mu_);
  auto d = now_() - last_error_time_;
  if (d < min_period_) sleep_(std::chrono::duration_cast<std::chrono::nanoseconds>(min_period_ - d));
  last_error_time_ = now_();
}

}  // namespace unicorv::machinery::util::runtime
