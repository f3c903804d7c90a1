// The small damped Newton solve: agreement with a double-precision solve of the same system,
// and the diagonal fallback when a Cholesky pivot is not positive.
#include "block/small_solve.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ostream>
#include <vector>

namespace tarnlight {
namespace {

struct Contribution {
  float r, c;
  std::vector<float> u;
};

TEST(SmallNewtonSolveTest, MatchesDoublePrecisionSolve) {
  const int d = 3;
  const float lambda = 0.1f;
  const std::vector<Contribution> rows = {
      {0.4f, 1.2f, {1.0f, -0.5f, 0.2f}},
      {-0.3f, 0.7f, {0.1f, 0.9f, -0.4f}},
      {0.8f, 0.5f, {-0.6f, 0.3f, 1.1f}},
  };
  std::vector<float> p = {0.05f, -0.02f, 0.1f};
  const std::vector<float> p0 = p;

  SmallNewtonSolve solve(d, lambda);
  for (const Contribution& c : rows) solve.Add(c.r, c.c, c.u.data());
  EXPECT_TRUE(solve.Apply(p.data(), 1e-6f));

  // Reference: (lambda I + sum (c/d) u u^T) x = sum r u / sqrt(d) + lambda p, by Gauss-Jordan.
  double a[d][d + 1] = {};
  for (int j = 0; j < d; ++j) {
    a[j][j] = lambda;
    a[j][d] = lambda * p0[j];
  }
  for (const Contribution& c : rows) {
    for (int j = 0; j < d; ++j) {
      a[j][d] += c.r * c.u[j] / std::sqrt(3.0);
      for (int m = 0; m < d; ++m) a[j][m] += c.c / d * c.u[j] * c.u[m];
    }
  }
  for (int j = 0; j < d; ++j) {
    for (int i = 0; i < d; ++i) {
      if (i == j) continue;
      const double f = a[i][j] / a[j][j];
      for (int m = 0; m <= d; ++m) a[i][m] -= f * a[j][m];
    }
  }
  for (int j = 0; j < d; ++j) EXPECT_NEAR(p[j], p0[j] - a[j][d] / a[j][j], 1e-4);
}

struct FallbackCase {
  const char* name;
  int d;
  float lambda;
  float r, c;
  std::array<float, 3> u;
  std::array<float, 3> p;
  std::array<float, 3> expected;
};

std::ostream& operator<<(std::ostream& os, const FallbackCase& c) { return os << c.name; }

class SmallNewtonFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(SmallNewtonFallbackTest, TakesTheDiagonalStep) {
  const FallbackCase& c = GetParam();
  SmallNewtonSolve solve(c.d, c.lambda);
  solve.Add(c.r, c.c, c.u.data());
  std::array<float, 3> p = c.p;
  EXPECT_FALSE(solve.Apply(p.data(), 1e-6f));
  for (int j = 0; j < c.d; ++j) EXPECT_FLOAT_EQ(p[j], c.expected[j]) << c.name << " j=" << j;
}

// Rank one: A = [[1, 1], [1, 1]] leaves a zero second pivot; each entry then moves by
// -b[j] / A[j][j] = -1 / sqrt(2). A zero partner with lambda = 0 leaves A = 0 and b = 0: the
// curvature falls back to eps and the vector stays put instead of becoming 0 / 0.
INSTANTIATE_TEST_SUITE_P(Cases, SmallNewtonFallbackTest,
                         ::testing::Values(FallbackCase{"rank_one",
                                                        2,
                                                        0.0f,
                                                        1.0f,
                                                        2.0f,
                                                        {1.0f, 1.0f, 0.0f},
                                                        {0.5f, -0.25f, 0.0f},
                                                        {0.5f - 0.70710677f, -0.25f - 0.70710677f,
                                                         0.0f}},
                                           FallbackCase{"zero_partner",
                                                        3,
                                                        0.0f,
                                                        0.7f,
                                                        1.0f,
                                                        {0.0f, 0.0f, 0.0f},
                                                        {0.1f, 0.2f, 0.3f},
                                                        {0.1f, 0.2f, 0.3f}}));

}  // namespace
}  // namespace tarnlight
