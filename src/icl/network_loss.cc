// The in-context network's training loss: the weighted mean over the query rows of binary
// log-loss, softmax cross-entropy or squared error on standardised labels, and its gradient
// with respect to the logits.
#include <algorithm>
#include <cmath>

#include "icl/network.h"
#include "icl/network_params.h"

namespace tarnlight {
namespace icl {

// Accumulates the query rows' loss in two passes: the first sums their weights, the second adds
// each row's term scaled by its share of that sum. The gradient is cleared before the early
// returns, so context rows, and calls with no query rows or no positive weight, leave zeros there.
// The logits must already be in the workspace, one group of num_out per batch row. A null grad_out
// yields the loss alone.
double IclNetwork::Loss(const IclModel& model, const Batch& batch, const Workspace& ws,
                        float* grad_out) const {
  const int num_out = dims.num_outputs;
  const std::int32_t rows = batch.num_rows;
  const std::int32_t context = batch.num_context;
  if (grad_out != nullptr) {
    std::fill(grad_out, grad_out + static_cast<std::int64_t>(rows) * num_out, 0.0f);
  }
  if (context >= rows) return 0.0;
  double total_weight = 0.0;
  for (std::int32_t b = context; b < rows; ++b) {
    total_weight += batch.weight != nullptr ? static_cast<double>(batch.weight[b]) : 1.0;
  }
  if (total_weight <= 0.0) return 0.0;  // a NaN weight sum goes on to a non-finite loss
  const double inv_weight = 1.0 / total_weight;
  const bool binary = dims.classification && num_out == 1;
  const bool softmax = dims.classification && num_out >= 2;

  double loss = 0.0;
  for (std::int32_t b = context; b < rows; ++b) {
    const double coef =
        batch.weight != nullptr ? static_cast<double>(batch.weight[b]) * inv_weight : inv_weight;
    const float* logit = ws.logits.data() + static_cast<std::int64_t>(b) * num_out;
    float* grad = grad_out != nullptr ? grad_out + static_cast<std::int64_t>(b) * num_out : nullptr;
    if (binary) {
      const double l = logit[0];
      const double h = batch.y[b] > 0.5f ? 1.0 : 0.0;
      if (grad != nullptr) grad[0] = static_cast<float>((1.0 / (std::exp(-l) + 1.0) - h) * coef);
      // Equals log(1 + exp(l)) - l * h, but exp never sees a positive argument: l = 1000 with h =
      // 0 gives 1000 instead of infinity. For l = 2 and h = 1 it is log1p(exp(-2)), about 0.127.
      loss = std::fma(coef, (std::max(l, 0.0) - l * h) + std::log1p(std::exp(-std::fabs(l))), loss);
    } else if (softmax) {
      const int target = LabelClass(batch.y[b], dims.num_classes);
      // Subtracting the largest logit keeps the exponents at or below zero, so exp cannot
      // overflow. Logits 1000 and 999 give a sum of about 1.368 and a log_sum of 0.313, which is
      // the loss when class 0 is the target.
      double top = logit[0];
      for (int j = 1; j < num_out; ++j) top = std::max(top, static_cast<double>(logit[j]));
      double sum = 0.0;
      for (int j = 0; j < num_out; ++j) sum += std::exp(logit[j] - top);
      const double log_sum = std::log(sum);
      if (grad != nullptr) {
        for (int j = 0; j < num_out; ++j) {
          const double p = std::exp(logit[j] - (log_sum + top));
          grad[j] = static_cast<float>((p - (j == target ? 1.0 : 0.0)) * coef);
        }
      }
      loss = std::fma(coef, log_sum + top - logit[target], loss);
    } else {
      // The logit predicts the standardised label: with label 7, mean 5, deviation 2 and logit 1.5
      // the residual is 0.5, adding 0.125 * coef. The one half in the loss makes the gradient
      // plain residual * coef.
      const double residual =
          static_cast<double>(logit[0]) - (batch.y[b] - model.label_mean) / model.label_std;
      if (grad != nullptr) grad[0] = static_cast<float>(residual * coef);
      loss = std::fma(residual, 0.5 * coef * residual, loss);
    }
  }
  return loss;
}

}  // namespace icl
}  // namespace tarnlight
