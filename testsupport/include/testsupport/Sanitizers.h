#pragma once
// Whether the tests were built with ThreadSanitizer, which g++ and clang announce in
// different ways: a few tests cannot run under it (it starts no thread in a child forked
// from a process that had threads).
namespace Testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool underThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool underThreadSanitizer = true;
#else
inline constexpr bool underThreadSanitizer = false;
#endif
#else
inline constexpr bool underThreadSanitizer = false;
#endif

}  // namespace Testing
