// BlockTrainer::ApplyCrossSample (tier 3): each row attends to the fixed context rows by the
// number of trees in which they share its leaf, and the block output moves towards the
// attended outputs by the single step gamma that minimises the quadratic loss model.
#include <algorithm>
#include <cmath>

#include "block/block_trainer.h"
#include "core/parallel.h"
#include "tarnlight/log.h"

namespace tarnlight {

void BlockTrainer::ApplyCrossSample() {
  const std::int32_t n = num_rows_;
  const int k_out = num_outputs_;
  const int trees = num_tokens_ + 1;  // the token trees and the gate tree
  const std::int64_t contexts = static_cast<std::int64_t>(context_rows_.size());
  const double inv_tau = 1.0 / config_.row_tau;
  std::vector<double>& y = work_.output;
  cross_delta_.assign(static_cast<std::size_t>(n) * k_out, 0.0);

  ForEachChunk(n, contexts * trees + 1, [&](int, std::int64_t begin, std::int64_t end) {
    std::vector<float> logit(contexts);
    for (std::int64_t i = begin; i < end; ++i) {
      float top = -1e30f;
      for (std::int64_t c = 0; c < contexts; ++c) {
        const std::int64_t row = context_rows_[c];
        // A row never attends to itself; an index outside the rows is ignored the same way.
        if (row == i || row < 0 || row >= n) {
          logit[c] = -1e30f;
          continue;
        }
        int shared = 0;
        for (int u = 0; u < trees; ++u) {
          const std::size_t base = static_cast<std::size_t>(u) * n;
          shared += work_.leaf[base + i] == work_.leaf[base + row];
        }
        logit[c] = static_cast<float>(inv_tau * shared);
        top = std::max(top, logit[c]);
      }
      if (top < -1e29f) continue;  // no context row but itself: no delta
      double sum = 0.0;
      for (std::int64_t c = 0; c < contexts; ++c) {
        logit[c] = std::exp(logit[c] - top);
        sum += logit[c];
      }
      double* delta = cross_delta_.data() + i * k_out;
      for (std::int64_t c = 0; c < contexts; ++c) {
        const double w = logit[c] / (sum + 1e-30);
        if (w == 0.0) continue;
        const double* other = y.data() + static_cast<std::size_t>(context_rows_[c]) * k_out;
        for (int k = 0; k < k_out; ++k) delta[k] += w * other[k];
      }
      for (int k = 0; k < k_out; ++k) delta[k] -= y[i * k_out + k];
    }
  });

  // The quadratic model of the loss along the delta: A gamma + B gamma^2 / 2.
  const double a = ChunkedSum(n, k_out, [&](std::int32_t i) {
    double acc = 0.0;
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(i) * k_out + k;
      acc += cross_delta_[e] * std::fma(hess_[e], y[e], grad_[e]);
    }
    return acc;
  });
  const double b = ChunkedSum(n, k_out, [&](std::int32_t i) {
    double acc = 0.0;
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(i) * k_out + k;
      acc += cross_delta_[e] * cross_delta_[e] * hess_[e];
    }
    return acc;
  });

  cross_gamma_ = 0.0f;
  Log(LogLevel::DEBUG, "cross-sample: A=%.6g B=%.6g, step %.6g", a, b, b > 1e-30 ? -a / b : 0.0);
  if (b <= 1e-30) return;
  double gamma = -a / b;
  if (!(gamma < 1.0)) {
    gamma = 1.0;
  } else if (!(gamma > 0.0)) {
    return;
  }
  cross_gamma_ = static_cast<float>(gamma);
  for (std::size_t e = 0; e < y.size(); ++e) y[e] = std::fma(gamma, cross_delta_[e], y[e]);
}

}  // namespace tarnlight
