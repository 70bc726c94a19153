// Happens-before annotations for ThreadSanitizer, for hand-overs it cannot
// see: an object passed from one thread to another through a library that is
// not instrumented (gRPC's completion queue hands a tag from the thread that
// started an operation to the thread that reads the event). In other builds
// both are no-ops.
//
// tsan_release(p) on the handing thread, just before the hand-over;
// tsan_acquire(p) on the receiving thread, before it touches the object.
// Everything the handing thread did before the release then happens before
// what the receiving thread does after the acquire.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QUELVORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUELVORA_TSAN 1
#endif
#endif

#if defined(QUELVORA_TSAN)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace quelvora::utils {

inline void tsan_release([[maybe_unused]] const void* addr) {
#if defined(QUELVORA_TSAN)
  __tsan_release(const_cast<void*>(addr));
#endif
}

inline void tsan_acquire([[maybe_unused]] const void* addr) {
#if defined(QUELVORA_TSAN)
  __tsan_acquire(const_cast<void*>(addr));
#endif
}

}  // namespace quelvora::utils
