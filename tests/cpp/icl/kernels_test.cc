// The numeric kernels against plain reference loops: attention groups (both key-set rules,
// every head-width path), the attention backward pass, the tiled matrix product and the lane
// softmax and layer norm against their scalar forms bit for bit, and dropout masks.
#include "icl/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "icl/attention.h"
#include "icl/gemm.h"

namespace tarnlight {
namespace icl {
namespace {

// Runs the numeric kernels on seeded random input and compares them with plain loops or closed
// formulas written in the tests. Attention data goes from MakeGroup through View to the kernel,
// while Keys and ReferenceProbs rebuild the key set and softmax in double precision. Kernels with
// a lane and a scalar form run once under each setting of SetIclLanesEnabled and must agree in
// every bit, whereas comparisons with double-precision mathematics allow a tolerance. The lane
// switch outlives a single call, so a test that turns it off has to turn it on again before it
// ends.
struct GroupData {
  int rows, context, dim;
  std::int64_t stride;
  std::vector<float> q, k, v;
};

// Rows `stride` floats apart with the head at column 3, so the kernels must honour both.
GroupData MakeGroup(int rows, int context, int dim, std::uint32_t seed) {
  // The stride leaves three floats before the head and two after it. They are filled with random
  // values too, so a kernel that reads outside its head gets a wrong result instead of harmless
  // zeros.
  GroupData g{rows, context, dim, dim + 5, {}, {}, {}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> unit(-1.5f, 1.5f);
  for (auto* v : {&g.q, &g.k, &g.v}) {
    v->resize(rows * g.stride);
    for (float& x : *v) x = unit(gen);
  }
  return g;
}

AttentionGroup View(const GroupData& g) {
  // The view borrows pointers into g, so g must outlive it and its vectors must not be resized
  // meanwhile.
  AttentionGroup view;
  view.q = g.q.data() + 3;
  view.k = g.k.data() + 3;
  view.v = g.v.data() + 3;
  view.stride = g.stride;
  view.num_rows = g.rows;
  view.num_context = g.context;
  view.head_dim = g.dim;
  view.scale = 1.0f / std::sqrt(static_cast<float>(g.dim));
  return view;
}

// Keys of row i: the context rows, then row i itself when it is not context.
std::vector<int> Keys(const GroupData& g, int i) {
  std::vector<int> keys;
  for (int j = 0; j < g.context; ++j) keys.push_back(j);
  // With no context at all, as in the shape {6, 0, 4}, the row itself is the sole key, its
  // probability is 1 and the output is its own value row. The key list is therefore never empty.
  if (i >= g.context) keys.push_back(i);
  return keys;
}

std::vector<double> ReferenceProbs(const GroupData& g, int i) {
  const std::vector<int> keys = Keys(g, i);
  // p[n] belongs to keys[n], and the callers rely on that pairing.
  std::vector<double> p(keys.size());
  double total = 0.0;
  for (std::size_t n = 0; n < keys.size(); ++n) {
    double dot = 0.0;
    for (int t = 0; t < g.dim; ++t) {
      dot += static_cast<double>(g.q[i * g.stride + 3 + t]) * g.k[keys[n] * g.stride + 3 + t];
    }
    // No maximum is subtracted first. With entries within 1.5 and at most 32 columns the exponent
    // stays below 72 / sqrt(32), about 12.7, far from overflow in double.
    p[n] = std::exp(dot / std::sqrt(static_cast<double>(g.dim)));
    total += p[n];
  }
  for (double& x : p) x /= total;
  return p;
}

struct Shape {
  int rows, context, dim;
};
// Among these are a group that is all context, one with none, and head widths of 3, 4 and 12 that
// are not multiples of eight. {13, 70, 12} asks for more context than rows, and the tests clamp it
// to 13.
const Shape kShapes[] = {{9, 5, 8},    {10, 10, 16}, {7, 3, 32}, {6, 0, 4},
                         {13, 70, 12}, {70, 40, 16}, {5, 2, 3}};

TEST(AttentionKernelTest, GroupMatchesReferenceAndSingleQueryPath) {
  for (const Shape& shape : kShapes) {
    const int context = std::min(shape.context, shape.rows);
    const GroupData g = MakeGroup(shape.rows, context, shape.dim, 3);
    const AttentionGroup view = View(g);
    std::vector<float> out(g.rows * g.stride, 0.0f);
    AttendGroup(view, out.data() + 3, &ThreadAttentionScratch());
    // One place more than the context, for the row's own key.
    std::vector<float> scores(context + 1), probs(context + 1), one(g.dim);
    for (int i = 0; i < g.rows; ++i) {
      const std::int64_t row = i * g.stride + 3;
      // A context row is already among the shared keys; passing its own key again would count it
      // twice, so it gets null pointers.
      const bool own = i >= context;
      AttendOne(g.q.data() + row, g.k.data() + 3, g.v.data() + 3, g.stride, context,
                own ? g.k.data() + row : nullptr, own ? g.v.data() + row : nullptr, g.dim,
                view.scale, scores.data(), probs.data(), one.data());
      const std::vector<int> keys = Keys(g, i);
      const std::vector<double> p = ReferenceProbs(g, i);
      for (int t = 0; t < g.dim; ++t) {
        // The group and single-query paths must agree exactly, while the double-precision
        // reference below is matched within a tolerance.
        ASSERT_EQ(out[row + t], one[t]) << "dim " << g.dim << " row " << i;
        double expected = 0.0;
        for (std::size_t n = 0; n < keys.size(); ++n) {
          expected += p[n] * g.v[keys[n] * g.stride + 3 + t];
        }
        EXPECT_NEAR(out[row + t], expected, 2e-5) << "dim " << g.dim << " row " << i;
      }
    }
  }
}

TEST(AttentionKernelTest, BackwardMatchesReference) {
  for (const Shape& shape : kShapes) {
    const int context = std::min(shape.context, shape.rows);
    const GroupData g = MakeGroup(shape.rows, context, shape.dim, 9);
    std::vector<float> dout(g.rows * g.stride);
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (float& x : dout) x = unit(gen);
    std::vector<float> dq(dout.size(), 0.0f), dk(dout.size(), 0.0f), dv(dout.size(), 0.0f);
    AttendGroupBackward(View(g), dout.data() + 3, dq.data() + 3, dk.data() + 3, dv.data() + 3,
                        &ThreadAttentionScratch());

    std::vector<double> rq(dout.size(), 0.0), rk(dout.size(), 0.0), rv(dout.size(), 0.0);
    const double scale = 1.0 / std::sqrt(static_cast<double>(g.dim));
    for (int i = 0; i < g.rows; ++i) {
      const std::vector<int> keys = Keys(g, i);
      const std::vector<double> p = ReferenceProbs(g, i);
      // dp[n] is the gradient with respect to probability n: the output gradient dotted with that
      // key's value row. mean is its average weighted by the probabilities.
      std::vector<double> dp(keys.size(), 0.0);
      double mean = 0.0;
      for (std::size_t n = 0; n < keys.size(); ++n) {
        for (int t = 0; t < g.dim; ++t) {
          dp[n] +=
              static_cast<double>(dout[i * g.stride + 3 + t]) * g.v[keys[n] * g.stride + 3 + t];
        }
        mean += p[n] * dp[n];
      }
      for (std::size_t n = 0; n < keys.size(); ++n) {
        // The softmax derivative, times the scale because each score is a scaled dot product. For
        // p = {0.5, 0.5} and dp = {1, 0} the mean is 0.5 and the unscaled terms are 0.25 and
        // -0.25. With a single key the term is 0, so just the value receives a gradient.
        const double ds = p[n] * (dp[n] - mean) * scale;
        for (int t = 0; t < g.dim; ++t) {
          const std::int64_t qi = i * g.stride + 3 + t;
          const std::int64_t kj = keys[n] * g.stride + 3 + t;
          // A query collects terms from its own row's keys, but a context key or value is shared
          // by many rows, so the sums must run over all rows before anything is compared.
          rq[qi] += ds * g.k[kj];
          rk[kj] += ds * g.q[qi];
          rv[kj] += p[n] * dout[qi];
        }
      }
    }
    for (int i = 0; i < g.rows; ++i) {
      for (int t = 0; t < g.dim; ++t) {
        const std::int64_t e = i * g.stride + 3 + t;
        EXPECT_NEAR(dq[e], rq[e], 1e-4) << "dim " << g.dim << " row " << i;
        EXPECT_NEAR(dk[e], rk[e], 1e-4) << "dim " << g.dim << " row " << i;
        EXPECT_NEAR(dv[e], rv[e], 1e-4) << "dim " << g.dim << " row " << i;
      }
    }
  }
}

// Shapes that reach every tile of the product: full 6 x 16 tiles, 8-column and scalar column
// tails, every leftover row count, a left operand read transposed, accumulation, several row
// and inner-index blocks, and an empty inner dimension (zeros, or C unchanged).
struct GemmCase {
  // C is m x n, the left operand m x k and b k x n.
  int m, n, k;
  bool transposed;
  // When true the sum starts from the value already in C, otherwise from zero.
  bool accumulate;
};

class GemmKernelTest : public ::testing::TestWithParam<GemmCase> {
 protected:
  // The test body ends with the lanes off; without this, tests that run later would silently start
  // on the scalar path.
  void TearDown() override { SetIclLanesEnabled(true); }
};

TEST_P(GemmKernelTest, EveryFormEqualsThePlainChainBitForBit) {
  const GemmCase c = GetParam();
  std::mt19937 gen(c.m * 131 + c.n * 7 + c.k);
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  std::vector<float> a(static_cast<std::size_t>(c.m) * c.k), b(static_cast<std::size_t>(c.k) * c.n);
  for (float& v : a) v = gen() % 5 == 0 ? 0.0f : unit(gen);  // zeros, as after dropout
  for (float& v : b) v = unit(gen);
  // A held as k x m when read transposed.
  const LeftOperand view =
      c.transposed ? LeftOperand{a.data(), 1, c.m} : LeftOperand{a.data(), c.k, 1};
  const std::int64_t ldc = c.n + 3;  // rows of C padded: the kernels must honour ldc
  // The padding holds random values as well and is part of the memcmp, so a write past column n is
  // caught.
  std::vector<float> start(static_cast<std::size_t>(c.m) * ldc);
  for (float& v : start) v = unit(gen);
  std::vector<float> expected = start;
  for (int i = 0; i < c.m; ++i) {
    for (int j = 0; j < c.n; ++j) {
      float acc = c.accumulate ? start[i * ldc + j] : 0.0f;
      for (int p = 0; p < c.k; ++p) {
        // fmaf rounds once per step and the inner index rises from 0, which fixes the exact bits;
        // a separate multiply and add, or another order, could differ in the last place. Element
        // (i, p) sits at i * row_stride + p * col_stride: transposed with m = 13, (2, 3) is at 2 +
        // 3 * 13 = 41.
        acc = std::fmaf(view.data[i * view.row_stride + p * view.col_stride], b[p * c.n + j], acc);
      }
      expected[i * ldc + j] = acc;
    }
  }
  for (const bool lanes : {true, false}) {
    SetIclLanesEnabled(lanes);
    // Each pass starts from a fresh copy, since accumulating onto the previous result would give
    // another answer.
    std::vector<float> got = start;
    Gemm(c.m, c.n, c.k, view, b.data(), c.n, got.data(), ldc, c.accumulate);
    EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)))
        << "lanes " << lanes;
  }
  std::vector<float> scalar = start;
  GemmScalar(c.m, c.n, c.k, view, b.data(), c.n, scalar.data(), ldc, c.accumulate);
  EXPECT_EQ(0, std::memcmp(scalar.data(), expected.data(), scalar.size() * sizeof(float)));
}

// 17 rows split into 6 + 6 + 5 and 29 columns into 16 + 8 + 5. An inner size of 513 is two blocks
// of 256 plus a single index, and 600 leaves 88.
INSTANTIATE_TEST_SUITE_P(
    Shapes, GemmKernelTest,
    ::testing::Values(GemmCase{12, 64, 64, false, false}, GemmCase{17, 70, 33, false, true},
                      GemmCase{5, 8, 1, false, false}, GemmCase{1, 3, 128, false, true},
                      GemmCase{13, 29, 40, true, true}, GemmCase{64, 256, 7, true, false},
                      // Inner indices beyond one block of 256: the chain continues through C.
                      GemmCase{13, 40, 600, true, true}, GemmCase{7, 19, 513, false, false}));

TEST(SoftmaxKernelTest, LaneFormGivesTheBitsOfTheScalarFormAndSumsInLanes) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> unit(-30.0f, 30.0f);
  // Lengths below, at and just above one group of eight, and 1001, which is 125 groups and one
  // element over.
  for (const int n : {1, 7, 8, 9, 64, 1001}) {
    std::vector<float> scores(n);
    for (float& v : scores) v = unit(gen);
    std::vector<float> lanes(n), scalar(n), scaled(n);
    SetIclLanesEnabled(true);
    SoftmaxRow(scores.data(), lanes.data(), n);
    SetIclLanesEnabled(false);
    SoftmaxRow(scores.data(), scalar.data(), n);
    SetIclLanesEnabled(true);
    EXPECT_EQ(0, std::memcmp(lanes.data(), scalar.data(), n * sizeof(float))) << n;
    // The order of the sum: eight float lanes by index mod 8, added in lane order.
    float top = scores[0];
    for (const float v : scores) top = std::max(top, v);
    float lane[kSumLanes] = {};
    // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and the
    // total is at least 1. For n = 9, elements 0 and 8 share lane 0. Float addition is not
    // associative, so adding from left to right could give other bits.
    for (int i = 0; i < n; ++i) lane[i % kSumLanes] += ExpOf(scores[i] - top);
    float total = 0.0f;
    for (const float v : lane) total += v;
    // The reference multiplies by the reciprocal because dividing each term could round
    // differently and break the exact comparison.
    const float inv = 1.0f / total;
    for (int i = 0; i < n; ++i) ASSERT_EQ(lanes[i], ExpOf(scores[i] - top) * inv) << n << " " << i;
    // Scaling inside the softmax is the same as scaling the scores first.
    std::vector<float> pre(n);
    // A factor of 0.25 changes just the exponent of these scores, so scaling them beforehand adds
    // no rounding of its own.
    for (int i = 0; i < n; ++i) pre[i] = 0.25f * scores[i];
    // Overwrites lanes, so the checks on the unscaled result have to come first.
    SoftmaxRow(pre.data(), lanes.data(), n);
    SoftmaxScaledRow(scores.data(), 0.25f, scaled.data(), n);
    EXPECT_EQ(0, std::memcmp(lanes.data(), scaled.data(), n * sizeof(float))) << n;
  }
}

TEST(LayerNormKernelTest, RowsGiveTheBitsOfSingleRowsWithAndWithoutLanes) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // Counts that leave 0 to 3 rows after the groups of four; widths with and without a multiple
  // of eight; rows with a large common offset (the mean matters) and a constant row.
  for (const int w : {13, 64}) {
    for (const int n : {1, 4, 7, 10}) {
      std::vector<float> v(static_cast<std::size_t>(n) * w), gain(w), bias(w);
      for (int i = 0; i < n; ++i) {
        // Odd rows are shifted by 1000. Row 2, present for n of 4 and more, is constant and has
        // zero variance, so the grouped form must treat that case exactly as the single-row form
        // does.
        const float offset = i % 2 == 0 ? 0.0f : 1000.0f;
        for (int k = 0; k < w; ++k) v[i * w + k] = i == 2 ? 0.75f : offset + unit(gen);
      }
      for (float& g : gain) g = 1.0f + unit(gen);
      for (float& b : bias) b = unit(gen);
      std::vector<float> xhat(v.size()), y(v.size()), rstd(n);
      // The single-row kernel is the reference here: the test proves that the forms agree, not
      // that the normalisation itself is right.
      for (int i = 0; i < n; ++i) {
        LayerNormRow(v.data() + i * w, gain.data(), bias.data(), w, xhat.data() + i * w,
                     rstd.data() + i, y.data() + i * w);
      }
      for (const bool lanes : {true, false}) {
        SetIclLanesEnabled(lanes);
        // Fresh outputs for each setting, so a row that one form skips cannot pass on values left
        // by the other.
        std::vector<float> xhat_rows(v.size()), y_rows(v.size()), rstd_rows(n);
        LayerNormRows(v.data(), gain.data(), bias.data(), n, w, xhat_rows.data(), rstd_rows.data(),
                      y_rows.data());
        EXPECT_EQ(0, std::memcmp(xhat.data(), xhat_rows.data(), v.size() * sizeof(float)))
            << w << " " << n << " " << lanes;
        EXPECT_EQ(0, std::memcmp(y.data(), y_rows.data(), v.size() * sizeof(float)))
            << w << " " << n << " " << lanes;
        EXPECT_EQ(0, std::memcmp(rstd.data(), rstd_rows.data(), n * sizeof(float)))
            << w << " " << n << " " << lanes;
      }
      SetIclLanesEnabled(true);
    }
  }
}

TEST(ExpKernelTest, CloseToExpOverTheSoftmaxRangeAndZeroBelowIt) {
  double worst = 0.0;
  for (int i = 0; i <= 200000; ++i) {
    // Evenly spaced points from 0 down to -87, whose exponential, about 1.6e-38, is still a normal
    // float.
    const float x = -87.0f * static_cast<float>(i) / 200000.0f;
    const double exact = std::exp(static_cast<double>(x));
    worst = std::max(worst, std::fabs(ExpOf(x) - exact) / exact);
  }
  // A relative bound, roughly two and a half times the float epsilon.
  EXPECT_LT(worst, 3e-7);
  EXPECT_EQ(ExpOf(0.0f), 1.0f);
  // The true value, about 6e-39, lies below the smallest normal float, and the kernel gives
  // exactly zero there instead of a subnormal.
  EXPECT_EQ(ExpOf(-88.0f), 0.0f);
  EXPECT_EQ(ExpOf(-std::numeric_limits<float>::infinity()), 0.0f);
  // A NaN fails ordered comparisons, so the cutoff to zero must be written to let it through;
  // otherwise a broken score would turn into a plausible probability of 0.
  EXPECT_TRUE(std::isnan(ExpOf(std::numeric_limits<float>::quiet_NaN())));
}

TEST(GeluKernelTest, LaneFormGivesTheBitsOfTheScalarFormAndTheTanhCurve) {
  // Large, tiny, zero and negative inputs, and a count that leaves a scalar tail.
  std::vector<float> x = {0.0f, -0.0f, 1e-6f, -1e-6f, 0.5f, -0.5f,
                          3.0f, -3.0f, 12.0f, -12.0f, 60.0f};
  std::mt19937 gen(8);
  std::uniform_real_distribution<float> unit(-6.0f, 6.0f);
  for (int i = 0; i < 200; ++i) x.push_back(unit(gen));
  // 11 fixed and 200 random inputs make 211, which is 26 groups of eight and a tail of three.
  const std::int64_t n = static_cast<std::int64_t>(x.size());
  // The gradient arrays start at 1.5 because GeluGradRange multiplies the derivative into what is
  // there. Starting from 1 would not tell multiplying from overwriting.
  std::vector<float> lanes(n), scalar(n), grad_lanes(n, 1.5f), grad_scalar(n, 1.5f);
  SetIclLanesEnabled(true);
  GeluRange(x.data(), lanes.data(), n);
  GeluGradRange(x.data(), grad_lanes.data(), n);
  SetIclLanesEnabled(false);
  GeluRange(x.data(), scalar.data(), n);
  GeluGradRange(x.data(), grad_scalar.data(), n);
  SetIclLanesEnabled(true);
  // Comparing bytes also tells -0.0 from 0.0, which == would not.
  EXPECT_EQ(0, std::memcmp(lanes.data(), scalar.data(), n * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(grad_lanes.data(), grad_scalar.data(), n * sizeof(float)));
  for (std::int64_t i = 0; i < n; ++i) {
    const double v = x[i];
    const double t = std::tanh((v + 0.044715 * v * v * v) * std::sqrt(2.0 / M_PI));
    // The allowance grows with the input, because the output does too and float spacing widens
    // with it: at 60 it is 6.1e-5.
    EXPECT_NEAR(lanes[i], 0.5 * v * (1.0 + t), 1e-6 * (1.0 + std::fabs(v))) << v;
    const double h = 1e-3;
    auto gelu = [](double z) {
      return 0.5 * z * (1.0 + std::tanh((z + 0.044715 * z * z * z) * std::sqrt(2.0 / M_PI)));
    };
    // A centred difference in double, whose error shrinks with the square of h; the factor 1.5 is
    // the incoming gradient.
    EXPECT_NEAR(grad_lanes[i], 1.5 * (gelu(v + h) - gelu(v - h)) / (2 * h), 1e-4) << v;
  }
}

TEST(SoftmaxKernelTest, StableAndSilentOnEmptyInput) {
  float out[3] = {5.0f, 5.0f, 5.0f};
  // A length of zero must leave the output alone, here with input and output in the same array.
  SoftmaxRow(out, out, 0);
  EXPECT_EQ(out[0], 5.0f);
  // exp(1000) overflows even a double. Relative to the maximum the scores become 0, -1 and about
  // -1e30, which gives two ordinary probabilities and an exact zero.
  const float scores[3] = {1000.0f, 999.0f, -1e30f};
  SoftmaxRow(scores, out, 3);
  EXPECT_NEAR(out[0], 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
  EXPECT_NEAR(out[1], std::exp(-1.0) / (1.0 + std::exp(-1.0)), 1e-6);
  EXPECT_EQ(out[2], 0.0f);
}

TEST(DropoutKernelTest, MaskIsAPureFunctionWithTheRequestedRate) {
  const int n = 200000;
  const float p = 0.2f;
  std::vector<float> a(n, 1.0f), b(n, 1.0f);
  DropoutRange(a.data(), 0, n, p, 11, 5, 1001);
  // The same mask, generated in two pieces.
  DropoutRange(b.data(), n / 3, n, p, 11, 5, 1001);
  DropoutRange(b.data(), 0, n / 3, p, 11, 5, 1001);
  EXPECT_EQ(a, b);
  int dropped = 0;
  for (float x : a) {
    if (x == 0.0f) {
      ++dropped;
    } else {
      ASSERT_EQ(x, DropoutScale(p));
    }
  }
  // The standard error of the rate is sqrt(0.2 * 0.8 / 200000), about 0.0009, so the tolerance is
  // more than five of them.
  EXPECT_NEAR(static_cast<double>(dropped) / n, p, 0.005);
  std::vector<float> other_site(n, 1.0f);
  // Just the site differs from the first call, so the masks of two sites under one seed and step
  // must not coincide.
  DropoutRange(other_site.data(), 0, n, p, 11, 5, 1000);
  EXPECT_NE(a, other_site);
  std::vector<float> untouched(n, 1.0f);
  DropoutRange(untouched.data(), 0, n, 0.0f, 11, 5, 1001);
  EXPECT_EQ(untouched, std::vector<float>(n, 1.0f));
  // The scale is computed in double from the float rate and rounded once at the end; doing the
  // subtraction in float could change the last bit.
  EXPECT_EQ(DropoutScale(0.2f), static_cast<float>(1.0 / (1.0 - static_cast<double>(0.2f))));
}

// The lane form decides each element by DropoutUniform(...) >= p, as the definition says, and
// gives the scalar form's bits, for ranges that start and end off the eight-element grid.
TEST(DropoutKernelTest, EveryElementFollowsItsUniformWithAndWithoutLanes) {
  // 512 groups of eight and three elements over.
  const int n = 4099;
  std::vector<float> input(n);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> unit(-2.0f, 2.0f);
  for (float& x : input) x = unit(gen);
  struct Case {
    float p;
    std::int64_t begin, end;
    std::uint64_t step, site;
  };
  // The range 5 to 13 holds eight elements but straddles a group boundary, so no aligned group
  // fits inside it. The other cases cover a step beyond 32 bits, a rate that drops nearly
  // everything and one that drops almost nothing.
  for (const Case c : {Case{0.1f, 0, n, 1, 0}, Case{0.2f, 3, n - 2, 77, 1005},
                       Case{0.5f, 5, 13, 1ULL << 40, 7}, Case{0.999f, 1, n, 3, 2},
                       Case{1e-7f, 0, n, 9, 1}}) {
    std::vector<float> lanes = input, scalar = input;
    SetIclLanesEnabled(true);
    DropoutRange(lanes.data(), c.begin, c.end, c.p, 0x5eedULL, c.step, c.site);
    SetIclLanesEnabled(false);
    DropoutRange(scalar.data(), c.begin, c.end, c.p, 0x5eedULL, c.step, c.site);
    SetIclLanesEnabled(true);
    ASSERT_EQ(0, std::memcmp(lanes.data(), scalar.data(), sizeof(float) * n)) << c.p;
    for (std::int64_t i = 0; i < n; ++i) {
      // Elements outside [begin, end) must keep their input value.
      float expected = input[i];
      if (i >= c.begin && i < c.end) {
        const double u =
            DropoutUniform(0x5eedULL, c.step, c.site, static_cast<std::uint64_t>(i));
        // The rate is widened from float, so 0.1f is compared as about 0.1000000015, not as 0.1. A
        // uniform equal to the rate is kept.
        const bool keep = u >= static_cast<double>(c.p);
        expected = keep ? input[i] * DropoutScale(c.p) : 0.0f;
      }
      ASSERT_EQ(lanes[i], expected) << "p " << c.p << " element " << i;
    }
  }
}

}  // namespace
}  // namespace icl
}  // namespace tarnlight
