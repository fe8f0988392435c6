// SPDX-License-Identifier: MIT
// The distributions of durations that the bounded storage is held to, the
// same for the summary's own tests and the registry's.
#ifndef GRADIENT_TESTS_TIMING_DISTRIBUTIONS_H
#define GRADIENT_TESTS_TIMING_DISTRIBUTIONS_H

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

// Builds labelled sets of durations in seconds, from constant to widely spread. One generator with
// a fixed seed feeds the random sets in turn, so adding or resizing a draw changes those drawn
// after it.
struct Distribution {
  const char* what;
  std::vector<double> samples;
};

inline std::vector<Distribution> distributions() {
  std::mt19937_64 random(18);
  const auto draw = [&](std::size_t n, auto distribution) {
    std::vector<double> samples(n);
    for (double& s : samples) {
      s = distribution(random);
    }
    return samples;
  };
  std::vector<double> bimodal = draw(50'000, std::normal_distribution<double>(2e-6, 1e-7));
  // One more slow sample than fast: of 100,001 sorted, the middle one (index 50,000) is the
  // smallest slow one, not a tie between the peaks.
  const std::vector<double> slow = draw(50'001, std::normal_distribution<double>(3e-2, 1e-3));
  bimodal.insert(bimodal.end(), slow.begin(), slow.end());
  std::vector<double> outliers = draw(100'000, std::uniform_real_distribution<double>(1e-4, 2e-4));
  // Inserted after 500 ordinary samples, so the extremes arrive early in the sequence.
  outliers.insert(outliers.begin() + 500, {4e5, 9e5, 1e6});
  std::vector<double> logNormal = draw(200'000, std::lognormal_distribution<double>(-9.0, 3.5));
  for (double& s : logNormal) {
    s = std::clamp(s, 1e-9, 1e6);  // about 9 decades within the promised range
  }
  // The uniform set is listed second but drawn last, after the three sets built above.
  return {
      {"constant", std::vector<double>(100'000, 0.00123)},
      {"uniform from 1 ms to 1 s",
       draw(100'001, std::uniform_real_distribution<double>(1e-3, 1.0))},
      {"log-normal over 9 decades", logNormal},
      {"bimodal: 2 us and 30 ms", bimodal},
      {"a few huge outliers", outliers},
      {"one sample", {3.7e-5}},
      {"two samples", {1e-9, 1e6}},
      {"all equal, few", {0.25, 0.25, 0.25, 0.25}},
  };
}

#endif  // GRADIENT_TESTS_TIMING_DISTRIBUTIONS_H
