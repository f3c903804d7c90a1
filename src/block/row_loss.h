// One row's term of the block objective's loss model, shared by Refitter::EvaluateQ and the
// loss-only forward pass so that both add exactly the same numbers in the same order.
#pragma once

#include <cstddef>

namespace tarnlight {

// acc plus, for each output k in order, g[k] * y[k] + 0.5 * h[k] * y[k]^2, then (when
// `entropy`) lambda_ent * alpha[e] * log_alpha[e] for each of the row's H * T readout entries
// in order. kOutputs / kAttn fix K and H * T at compile time when positive (0: the run-time
// values), only so that the short loops unroll.
template <int kOutputs, int kAttn>
inline double AddRowLoss(double acc, const double* g, const double* h, const double* y, int outputs,
                         const float* alpha, const float* log_alpha, int attn, bool entropy,
                         double lambda_ent) {
  const int outs = kOutputs > 0 ? kOutputs : outputs;
  const int entries = kAttn > 0 ? kAttn : attn;
  for (int k = 0; k < outs; ++k) {
    const double yk = y[k];
    acc += g[k] * yk + 0.5 * h[k] * yk * yk;
  }
  if (entropy) {
    for (int e = 0; e < entries; ++e) acc += lambda_ent * alpha[e] * log_alpha[e];
  }
  return acc;
}

}  // namespace tarnlight
