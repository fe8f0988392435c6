// SPDX-License-Identifier: MIT
// Whether this test binary runs under a sanitizer's runtime, for the cases
// whose measure or mechanism the runtime changes (its allocator, its shadow
// memory, its locks). GCC says so with __SANITIZE_*__, clang only through
// __has_feature.
#ifndef GRADIENT_TESTS_SANITIZERS_H
#define GRADIENT_TESTS_SANITIZERS_H

#if defined(__has_feature)
#define GRADIENT_TESTS_HAS_FEATURE(name) __has_feature(name)
#else
#define GRADIENT_TESTS_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || GRADIENT_TESTS_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__) || GRADIENT_TESTS_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

inline constexpr bool kSanitizerRuntime = kAddressSanitizer || kThreadSanitizer;

#endif  // GRADIENT_TESTS_SANITIZERS_H
