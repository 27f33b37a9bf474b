#pragma once
// Which sanitizer a test program is built with, whatever the compiler: GCC
// defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang answers
// __has_feature. Tests stretch time bounds or skip memory figures with
// QUOR_TEST_ASAN and QUOR_TEST_TSAN.
#if defined(__SANITIZE_ADDRESS__)
#define QUOR_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define QUOR_TEST_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(QUOR_TEST_ASAN)
#define QUOR_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(QUOR_TEST_TSAN)
#define QUOR_TEST_TSAN 1
#endif
#endif
