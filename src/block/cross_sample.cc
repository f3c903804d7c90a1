// BlockTrainer::ApplyCrossSample (tier 3): each row attends to the fixed context rows by the
// number of trees in which they share its leaf, and the block output moves towards the
// attended outputs by the single step gamma that minimises the quadratic loss model. The
// attention and the move use the model's kernels, so the training scores are the scores
// prediction gives the training rows.
#include <algorithm>
#include <cmath>

#include "block/block_trainer.h"
#include "core/parallel.h"
#include "model/attention_kernels.h"
#include "tarnlight/log.h"

namespace tarnlight {

void BlockTrainer::ApplyCrossSample() {
  const std::int32_t n = num_rows_;
  const int k_out = num_outputs_;
  const int trees = num_tokens_ + 1;  // the token trees and the gate tree
  const std::int64_t contexts = static_cast<std::int64_t>(context_rows_.size());
  // The block stores row_tau in single precision, and prediction divides by that.
  const double inv_tau = InverseRowTau(static_cast<float>(config_.row_tau));
  std::vector<double>& y = work_.output;
  // The context rows' outputs, [c][k], as prediction tabulates them.
  std::vector<double> context_outputs(static_cast<std::size_t>(contexts) * k_out);
  for (std::int64_t c = 0; c < contexts; ++c) {
    const double* row = y.data() + static_cast<std::size_t>(context_rows_[c]) * k_out;
    std::copy(row, row + k_out, context_outputs.data() + c * k_out);
  }
  // attended_[i][k]: the row's attended context output, computed as prediction computes it (a
  // row attends to every context row, itself included when it is one).
  attended_.assign(static_cast<std::size_t>(n) * k_out, 0.0);
  ForEachChunk(n, contexts * trees + 1, [&](int, std::int64_t begin, std::int64_t end) {
    std::vector<float> e(contexts);
    for (std::int64_t i = begin; i < end; ++i) {
      for (std::int64_t c = 0; c < contexts; ++c) {
        const std::int64_t row = context_rows_[c];
        int shared = 0;
        for (int u = 0; u < trees; ++u) {
          const std::size_t base = static_cast<std::size_t>(u) * n;
          shared += work_.leaf[base + i] == work_.leaf[base + row];
        }
        e[c] = static_cast<float>(shared * inv_tau);
      }
      const double inv_sum = ContextWeights(e.data(), contexts);
      for (int k = 0; k < k_out; ++k) {
        attended_[i * k_out + k] =
            AttendedOutput(e.data(), inv_sum, context_outputs.data(), contexts, k_out, k);
      }
    }
  });

  // The quadratic model of the loss along delta = attended - y: A gamma + B gamma^2 / 2.
  const double a = ChunkedSum(n, k_out, [&](std::int32_t i) {
    double acc = 0.0;
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(i) * k_out + k;
      acc += (attended_[e] - y[e]) * std::fma(hess_[e], y[e], grad_[e]);
    }
    return acc;
  });
  const double b = ChunkedSum(n, k_out, [&](std::int32_t i) {
    double acc = 0.0;
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(i) * k_out + k;
      const double delta = attended_[e] - y[e];
      acc += delta * delta * hess_[e];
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
  // The outputs move by the step the block stores, in single precision, as prediction applies it.
  cross_gamma_ = static_cast<float>(gamma);
  const double stored = cross_gamma_;
  for (std::size_t e = 0; e < y.size(); ++e) y[e] = CrossSampleMix(y[e], attended_[e], stored);
}

}  // namespace tarnlight
