// Clang thread-safety annotations; no-ops on other compilers. The types that
// carry them are in base/mutex.h. A few names are also defined, alike, by a
// header that protobuf and gRPC pull in; the first definition stands.
#pragma once

#if defined(__clang__)
#define UNICORV_THREAD_ANNOTATION(x) __attribute__((x))
#else
// The arguments vanish here, so a wrong lock name in an annotation shows up only in a Clang build.
#define UNICORV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) UNICORV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY UNICORV_THREAD_ANNOTATION(scoped_lockable)
#ifndef GUARDED_BY
// Covers the member itself; for a pointer that is the pointer, not what it points to.
#define GUARDED_BY(x) UNICORV_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
// Covers what the pointer leads to; the pointer itself may be read without the lock.
#define PT_GUARDED_BY(x) UNICORV_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) UNICORV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) UNICORV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
// The caller holds the lock before the call and still holds it afterwards.
#define REQUIRES(...) UNICORV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) UNICORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) UNICORV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) UNICORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) UNICORV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) UNICORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) UNICORV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) UNICORV_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// For functions that take the lock themselves, where a caller already holding it would deadlock.
#define EXCLUDES(...) UNICORV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) UNICORV_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) UNICORV_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) UNICORV_THREAD_ANNOTATION(lock_returned(x))
#ifndef NO_THREAD_SAFETY_ANALYSIS
// Switches off checking inside one function's body; its callers are still checked against its
// other annotations.
#define NO_THREAD_SAFETY_ANALYSIS UNICORV_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
