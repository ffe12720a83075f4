/*
 * Reports escaped exceptions and unreturnable errors through handler lists, and turns stacks into
 * text. A guard's catch block calls ReportPanic, which wraps the current exception in a Panic and
 * hands it to the handlers; Decode later rethrows it to learn its type. HandleError passes a
 * status to its own list, which by default logs it and then waits in the process-wide backoff.
 * Stack text comes from libbacktrace where its header is present, with dladdr as the fallback for
 * frames that have no line information.
 */
#include "machinery/util/runtime/runtime.h"

#if __has_include(<backtrace.h>)
#include <backtrace.h>
#define UNICORV_HAVE_LIBBACKTRACE 1
#endif
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <typeinfo>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/mutex.h"

namespace unicorv::machinery::util::runtime {
namespace {

// Turns "St13runtime_error" into "std::runtime_error". __cxa_demangle allocates its result with
// malloc, hence std::free as the deleter. A name it cannot demangle comes back as given.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

using base::strings::Quote;

std::atomic<bool> crash_on_panic{true};

// An empty file or function means that it is not known; callers test for that and fall back to
// dladdr.
struct Frame {
  uintptr_t pc = 0;
  std::string file;
  int line = 0;
  std::string function;
};

// The frames of the calling thread from the caller of Frames outward,
// without the first `skip` of them; inlined calls count as frames.
#ifdef UNICORV_HAVE_LIBBACKTRACE
// Symbolises program counters from the binary's debug information.
backtrace_state* Symbols() {
  // One state serves the whole process: it caches the debug information it has read, and
  // libbacktrace has no call to free it. The threaded flag lets several threads use it at once.
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, nullptr, nullptr);
  return state;
}

// Must stay out of line: skip + 1 counts the frame of Frames itself, so inlining would shift which
// function the callers see first.
__attribute__((noinline)) std::vector<Frame> Frames(int skip, size_t max) {
  struct Ctx {
    std::vector<Frame> frames;
    size_t max;
  } ctx{{}, max};
  auto on_frame = [](void* data, uintptr_t pc, const char* file, int line, const char* fn) -> int {
    auto* c = static_cast<Ctx*>(data);
    c->frames.push_back(Frame{pc, file ? file : "", line, fn ? fn : ""});
    // A nonzero return ends the walk, so it stops as soon as max frames are held.
    return c->frames.size() >= c->max ? 1 : 0;
  };
  auto on_error = [](void*, const char*, int) {};
  if (Symbols() == nullptr) return {};
  backtrace_full(Symbols(), skip + 1, on_frame, on_error, &ctx);
  // Line tables alone (clang's -g1) hold no entry for a function that inlines
  // nothing: such a frame is named from the symbol table, which also holds the
  // functions dladdr cannot see (those not exported).
  for (Frame& f : ctx.frames) {
    if (!f.function.empty()) continue;
    auto on_symbol = [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
      if (name != nullptr) *static_cast<std::string*>(data) = name;
    };
    backtrace_syminfo(Symbols(), f.pc, on_symbol, on_error, &f.function);
  }
  return ctx.frames;
}
#else
// Without the symboliser: program counters only, named through dladdr.
__attribute__((noinline)) std::vector<Frame> Frames(int skip, size_t max) {
  void* pcs[128];
  // One extra entry is fetched because pcs[0] lies in Frames itself; the loop starts at skip + 1
  // for the same reason. GetCaller's Frames(1, 2) asks for 4 entries and keeps pcs[2] and pcs[3].
  int want = static_cast<int>(std::min<size_t>(max + skip + 1, 128));
  int n = ::backtrace(pcs, want);
  std::vector<Frame> out;
  for (int i = skip + 1; i < n && out.size() < max; ++i) {
    out.push_back(Frame{reinterpret_cast<uintptr_t>(pcs[i]), "", 0, ""});
  }
  return out;
}
#endif

// Not freed, so code that still reports errors while the process exits finds it alive.
RudimentaryErrorBackoff& ProcessBackoff() {
  static RudimentaryErrorBackoff* backoff = new RudimentaryErrorBackoff(std::chrono::milliseconds(1));
  return *backoff;
}

// Made while the process starts, so that its millisecond runs from the start:
// only an error within that first millisecond is held back for the rest of
// it, not the first error whenever it comes.
[[maybe_unused]] const RudimentaryErrorBackoff& process_backoff_at_start = ProcessBackoff();

// Which kind of value a panic carries, with its plain text.
enum class PanicKind { kException, kString, kInteger, kStatus, kUnknown };
struct Decoded {
  PanicKind kind;
  std::string type;
  std::string text;
};

// Finds the type of the exception by rethrowing it and seeing which catch clause takes it. Clauses
// are tried in order and make no integer conversions, so a thrown short or unsigned ends in the
// last one and reads "unknown panic".
Decoded Decode(const std::exception_ptr& e) {
  // Rethrowing a null exception_ptr is undefined, so this case must return first. It arises when a
  // Panic is made while no exception is being handled.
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
    return {PanicKind::kStatus, "", s.message()};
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

// Built on first use, so start-up code in other source files can change the list whatever the
// order of static initialisation.
std::vector<PanicHandler>& PanicHandlers() {
  static auto* handlers = new std::vector<PanicHandler>{LogPanic};
  return *handlers;
}

std::vector<ErrorHandler>& ErrorHandlers() {
  // Order matters: the error is logged before the limiter may put the calling thread to sleep.
  static auto* handlers = new std::vector<ErrorHandler>{
      LogError, [](const base::Status&, const SourceLocation&) { ProcessBackoff().OnError(); }};
  return *handlers;
}

bool CrashOnPanic() { return crash_on_panic.load(std::memory_order_acquire); }
// The release store pairs with the acquire load above: a thread that sees the new setting also
// sees what was written before it.
void SetCrashOnPanic(bool on) { crash_on_panic.store(on, std::memory_order_release); }

bool ReportPanic(std::initializer_list<PanicHandler> extra) {
  // The exception is held by reference count, so a handler may copy the Panic and keep it after
  // the catch block ends.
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
    // f may have set *err before it threw, so the old message and code are read before *err is
    // overwritten. An InvalidArgument error keeps its code; an OK status becomes kInternal with
    // "<nil>" as the earlier error.
    std::string before = err->ok() ? "<nil>" : err->message();
    base::Code code = err->ok() ? base::Code::kInternal : err->code();
    *err = base::Status(code, fmt::format("recovered from panic {}. (err={}) Call stack:\n{}",
                                          Quote(p.Text()), before, CallStack()));
  }
}

void HandleError(const base::Status& err, const char* file, unsigned line) {
  if (err.ok()) return;
  SourceLocation where{file, line};
  for (const auto& h : ErrorHandlers()) h(err, where);
}

void LogPanic(const Panic& p) {
  base::LogError("Observed a panic: {} ({})\n{}", p.Describe(), p.Text(), CallStack());
}

void LogError(const base::Status& err, const SourceLocation& where) {
  base::LogError("{}:{}] {}", where.file, where.line, err.message());
}

std::string CallStack() {
  std::string out;
  // Skipping one frame leaves out CallStack itself, so the first line is its caller. Under
  // LogPanic the throwing function is absent, because the stack has been unwound to the catch
  // block by then.
  for (const Frame& f : Frames(1, 64)) {
    if (!f.file.empty()) {
      out += fmt::format("{}:{}\n", f.file, f.line);
      continue;
    }
    // No line information: name the object and symbol instead.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(f.pc), &info) != 0 && info.dli_fname != nullptr) {
      out += fmt::format("{}:{}\n", info.dli_fname, info.dli_sname ? Demangle(info.dli_sname) : "?");
    } else {
      out += fmt::format("?:{:#x}\n", f.pc);
    }
  }
  return out;
}

// Must stay out of line, since the first entry is dropped as Take's own frame. It copies bare
// addresses and leaves the slow symbol lookup to String.
__attribute__((noinline)) SavedStack SavedStack::Take() {
  void* pcs[64];
  int n = ::backtrace(pcs, 64);
  SavedStack out;
  if (n > 1) out.pcs_.assign(pcs + 1, pcs + n);  // without Take itself
  return out;
}

std::string SavedStack::String() const {
  std::string out;
  for (void* p : pcs_) {
    const auto pc = reinterpret_cast<uintptr_t>(p);
    // The length tells below whether the symboliser wrote anything for this address. If not,
    // dladdr names it, and failing that the bare address is printed.
    size_t before = out.size();
#ifdef UNICORV_HAVE_LIBBACKTRACE
    // A return address: the call itself is the byte before it.
    auto on_frame = [](void* data, uintptr_t, const char* file, int line, const char*) -> int {
      if (file != nullptr) *static_cast<std::string*>(data) += fmt::format("{}:{}\n", file, line);
      return 0;
    };
    auto on_error = [](void*, const char*, int) {};
    // The return address can already belong to the next source line, hence pc - 1. Inlined calls
    // make on_frame run several times, so one address can give several lines.
    if (Symbols() != nullptr) backtrace_pcinfo(Symbols(), pc - 1, on_frame, on_error, &out);
#endif
    if (out.size() != before) continue;
    Dl_info info{};
    if (::dladdr(p, &info) != 0 && info.dli_fname != nullptr) {
      out += fmt::format("{}:{}\n", info.dli_fname, info.dli_sname ? Demangle(info.dli_sname) : "?");
    } else {
      out += fmt::format("?:{:#x}\n", pc);
    }
  }
  return out;
}

// noinline keeps the frames fixed: [0] GetCaller's caller, [1] the function
// we name.
__attribute__((noinline)) std::string GetCaller() {
  // Skips GetCaller's own frame and keeps two. A stack with fewer has no outer function to name.
  std::vector<Frame> frames = Frames(1, 2);
  if (frames.size() < 2) return "Unable to find caller";
  if (!frames[1].function.empty()) return Demangle(frames[1].function.c_str());
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(frames[1].pc), &info) == 0 || info.dli_sname == nullptr) {
    return "Unable to find caller";
  }
  return Demangle(info.dli_sname);
}

RudimentaryErrorBackoff::RudimentaryErrorBackoff(std::chrono::nanoseconds min_period)
    : RudimentaryErrorBackoff(
          min_period, [] { return base::clock::RealClock::Get().Now(); },
          [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }) {}

// last_error_time_ is read through the member now_, because the parameter has been moved from.
// This relies on now_ being declared before last_error_time_ in the class, as members are
// initialised in that order.
RudimentaryErrorBackoff::RudimentaryErrorBackoff(std::chrono::nanoseconds min_period, Now now,
                                                 Sleep sleep)
    : min_period_(min_period), now_(std::move(now)), sleep_(std::move(sleep)), last_error_time_(now_()) {}

void RudimentaryErrorBackoff::OnError() {
  base::MutexLock lock(mu_);
  // With a 1 ms period and the last error 400 us ago, this sleeps for the remaining 600 us. After
  // a full period it does not sleep.
  auto d = now_() - last_error_time_;
  if (d < min_period_) sleep_(std::chrono::duration_cast<std::chrono::nanoseconds>(min_period_ - d));
  // The clock is read again after the sleep, so the next period counts from when this caller
  // passed, not from when it arrived.
  last_error_time_ = now_();
}

}  // namespace unicorv::machinery::util::runtime
