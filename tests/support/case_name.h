// SPDX-License-Identifier: MIT
// Names a parameterised GoogleTest case after the `name` field of its row.
#ifndef GRADIENT_TESTS_CASE_NAME_H
#define GRADIENT_TESTS_CASE_NAME_H

#include <gtest/gtest.h>

#include <string>

struct CaseName {
  template <class Row>
  std::string operator()(const testing::TestParamInfo<Row>& row) const {
    return row.param.name;
  }
};

#endif  // GRADIENT_TESTS_CASE_NAME_H
