// LineSearch: snapshot, acceptance test, geometric backtracking and rollback.
#include "block/line_search.h"

#include <cmath>
#include <cstring>

#include "tarnlight/log.h"

namespace tarnlight {

namespace {

// A step passes when Q rose by at most this fraction of |Q before| (plus 1e-12 for Q near 0).
// Q sums up to millions of row terms in double, and evaluating the same state through another
// order of operations (the refit updates outputs in place, a forward pass recomputes them)
// moves it by up to about rows * 1.1e-16 relative: 1e-10 at a million rows, far above an
// absolute 1e-12, which made unchanged states fail the test. 1e-9 stays above that rounding
// for any row count a block trains on, and an accepted rise of a billionth of the block's
// modelled gain costs nothing measurable.
constexpr double kRelativeTolerance = 1e-9;

// x = saved * (1 - a) + trial * a per element, in double with one fused multiply-add. Vectors
// that are empty in either copy are left alone.
void Blend(const std::vector<float>& saved, const std::vector<float>& trial, double a,
           std::vector<float>& out) {
  if (saved.empty() || trial.empty() || saved.size() != trial.size()) return;
  out.resize(trial.size());
  for (std::size_t e = 0; e < trial.size(); ++e) {
    out[e] = static_cast<float>(
        std::fma(static_cast<double>(saved[e]), 1.0 - a, static_cast<double>(trial[e]) * a));
  }
}

void BlendEach(const std::vector<std::vector<float>>& saved,
               const std::vector<std::vector<float>>& trial, double a,
               std::vector<std::vector<float>>& out) {
  if (saved.size() != trial.size()) return;
  out.resize(trial.size());
  for (std::size_t v = 0; v < trial.size(); ++v) Blend(saved[v], trial[v], a, out[v]);
}

// True when the parameters a probe blends hold the same bytes in a and b (leaf values never
// change during the search).
bool SameAttention(const BlockParams& a, const BlockParams& b) {
  auto same = [](const std::vector<float>& x, const std::vector<float>& y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
  };
  auto same_each = [&](const std::vector<std::vector<float>>& x,
                       const std::vector<std::vector<float>>& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t v = 0; v < x.size(); ++v) {
      if (!same(x[v], y[v])) return false;
    }
    return true;
  };
  return same(a.leaf_value, b.leaf_value) && same(a.query, b.query) && same(a.key, b.key) &&
         same(a.self_query, b.self_query) && same(a.self_key, b.self_key) &&
         same_each(a.token_bias, b.token_bias) && same(a.rho_logit, b.rho_logit) &&
         same_each(a.pair_bias, b.pair_bias) && same(a.rho_a_logit, b.rho_a_logit);
}

}  // namespace

LineSearch::LineSearch(const Config& config, Refitter& refitter, BlockParams& params,
                       BlockWork& work, AttentionEngine& engine, ReadoutLUT& readout,
                       SelfAttnLUT& self, const std::vector<double>& grad,
                       const std::vector<double>& hess)
    : config_(config),
      refitter_(refitter),
      params_(params),
      work_(work),
      engine_(engine),
      readout_(readout),
      self_(self),
      grad_(grad),
      hess_(hess) {}

void LineSearch::SaveState() { saved_ = params_; }

void LineSearch::RebuildTables() {
  engine_.BuildReadoutLUT(params_, readout_);
  if (config_.tier >= 2) engine_.BuildSelfAttnLUT(params_, self_);
}

void LineSearch::RebuildAndForward(const ForwardOpts& opts) {
  RebuildTables();
  engine_.Forward(params_, readout_, self_, grad_, hess_, work_, false, opts);
}

bool LineSearch::Check(double q_before, bool attention_step) {
  ++stats_.checks;
  stats_.attention_checks += attention_step;
  const double q_after = refitter_.EvaluateQ();
  const double threshold = q_before + kRelativeTolerance * std::fabs(q_before) + 1e-12;
  kept_full_step_ = q_after <= threshold;
  kept_q_ = q_after;
  if (kept_full_step_) {
    ++stats_.full_step_accepted;
    stats_.attention_full_step_accepted += attention_step;
    return true;
  }
  Log(LogLevel::DEBUG, "LineSearch: Q increased %.6g -> %.6g, backtracking", q_before, q_after);
  // The pass that ends the search writes every field, the refit's arrays included (a uniform
  // block of a large training set may have come without them).
  work_.AddRefitArrays();

  // Everything, for the pass that ends every non-trivial exit: the head maps then describe the
  // parameters kept rather than the step that was shortened or undone.
  const ForwardOpts final_opts{};

  const BlockParams trial = params_;
  // The previous probe's parameters and Q: a probe whose blend lands on exactly the same
  // parameters (as when the refit moved no attention parameter) has the same Q.
  BlockParams previous;
  double previous_q = 0.0;
  for (int b = 1; b - 1 < config_.max_backtrack; ++b) {
    const double a = std::pow(config_.beta_ls, b);
    Blend(saved_.leaf_value, trial.leaf_value, a, params_.leaf_value);
    Blend(saved_.query, trial.query, a, params_.query);
    Blend(saved_.key, trial.key, a, params_.key);
    Blend(saved_.self_query, trial.self_query, a, params_.self_query);
    Blend(saved_.self_key, trial.self_key, a, params_.self_key);
    BlendEach(saved_.token_bias, trial.token_bias, a, params_.token_bias);
    Blend(saved_.rho_logit, trial.rho_logit, a, params_.rho_logit);
    BlendEach(saved_.pair_bias, trial.pair_bias, a, params_.pair_bias);
    Blend(saved_.rho_a_logit, trial.rho_a_logit, a, params_.rho_a_logit);
    params_.UpdateRho();
    params_.UpdateRhoA();

    // The probe needs only Q: a loss-only pass computes it without writing BlockWork, whose
    // rows the pass that ends the search rewrites in full either way.
    double q = previous_q;
    if (b == 1 || !SameAttention(previous, params_)) {
      RebuildTables();
      q = refitter_.AddPenalties(refitter_.SumOverWorkers(
          engine_.ForwardLoss(params_, readout_, self_, grad_, hess_, work_)));
      previous = params_;
      previous_q = q;
    }
    if (q <= threshold) {
      Log(LogLevel::DEBUG, "LineSearch: backtrack %d steps, Q=%.6g", b, q);
      ++stats_.shortened_accepted;
      engine_.Forward(params_, readout_, self_, grad_, hess_, work_, false, final_opts);
      return true;
    }
  }

  Log(LogLevel::DEBUG, "LineSearch: rollback to post-B1 state");
  ++stats_.rollbacks;
  params_ = saved_;
  RebuildAndForward(final_opts);
  return false;
}

}  // namespace tarnlight
