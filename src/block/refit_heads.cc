// Refitter::RefitHeads: clipped diagonal Newton steps on the readout and self-attention head
// logits from 64-chunk reductions over the rows, then the head weights and a forward pass.
#include <algorithm>
#include <cmath>

#include "block/chunk_slots.h"
#include "block/refit_lanes.h"
#include "block/refitter.h"

namespace tarnlight {

namespace {

// Newton step for one logit: the curvature is floored at eps_damping, so with a positive floor a
// head with no curvature does not divide by zero. The result is then held to [-clip, clip]; a clip
// of zero or less turns the limit off. With grad 3, curv 2 and clip 0.5, the raw step -1.5 becomes
// -0.5.
double HeadStep(double grad, double curv, const Config& config) {
  const double step = -grad / std::max(config.eps_damping, curv);
  const double clip = config.attn_step_clip;
  return clip > 0.0 ? std::min(std::max(step, -clip), clip) : step;
}

}  // namespace

// One-output form of the general loop in RefitHeads, for rows [begin, end). The local arrays need
// heads <= kMaxHeads.
void Refitter::ReadoutHeadSums(std::int64_t begin, std::int64_t end, double* slot) const {
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const float* rho = params_.rho.data();
  // The chains of slot[h] and slot[H + h], kept in locals: the same additions in the same order.
  double grad[kMaxHeads] = {};
  double curv[kMaxHeads] = {};
  for (std::int64_t i = begin; i < end; ++i) {
    const float* alpha = work_.alpha.data() + i * heads * tokens;
    const float* weight = work_.token_weight.data() + i * tokens;
    const float* mixed = work_.mixed_value.data() + i * tokens;
    const double res = work_.residual[i];
    const double hess = hess_[i];
    for (int h = 0; h < heads; ++h) {
      for (int t = 0; t < tokens; ++t) {
        // The difference and product are taken in float and widened only afterwards, as in the
        // general loop. For alpha 0.5, weight 0.25 and rho 0.5, c is 0.125.
        const float c = (alpha[h * tokens + t] - weight[t]) * rho[h];
        const double cm = static_cast<double>(c) * mixed[t];
        grad[h] += cm * res;
        curv[h] += cm * cm * hess;
      }
    }
  }
  // These assignments overwrite the slot, while the general loop adds into it and so needs slots
  // that start at zero.
  for (int h = 0; h < heads; ++h) {
    slot[h] = grad[h];
    slot[heads + h] = curv[h];
  }
}

// Both sets of logits step from the same state: the readout pass changes only rho_logit, so the
// self-attention pass still sees the residuals and token weights the readout pass saw. The weights
// and the outputs catch up together at the end.
void Refitter::RefitHeads() {
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const int outputs = params_.num_outputs;
  // Inner-loop terms per row: 2 heads, 8 tokens and 1 output give 16. The cast comes first so the
  // whole product is 64-bit. The self-attention pass multiplies by tokens once more, because each
  // query token sums over all tokens.
  const std::int64_t per_row = static_cast<std::int64_t>(heads) * tokens * outputs;

  // Readout head logits: d beta_t / d rho_logit_h = rho_h * (alpha_h,t - beta_t).
  std::vector<double> slots =
      ChunkSlots(num_rows_, 2 * heads, per_row, 65535,
                 [&](std::int64_t begin, std::int64_t end, double* slot) {
                   if (outputs == 1) {
                     ReadoutHeadSums(begin, end, slot);
                     return;
                   }
                   for (std::int64_t i = begin; i < end; ++i) {
                     const float* alpha = work_.alpha.data() + i * heads * tokens;
                     const float* weight = work_.token_weight.data() + i * tokens;
                     const float* mixed = work_.mixed_value.data() + i * tokens * outputs;
                     const double* res = work_.residual.data() + i * outputs;
                     const double* hess = hess_.data() + i * outputs;
                     for (int h = 0; h < heads; ++h) {
                       for (int t = 0; t < tokens; ++t) {
                         const float c = (alpha[h * tokens + t] - weight[t]) * params_.rho[h];
                         for (int k = 0; k < outputs; ++k) {
                           const double cm = static_cast<double>(c) * mixed[t * outputs + k];
                           slot[h] += cm * res[k];
                           slot[heads + h] += cm * cm * hess[k];
                         }
                       }
                     }
                   }
                 });
  // Workers are summed slot by slot before the chunks are folded, so each worker folds the same
  // numbers in the same order and arrives at the same step. Without a collective this does
  // nothing.
  SumOverWorkers(&slots);
  for (int h = 0; h < heads; ++h) {
    double grad = 0.0;
    double curv = 0.0;
    for (int c = 0; c < kNumChunks; ++c) {
      // Each chunk owns 2 * heads entries, gradients first and curvatures heads further on. With 2
      // heads, chunk 3 keeps head 1's gradient at 13 and its curvature at 15.
      grad += slots[c * 2 * heads + h];
      curv += slots[c * 2 * heads + heads + h];
    }
    params_.rho_logit[h] += static_cast<float>(HeadStep(grad, curv, config_));
  }

  // Self-attention head logits: head j's mixture M_j against the rho_a-weighted mean.
  const bool self_present = config_.tier >= 2 && !params_.self_query.empty();
  const double eta = config_.eta_attn;
  // With eta zero each c below would be zero, so the pass is skipped, yet self_present still
  // steers the forward pass. The branch contains a reduction, so all workers must agree on the
  // condition.
  if (self_present && eta > 0.0) {
    const std::size_t n = static_cast<std::size_t>(num_rows_);
    std::vector<double> self_slots = ChunkSlots(
        num_rows_, 2 * heads, per_row * tokens, 65535,
        [&](std::int64_t begin, std::int64_t end, double* slot) {
          // Scratch is local to the call, so chunks running at once share none of it, and the rows
          // of a chunk reuse it.
          std::vector<float> value(static_cast<std::size_t>(tokens) * outputs);
          std::vector<double> mix(static_cast<std::size_t>(heads) * tokens * outputs);
          std::vector<double> mean(static_cast<std::size_t>(tokens) * outputs);
          for (std::int64_t i = begin; i < end; ++i) {
            for (int t = 0; t < tokens; ++t) {
              // Leaf indices are stored token by token, all rows of one token together, unlike the
              // row-major arrays below.
              const int l = work_.leaf[t * n + i];
              float* v = value.data() + static_cast<std::size_t>(t) * outputs;
              // A row whose leaf index is out of range contributes a zero value for that token,
              // matching the value refit, which skips such rows.
              if (l >= 0 && l < params_.token_leaves[t]) {
                const float* src = params_.leaf_value.data() + params_.ValueIndex(t, l);
                std::copy(src, src + outputs, v);
              } else {
                std::fill(v, v + outputs, 0.0f);
              }
            }
            const float* sa = work_.self_attn.data() + i * heads * tokens * tokens;
            const float* weight = work_.token_weight.data() + i * tokens;
            const double* res = work_.residual.data() + i * outputs;
            const double* hess = hess_.data() + i * outputs;
            if (outputs == 1) {
              double spread[kMaxHeads];
              if (tokens == 8) {
                SelfHeadSpreadsEight(sa, value.data(), weight, params_.rho_a.data(), heads,
                                     spread);
              } else {
                SelfHeadSpreads(sa, value.data(), weight, params_.rho_a.data(), heads, tokens,
                                spread);
              }
              for (int j = 0; j < heads; ++j) {
                // Derivative of the output by logit j, as for a softmax-weighted mean. With rho_a
                // 0.5, eta 0.2 and spread 3, c is 0.3; a residual of 2 then adds 0.6 to the
                // gradient and a hess of 1 adds 0.09 to the curvature.
                const double c = params_.rho_a[j] * eta * spread[j];
                slot[j] += c * res[0];
                slot[heads + j] += c * c * hess[0];
              }
              continue;
            }
            // The mean accumulates over heads and must be cleared for each row; mix is overwritten
            // in full and needs no clearing.
            std::fill(mean.begin(), mean.end(), 0.0);
            for (int j = 0; j < heads; ++j) {
              for (int q = 0; q < tokens; ++q) {
                const float* row = sa + (j * tokens + q) * tokens;
                for (int k = 0; k < outputs; ++k) {
                  double acc = 0.0;
                  for (int u = 0; u < tokens; ++u) {
                    acc += static_cast<double>(row[u]) * value[u * outputs + k];
                  }
                  mix[(j * tokens + q) * outputs + k] = acc;
                  mean[q * outputs + k] += params_.rho_a[j] * acc;
                }
              }
            }
            // A second loop over the heads is needed because the mean is complete only after the
            // last head has been added.
            for (int j = 0; j < heads; ++j) {
              for (int k = 0; k < outputs; ++k) {
                double spread = 0.0;
                for (int q = 0; q < tokens; ++q) {
                  spread +=
                      weight[q] * (mix[(j * tokens + q) * outputs + k] - mean[q * outputs + k]);
                }
                const double c = params_.rho_a[j] * eta * spread;
                slot[j] += c * res[k];
                slot[heads + j] += c * c * hess[k];
              }
            }
          }
        });
    SumOverWorkers(&self_slots);
    for (int j = 0; j < heads; ++j) {
      double grad = 0.0;
      double curv = 0.0;
      for (int c = 0; c < kNumChunks; ++c) {
        grad += self_slots[c * 2 * heads + j];
        curv += self_slots[c * 2 * heads + heads + j];
      }
      params_.rho_a_logit[j] += static_cast<float>(HeadStep(grad, curv, config_));
    }
  }

  // Both updates must follow the logit steps and precede the forward pass, which takes params_.
  // Until here the gradients of all heads used the old weights.
  params_.UpdateRho();
  params_.UpdateRhoA();

  ForwardOpts opts{};
  opts.recompute_readout = false;
  opts.recompute_self_attn = self_present;
  // RefitValues scales each leaf's statistics and row moves by effective_weight, so these must
  // match the new head weights before it runs.
  opts.compute_effective_weight = true;
  // The next inner step moves the values first and recomputes the readout statistics for them
  // before it reads any; after the last step nothing reads them.
  opts.readout_gradients = false;
  opts.self_attn_gradients = false;
  opts.collect_head_maps = false;
  // Only head logits changed: the self-attention maps RefitSelfAttn's pass left in BlockWork
  // are those of the current self table, so only their mixing is redone.
  opts.self_attn_current = self_present;
  engine_.Forward(params_, readout_, self_, grad_, hess_, work_, false, opts);
}

}  // namespace tarnlight
