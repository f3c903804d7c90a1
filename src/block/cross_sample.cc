// BlockTrainer::ApplyCrossSample (tier 3): each row attends to the fixed context rows by the
// number of trees in which they share its leaf, and the block output moves towards the
// attended outputs by the single step gamma that minimises the quadratic loss model. The
// attention and the move use the model's kernels, so the training scores are the scores
// prediction gives the training rows.
//
// The step is chosen on a seeded slice of rows held out of the block's fit: their gradients and
// Hessians are zero while the trees grow and the leaf values and attention are refitted, so
// the block's outputs on them are what it predicts for rows it never saw. Chosen on the rows the
// block was fitted on, moving an output towards its neighbours' always undoes part of that fit,
// so the step came out negative (no mixing) in every block.
#include <algorithm>
#include <cmath>

#include "block/block_trainer.h"
#include "core/parallel.h"
#include "model/attention_kernels.h"
#include "tarnlight/log.h"

namespace tarnlight {

namespace {

// Share of the rows each tier-3 block holds out of its fit to choose its step on. A tenth keeps
// 90 % of the rows for the fit (about what bagging at 0.9 costs) and still gives the one
// scalar step hundreds of rows on 10k-row sets; a fresh slice every block means every row is
// fitted on in most blocks.
constexpr double kHeldOutFraction = 0.1;

// Seeding constant of the held-out slice's stream, apart from the iteration's stream so that
// bagging and feature sampling draw exactly as in tier 2.
constexpr std::uint64_t kHeldOutStream = 0xD1B54A32D192ED03ULL;

}  // namespace

void BlockTrainer::HoldOutRows(int iter) {
  const std::int32_t n = num_rows_;
  const int k_out = num_outputs_;
  Rng rng(config_.seed * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(iter) * 0x85EBCA6BULL +
          kHeldOutStream);
  held_out_.assign(n, false);
  held_rows_.clear();
  for (std::int32_t i = 0; i < n; ++i) {
    if (rng.NextUnit() < kHeldOutFraction) {
      held_out_[i] = true;
      held_rows_.push_back(i);
    }
  }
  // Trees grow on the bag without the slice; a slice of every row leaves nothing to fit.
  grow_mask_ = bag_mask_.empty() ? std::vector<bool>(n, true) : bag_mask_;
  bool any = false;
  for (std::int32_t i = 0; i < n; ++i) {
    grow_mask_[i] = grow_mask_[i] && !held_out_[i];
    any = any || grow_mask_[i];
  }
  if (held_rows_.empty() || !any) {
    held_out_.clear();
    held_rows_.clear();
    grow_mask_.clear();
    return;
  }
  // Zero gradients and Hessians keep the slice out of every sum of the fit: the gate gradient,
  // the leaf values, the attention refits and the line search's Q.
  held_grad_.resize(held_rows_.size() * k_out);
  held_hess_.resize(held_rows_.size() * k_out);
  for (std::size_t r = 0; r < held_rows_.size(); ++r) {
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(held_rows_[r]) * k_out + k;
      held_grad_[r * k_out + k] = grad_[e];
      held_hess_[r * k_out + k] = hess_[e];
      grad_[e] = 0.0;
      hess_[e] = 0.0;
    }
  }
}

void BlockTrainer::RestoreHeldOutRows() {
  const int k_out = num_outputs_;
  for (std::size_t r = 0; r < held_rows_.size(); ++r) {
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(held_rows_[r]) * k_out + k;
      grad_[e] = held_grad_[r * k_out + k];
      hess_[e] = held_hess_[r * k_out + k];
    }
  }
}

void BlockTrainer::ApplyCrossSample() {
  cross_gamma_ = 0.0f;
  if (held_out_.empty()) return;  // no row to choose the step on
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

  // The quadratic model of the held-out rows' loss along delta = attended - y:
  // A gamma + B gamma^2 / 2.
  auto row_a = [&](std::int32_t i) {
    if (!held_out_[i]) return 0.0;
    double acc = 0.0;
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(i) * k_out + k;
      acc += (attended_[e] - y[e]) * std::fma(hess_[e], y[e], grad_[e]);
    }
    return acc;
  };
  const double a = ChunkedSum(n, k_out, row_a);
  const double b = ChunkedSum(n, k_out, [&](std::int32_t i) {
    if (!held_out_[i]) return 0.0;
    double acc = 0.0;
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(i) * k_out + k;
      const double delta = attended_[e] - y[e];
      acc += delta * delta * hess_[e];
    }
    return acc;
  });
  // A is a sum over a few hundred (on small sets a few dozen) rows, and its noise alone would
  // make half of the blocks step. The step is taken from A plus one standard error (the rows'
  // terms taken as independent): only a gain that stands out of that noise moves the outputs,
  // and a small one moves them by less.
  const double held = static_cast<double>(held_rows_.size());
  const double a_squares = ChunkedSum(n, k_out, [&](std::int32_t i) {
    const double term = row_a(i);
    return term * term;
  });
  const double a_error = std::sqrt(std::max(a_squares - a * a / held, 0.0));
  const double a_used = a + a_error;

  Log(LogLevel::DEBUG, "cross-sample: %zu held-out rows, A=%.6g +- %.6g B=%.6g, step %.6g",
      held_rows_.size(), a, a_error, b, b > 1e-30 ? -a_used / b : 0.0);
  if (b <= 1e-30) return;
  double gamma = -a_used / b;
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
