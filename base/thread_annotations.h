// Clang thread-safety annotations; no-ops on other compilers.
#pragma once

#if defined(__clang__)
#define UNICORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define UNICORV_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) UNICORV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) UNICORV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) UNICORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) UNICORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
