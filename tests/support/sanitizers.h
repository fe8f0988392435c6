// SPDX-License-Identifier: MIT
// Whether this test binary runs under a sanitizer's runtime, for the cases
// whose measure or mechanism the runtime changes (its allocator, its shadow
// memory, its locks). GCC says so with __SANITIZE_*__, clang only through
// __has_feature.
#ifndef GRADIENT_TESTS_SANITIZERS_H
#define GRADIENT_TESTS_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr bool kSanitizerRuntime = kAddressSanitizer || kThreadSanitizer;

#endif  // GRADIENT_TESTS_SANITIZERS_H
