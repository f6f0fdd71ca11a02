#pragma once
// Which sanitizer this code is built for: LV_ASAN (AddressSanitizer) and LV_TSAN
// (ThreadSanitizer) are defined as 1 under them. GCC names them with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__; clang 14 only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define LV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LV_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define LV_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LV_TSAN 1
#endif
#endif
