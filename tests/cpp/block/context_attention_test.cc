// The tier-3 context weights from shared-leaf counts (prediction's one row, training's many rows)
// against the model's kernels on the logits: the weights and attended outputs must agree to the
// last bit.
#include "block/context_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/random.h"
#include "model/attention_kernels.h"
#include "tarnlight/config.h"

namespace tarnlight {
namespace {

struct AttendCase {
  std::int64_t rows;
  std::int64_t begin;  // first row attended
  std::int64_t contexts;
  int trees;
  int outputs;
  int leaves;  // leaf ids per tree: few leaves make many shared counts
  double inv_tau;
};

// attended[(i - begin) * K + k] the way prediction computes one row.
std::vector<double> ReferenceAttended(const ContextSet& context,
                                      const std::vector<std::int16_t>& leaf, std::int64_t rows,
                                      std::int64_t begin) {
  const int k_out = context.outputs;
  std::vector<double> attended(static_cast<std::size_t>(rows - begin) * k_out);
  std::vector<float> e(context.contexts);
  for (std::int64_t i = begin; i < rows; ++i) {
    for (std::int64_t c = 0; c < context.contexts; ++c) {
      int shared = 0;
      for (int u = 0; u < context.trees; ++u) {
        shared += leaf[u * rows + i] == context.leaf[u * context.contexts + c] ? 1 : 0;
      }
      e[c] = static_cast<float>(shared * context.inv_tau);
    }
    const double inv_sum = ContextWeights(e.data(), context.contexts);
    for (int k = 0; k < k_out; ++k) {
      attended[(i - begin) * k_out + k] = AttendedOutput(e.data(), inv_sum, context.output.data(),
                                                         context.contexts, k_out, k);
    }
  }
  return attended;
}

TEST(ContextAttentionTest, ManyRowsGiveThePredictionKernelsBits) {
  const std::vector<AttendCase> cases = {
      {1, 0, 1, 2, 1, 2, 1.0},       // one row, one context row
      {7, 0, 5, 3, 1, 2, 1.0},       // a last group of three rows
      {13, 6, 40, 9, 3, 3, 1.0},     // a range that starts inside the rows; three outputs
      {64, 0, 1030, 9, 1, 4, 1.0},   // the default context size
      {9, 2, 300, 5, 5, 2, 10.0},    // sharp: small weights underflow to zero
      {33, 0, 200, 17, 2, 3, 0.37},  // many trees, a soft temperature
      {45, 3, 257, 9, 1, 31, 1.0},   // one output: a full group of 32 rows, then 10
      {40, 0, 100, 17, 1, 64, 0.5},  // one output, many trees and the most leaves a tree has
      {20, 0, 50, 3, 1, 200, 1.0},   // leaf ids too large for 8-bit lanes
  };
  for (const AttendCase& k : cases) {
    Rng rng(static_cast<std::uint64_t>(k.rows * 131 + k.contexts));
    ContextSet context;
    context.trees = k.trees;
    context.contexts = k.contexts;
    context.outputs = k.outputs;
    context.inv_tau = k.inv_tau;
    auto draw_leaf = [&] { return static_cast<std::int16_t>(rng.NextUnit() * k.leaves); };
    for (std::int64_t e = 0; e < k.trees * k.contexts; ++e) context.leaf.push_back(draw_leaf());
    for (std::int64_t e = 0; e < k.contexts * k.outputs; ++e) {
      context.output.push_back(4.0 * rng.NextUnit() - 2.0);
    }
    std::vector<std::int16_t> leaf;
    for (std::int64_t e = 0; e < k.trees * k.rows; ++e) leaf.push_back(draw_leaf());

    const std::vector<double> expected = ReferenceAttended(context, leaf, k.rows, k.begin);
    // One value past the range must stay untouched.
    std::vector<double> attended(expected.size() + 1, -7.0);
    AttendToContext(context, leaf.data(), k.rows, k.begin, k.rows, attended.data());
    ASSERT_EQ(std::memcmp(attended.data(), expected.data(), expected.size() * sizeof(double)), 0)
        << k.rows << " rows, " << k.contexts << " context rows, " << k.outputs << " outputs";
    EXPECT_EQ(attended.back(), -7.0);
  }
}

TEST(ContextAttentionTest, CountWeightsAreTheLogitWeights) {
  // inv_tau from the softest to the sharpest temperature allowed (row_tau 1e-6); counts up to
  // kMaxTokens + 1 (every tree shared), and a row that shares no leaf with any context row.
  const std::vector<double> inv_taus = {1e-3, 0.37, 1.0, 3.0, 1e6};
  const std::vector<std::vector<int>> rows = {
      {0, 0, 0}, {3, 0, 1, 3, 2, 2}, {kMaxTokens + 1, 0, 5, kMaxTokens, 1, kMaxTokens + 1}};
  for (double inv_tau : inv_taus) {
    for (const std::vector<int>& counts : rows) {
      const std::int64_t contexts = static_cast<std::int64_t>(counts.size());
      std::vector<float> logits, from_counts;
      int top = 0;
      for (int s : counts) {
        logits.push_back(static_cast<float>(s * inv_tau));
        from_counts.push_back(static_cast<float>(s));
        top = std::max(top, s);
      }
      const double expected = ContextWeights(logits.data(), contexts);
      const double got = CountContextWeights(from_counts.data(), contexts, top, inv_tau);
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof(double)), 0) << inv_tau;
      EXPECT_EQ(std::memcmp(from_counts.data(), logits.data(), logits.size() * sizeof(float)), 0)
          << inv_tau << ", top count " << top;
    }
  }
}

}  // namespace
}  // namespace tarnlight
