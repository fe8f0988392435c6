// SPDX-License-Identifier: MIT
// Fixtures for tests of the timing registry, which is one per process: each
// test starts on an empty registry and leaves an empty one, in Exact storage
// (the default, whatever storage the test switched to), so that no test sees
// another's recordings or storage.
#ifndef GRADIENT_TESTS_FRESH_REGISTRY_H
#define GRADIENT_TESTS_FRESH_REGISTRY_H

#include <gtest/gtest.h>

#include <string>

#include <gradient/timing_decorator.h>

// Starts in Exact storage.
class FreshRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
    FunctionTimer::clearStats();
  }
  void TearDown() override {
    FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
    FunctionTimer::clearStats();
  }
};

// Starts in the storage the test is instantiated with (storageName names it).
class FreshRegistryInStorageTest : public testing::TestWithParam<FunctionTimer::Storage> {
 protected:
  void SetUp() override {
    FunctionTimer::setStorage(GetParam());
    FunctionTimer::clearStats();
  }
  void TearDown() override {
    FunctionTimer::setStorage(FunctionTimer::Storage::Exact);
    FunctionTimer::clearStats();
  }
};

inline std::string storageName(const testing::TestParamInfo<FunctionTimer::Storage>& info) {
  return info.param == FunctionTimer::Storage::Exact ? "Exact" : "Bounded";
}

#endif  // GRADIENT_TESTS_FRESH_REGISTRY_H
