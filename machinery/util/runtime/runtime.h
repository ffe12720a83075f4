// Process-wide policy for faults that code cannot return to a caller.
//
// A "panic" is an exception that escapes a unit of work. HandleCrash is the
// guard that long-running loops put around every unit of work: it reports the
// exception to every panic handler and, while CrashOnPanic() is on, lets it go
// on (ending the process unless something further out catches it). HandleError
// is where code sends an error it can only report; by default it is logged and
// at most one such error passes per millisecond for the whole process.
//
// Thread safety: every function may be called from any thread. The handler
// lists are changed only at start-up, before other threads run, and are read
// without a lock afterwards.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::machinery::util::runtime {

// The value a panic carries: the escaped exception.
class Panic {
 public:
  explicit Panic(std::exception_ptr e) : e_(std::move(e)) {}
  const std::exception_ptr& exception() const { return e_; }
  // Plain text: what() of a std::exception, the text of a thrown string, the
  // number of a thrown integer, or "unknown panic" for anything else.
  std::string Text() const;
  // Literal-like text that shows the type: "boom" (quoted) for a thrown
  // string, std::runtime_error{"boom"} for an exception.
  std::string Describe() const;

 private:
  std::exception_ptr e_;
};

// Where a call came from (the file and line of the call site).
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
};

using PanicHandler = std::function<void(const Panic&)>;
using ErrorHandler = std::function<void(const base::Status&, const SourceLocation&)>;

// Ordered handler lists. Defaults: {LogPanic}; {LogError, the process-wide
// rate limiter}. Change only while the process starts.
std::vector<PanicHandler>& PanicHandlers();
std::vector<ErrorHandler>& ErrorHandlers();

// Whether a guarded panic goes on after it was reported. On at start.
bool CrashOnPanic();
void SetCrashOnPanic(bool on);

// Reports the current exception to every panic handler, then to `extra` in
// order. Returns CrashOnPanic(). REQUIRES: called inside a catch block.
bool ReportPanic(std::initializer_list<PanicHandler> extra = {});

// Runs f under the crash guard: an exception escaping f is reported and then
// rethrown while CrashOnPanic() is on, swallowed after reporting otherwise.
template <typename F>
void HandleCrash(F&& f, std::initializer_list<PanicHandler> extra = {}) {
  try {
    std::forward<F>(f)();
  } catch (...) {
    if (ReportPanic(extra)) throw;
  }
}

// Runs f, which may set *err. An exception escaping f replaces *err with
// "recovered from panic %q. (err=%v) Call stack:\n%v".
void RecoverFromPanic(base::Status* err, const std::function<void()>& f);

// Hands err to every error handler; an OK status is ignored.
// The location defaults to the call site.
void HandleError(const base::Status& err, const char* file = __builtin_FILE(),
                 unsigned line = __builtin_LINE());

// Default panic handler: "Observed a panic: <describe> (<text>)\n<stack>".
void LogPanic(const Panic& p);
// Default error handler: logs err at error level, attributed to `where`.
void LogError(const base::Status& err, const SourceLocation& where);

// The demangled name of the function that called the caller of GetCaller, or
// "Unable to find caller" when the symbol table does not name it.
std::string GetCaller();

// One "file-or-object:line-or-address" line per frame of the current stack.
std::string CallStack();

// The current stack's program counters, taken cheaply; put into CallStack's
// words only when String is called (that loads the binary's debug
// information, which takes a second or more the first time).
class SavedStack {
 public:
  static SavedStack Take();
  std::string String() const;

 private:
  std::vector<void*> pcs_;
};

// Holds callers back so that at most one passes per min_period. The sleep
// happens under the lock, so concurrent callers queue up.
class RudimentaryErrorBackoff {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::nanoseconds)>;
  // Real wall clock and std::this_thread::sleep_for.
  explicit RudimentaryErrorBackoff(std::chrono::nanoseconds min_period);
  RudimentaryErrorBackoff(std::chrono::nanoseconds min_period, Now now, Sleep sleep);

  void OnError();

 private:
  const std::chrono::nanoseconds min_period_;
  const Now now_;
  const Sleep sleep_;
  base::Mutex mu_;
  std::chrono::system_clock::time_point last_error_time_ GUARDED_BY(mu_);
};

}  // namespace unicorv::machinery::util::runtime
