// Which sanitizer a test is built with, for the few tests whose setting or expectation
// depends on it. GCC says so through __SANITIZE_*__, clang through __has_feature.
#ifndef TESTS_SUPPORT_SANITIZERS_H_
#define TESTS_SUPPORT_SANITIZERS_H_

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SITES_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define SITES_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SITES_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define SITES_TEST_TSAN 1
#endif

namespace sites_test {

#if defined(SITES_TEST_ASAN)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(SITES_TEST_TSAN)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace sites_test

#endif  // TESTS_SUPPORT_SANITIZERS_H_
