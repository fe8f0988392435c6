// SPDX-License-Identifier: MIT
// timing_export.h - GRADIENT_TIMING_EXPORT, which marks the timing library's
// public API.
//
// The library is compiled with hidden visibility, so that libgradient_timing.so
// exports what carries this mark and nothing else. Code that uses the library
// always sees the mark as "exported", whichever variant it links. Only the
// build of the static archive defines GRADIENT_TIMING_STATIC_BUILD: its symbols
// stay hidden there, so that a shared library of a consumer's that links the
// archive does not export them in turn.
#ifndef GRADIENT_TIMING_EXPORT_H
#define GRADIENT_TIMING_EXPORT_H

#if defined(GRADIENT_TIMING_STATIC_BUILD) || !(defined(__GNUC__) || defined(__clang__))
#define GRADIENT_TIMING_EXPORT
#else
#define GRADIENT_TIMING_EXPORT __attribute__((visibility("default")))
#endif

#endif  // GRADIENT_TIMING_EXPORT_H
