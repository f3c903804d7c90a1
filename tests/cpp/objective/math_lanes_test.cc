// LogPositive and ExpNormal against the library's log and exp (within one unit in the last
// place) and their four-lane forms against the scalar ones (the same bits), and the binary
// metric that uses them against a plain loop over std::exp and std::log.
#include "objective/math_lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/random.h"
#include "objective/binary.h"

namespace tarnlight {
namespace {

// Checks fn against the library's function within one unit in the last place, and lanes
// against fn bit for bit, over xs (a multiple of four long).
template <typename Fn, typename Lanes, typename Library>
void ExpectCloseAndSameInLanes(const std::vector<double>& xs, Fn fn, Lanes lanes,
                               Library library) {
  for (std::size_t i = 0; i < xs.size(); i += 4) {
    double in_lanes[4];
    lanes(&xs[i], in_lanes);
    for (std::size_t j = 0; j < 4; ++j) {
      const double x = xs[i + j];
      const double expected = library(x);
      const double got = fn(x);
      const double ulp = std::nextafter(std::fabs(expected), INFINITY) - std::fabs(expected);
      ASSERT_LE(std::fabs(got - expected), ulp) << "x = " << x;
      std::uint64_t a, b;
      std::memcpy(&a, &got, sizeof(a));
      std::memcpy(&b, &in_lanes[j], sizeof(b));
      ASSERT_EQ(a, b) << "x = " << x;
    }
  }
}

TEST(MathLanesTest, LogWithinOneUnitOfTheLibraryAndTheSameBitsInLanes) {
  std::vector<double> xs = {1e-15,          1.0 - 1e-15,       0.5,  1.0,
                            DBL_MIN,        DBL_MAX,           2.0,  3.0,
                            std::sqrt(2.0), std::nextafter(std::sqrt(2.0), 2.0),
                            0.75,           1.0 + DBL_EPSILON, 1e300};
  Rng rng(5);
  for (int i = 0; i < 40000; ++i) {
    // Mantissas across [1, 2) and exponents across the metric's range and beyond.
    xs.push_back(std::ldexp(1.0 + rng.NextUnit(), static_cast<int>(rng.NextBelow(120)) - 100));
  }
  while (xs.size() % 4 != 0) xs.push_back(1.0);
  ExpectCloseAndSameInLanes(
      xs, [](double x) { return LogPositive(x); }, [](const double* x, double* out) {
        LogPositive4(x, out);
      },
      [](double x) { return std::log(x); });
}

TEST(MathLanesTest, ExpWithinOneUnitOfTheLibraryAndTheSameBitsInLanes) {
  std::vector<double> xs = {0.0, -0.0, 1.0, -1.0, 40.0, -40.0, 700.0, -700.0, 1e-300,
                            0.5 * std::log(2.0), -0.5 * std::log(2.0), 1.5 * std::log(2.0)};
  Rng rng(6);
  for (int i = 0; i < 40000; ++i) {
    // Most draws in the metric's range [-40, 40], the rest across the whole domain.
    const double span = i % 4 == 0 ? 700.0 : 40.0;
    xs.push_back((2.0 * rng.NextUnit() - 1.0) * span);
  }
  ExpectCloseAndSameInLanes(
      xs, [](double x) { return ExpNormal(x); }, [](const double* x, double* out) {
        Exp4(x, out);
      },
      [](double x) { return std::exp(x); });
}

TEST(MathLanesTest, BinaryMetricMatchesAPlainLoop) {
  // Lengths that leave every remainder of four; labels of 0 and 1 with a few fractional ones,
  // so blocks of four take both the lane path and the general one; scores beyond +-40, where
  // the clamped probability is reached either way.
  const BinaryLogloss objective(1e-6);
  Rng rng(9);
  for (std::int32_t n : {1, 7, 1000, 70001}) {
    std::vector<double> scores(n);
    std::vector<float> labels(n);
    double reference = 0.0;
    for (std::int32_t i = 0; i < n; ++i) {
      scores[i] = (rng.NextUnit() - 0.5) * 120.0;
      labels[i] = rng.NextUnit() < 0.01 ? 0.25f : static_cast<float>(rng.NextBelow(2));
      const double p =
          std::clamp(1.0 / (std::exp(-scores[i]) + 1.0), 1e-15, 0.999999999999999);
      reference -= labels[i] * std::log(p) + (1.0 - labels[i]) * std::log(1.0 - p);
    }
    reference /= n;
    EXPECT_NEAR(objective.EvalMetric(scores.data(), n, labels.data(), nullptr), reference,
                1e-13 * reference)
        << n;
  }
}

}  // namespace
}  // namespace tarnlight
