// Refitter::RefitReadout and Refitter::RefitSelfAttn: Newton steps on the readout queries and
// keys (or the direct scores), the token biases, the self-attention queries and keys and the
// pair biases, each followed by its table rebuild and a forward pass.
#include <algorithm>
#include <cmath>

#include "block/chunk_slots.h"
#include "block/refitter.h"
#include "block/small_solve.h"
#include "core/parallel.h"

namespace tarnlight {

namespace {

// The solve groups run on the calling thread when the rows they visit in total are few.
constexpr std::int64_t kSerialItemWork = 32767;

double ClipStep(double step, double clip) {
  return clip > 0.0 ? std::min(std::max(step, -clip), clip) : step;
}

// The curvature statistic c = eps + |J|^2 of a logit (J: the h-weighted change of the row's
// outputs per unit of the logit) treats the logit as if it moved alone, but every logit of a
// softmax moves in one step, and their output changes add up: the Newton step of each, taken
// together, overshoots by up to the number of logits. By Cauchy-Schwarz,
// |sum_k J_k dz_k|^2 <= (sum_k |J_k|) * sum_k |J_k| dz_k^2, so the curvature |J_k| * sum |J|
// makes the separate steps a bound of the joint quadratic model: taken together they lower it.
// Rewrites `count` consecutive curvature statistics of one softmax in place.
void CoupleSoftmaxCurvature(float* curv, int count, float eps) {
  // Each |J_k| is taken once and kept in place of its statistic until the rewrite.
  float total = 0.0f;
  for (int k = 0; k < count; ++k) {
    curv[k] = std::sqrt(std::max(curv[k] - eps, 0.0f));
    total += curv[k];
  }
  for (int k = 0; k < count; ++k) curv[k] = eps + curv[k] * total;
}

// Applies CoupleSoftmaxCurvature to every softmax of `stats` (rows of `count` statistics).
void CoupleCurvature(std::vector<float>& stats, int count, float eps) {
  const std::int64_t softmaxes = static_cast<std::int64_t>(stats.size()) / count;
  ParallelFor(0, softmaxes, 65535 / std::max(count, 1), [&](std::int64_t e) {
    CoupleSoftmaxCurvature(stats.data() + e * count, count, eps);
  });
}

// With several outputs each logit's J_k is a vector over the outputs, and the J_k of one
// softmax point different ways (each token's values lean towards other classes). The bound
// |sum_k J_k dz_k|^2 <= sum_k dz_k^2 sum_j |<J_k, J_j>| (the Schur test on their Gram matrix,
// inner products weighted by the Hessians) then is far tighter than |J_k| * sum |J|, which
// assumes them aligned and held the steps well below what the loss allows. With one output the
// two bounds are the same, and the statistics alone give it (CoupleSoftmaxCurvature).
// jac holds `count` vectors of `outputs` values; writes curv[k] = eps + sum_j |<J_k, J_j>|.
void CoupleGramCurvature(const float* jac, const double* hess, int count, int outputs, float eps,
                         float* curv) {
  for (int k = 0; k < count; ++k) {
    double total = 0.0;
    for (int j = 0; j < count; ++j) {
      double dot = 0.0;
      for (int c = 0; c < outputs; ++c) {
        dot += hess[c] * static_cast<double>(jac[k * outputs + c]) * jac[j * outputs + c];
      }
      total += std::fabs(dot);
    }
    curv[k] = eps + static_cast<float>(total);
  }
}

}  // namespace

void Refitter::CoupleReadoutCurvature() {
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const int outputs = params_.num_outputs;
  const float eps = static_cast<float>(config_.eps_damping);
  if (outputs == 1) {
    CoupleCurvature(work_.readout_curv, tokens, eps);
    return;
  }
  // J_t = rho_h alpha_t (mixed_t - sum_u alpha_u mixed_u), as the forward pass forms the
  // statistics.
  ForEachChunk(num_rows_, static_cast<std::int64_t>(heads) * tokens * tokens * outputs,
               [&](int, std::int64_t begin, std::int64_t end) {
                 std::vector<float> jac(static_cast<std::size_t>(tokens) * outputs);
                 std::vector<double> mean(outputs);
                 for (std::int64_t i = begin; i < end; ++i) {
                   const float* mixed = work_.mixed_value.data() + i * tokens * outputs;
                   const double* hess = hess_.data() + i * outputs;
                   for (int h = 0; h < heads; ++h) {
                     const std::size_t at = (static_cast<std::size_t>(i) * heads + h) * tokens;
                     const float* a = work_.alpha.data() + at;
                     for (int c = 0; c < outputs; ++c) {
                       double acc = 0.0;
                       for (int t = 0; t < tokens; ++t) {
                         acc += static_cast<double>(a[t]) * mixed[t * outputs + c];
                       }
                       mean[c] = acc;
                     }
                     for (int t = 0; t < tokens; ++t) {
                       const float w = params_.rho[h] * a[t];
                       for (int c = 0; c < outputs; ++c) {
                         jac[t * outputs + c] =
                             static_cast<float>(mixed[t * outputs + c] - mean[c]) * w;
                       }
                     }
                     CoupleGramCurvature(jac.data(), hess, tokens, outputs, eps,
                                         work_.readout_curv.data() + at);
                   }
                 }
               });
}

void Refitter::CoupleSelfCurvature() {
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const int outputs = params_.num_outputs;
  const float eps = static_cast<float>(config_.eps_damping);
  if (outputs == 1) {
    CoupleCurvature(work_.self_curv, tokens, eps);
    return;
  }
  // J_k = beta_q eta rho_a[h] S_qk (v_k - sum_u S_qu v_u) with the raw leaf values v, as the
  // forward pass forms the statistics.
  const double eta = config_.eta_attn;
  const std::int32_t n = num_rows_;
  ForEachChunk(
      n, static_cast<std::int64_t>(heads) * tokens * tokens * tokens * outputs,
      [&](int, std::int64_t begin, std::int64_t end) {
        std::vector<float> jac(static_cast<std::size_t>(tokens) * outputs);
        std::vector<float> value(static_cast<std::size_t>(tokens) * outputs);
        std::vector<double> mean(outputs);
        for (std::int64_t i = begin; i < end; ++i) {
          for (int t = 0; t < tokens; ++t) {
            const int l = work_.leaf[static_cast<std::size_t>(t) * n + i];
            const float* v = params_.leaf_value.data() + params_.ValueIndex(t, l);
            std::copy(v, v + outputs, value.data() + t * outputs);
          }
          const float* weight = work_.token_weight.data() + i * tokens;
          const double* hess = hess_.data() + i * outputs;
          for (int h = 0; h < heads; ++h) {
            for (int q = 0; q < tokens; ++q) {
              const std::size_t at =
                  ((static_cast<std::size_t>(i) * heads + h) * tokens + q) * tokens;
              const float* row = work_.self_attn.data() + at;
              for (int c = 0; c < outputs; ++c) {
                double acc = 0.0;
                for (int k = 0; k < tokens; ++k) {
                  acc += static_cast<double>(row[k]) * value[k * outputs + c];
                }
                mean[c] = acc;
              }
              const float head_weight = weight[q] * static_cast<float>(eta) * params_.rho_a[h];
              for (int k = 0; k < tokens; ++k) {
                const float w = head_weight * row[k];
                for (int c = 0; c < outputs; ++c) {
                  jac[k * outputs + c] = static_cast<float>(value[k * outputs + c] - mean[c]) * w;
                }
              }
              CoupleGramCurvature(jac.data(), hess, tokens, outputs, eps,
                                  work_.self_curv.data() + at);
            }
          }
        }
      });
}

void Refitter::RefitReadout() {
  // The leaf-value refit that precedes this step moved the mixed values and the residuals the
  // readout statistics were computed from (in a block's first step by far: its values start
  // as each token's own Newton step); the steps below need them for the current values.
  ForwardOpts refresh{};
  refresh.recompute_readout = false;
  refresh.self_attn_current = true;  // only the mixing of the new values is redone
  refresh.compute_effective_weight = false;
  refresh.self_attn_gradients = false;
  refresh.collect_head_maps = false;
  engine_.Forward(params_, readout_, self_, grad_, hess_, work_, false, refresh);

  CoupleReadoutCurvature();
  // The queries (or scores) and keys move first; the bias steps then start from the gradient
  // their moves left behind, so that the three groups do not each take the same step.
  const std::vector<double> bias_shift =
      params_.attention_mode == "score_tree" ? RefitScoreTree() : RefitQueriesAndKeys();

  // Token biases: one clipped diagonal Newton step per (head, token).
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const std::size_t width = static_cast<std::size_t>(heads) * tokens;
  std::vector<double> slots =
      ChunkSlots(num_rows_, 2 * width, static_cast<std::int64_t>(width), 65535,
                 [&](std::int64_t begin, std::int64_t end, double* slot) {
                   for (std::int64_t i = begin; i < end; ++i) {
                     const float* g = work_.readout_grad.data() + i * width;
                     const float* c = work_.readout_curv.data() + i * width;
                     for (std::size_t e = 0; e < width; ++e) {
                       slot[e] += g[e];
                       slot[width + e] += c[e];
                     }
                   }
                 });
  SumOverWorkers(&slots);
  for (int h = 0; h < heads; ++h) {
    for (int t = 0; t < tokens; ++t) {
      const std::size_t e = static_cast<std::size_t>(h) * tokens + t;
      double grad = 0.0;
      double curv = config_.eps_damping;
      for (int c = 0; c < kNumChunks; ++c) {
        grad += slots[c * 2 * width + e];
        curv += slots[c * 2 * width + width + e];
      }
      grad += bias_shift[e];
      const double step = ClipStep(-grad / curv, config_.attn_step_clip);
      params_.token_bias[h][t] += static_cast<float>(step);
    }
  }

  engine_.BuildReadoutLUT(params_, readout_);
  ForwardOpts opts{};
  opts.recompute_readout = true;
  opts.recompute_self_attn = false;
  opts.compute_effective_weight = false;
  opts.readout_gradients = false;
  opts.self_attn_gradients = config_.tier >= 2;
  opts.collect_head_maps = false;
  engine_.Forward(params_, readout_, self_, grad_, hess_, work_, false, opts);
}

std::vector<double> Refitter::RefitScoreTree() {
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const int gate = params_.num_tokens;  // the gate tree's index in csr_
  const double lambda_z = config_.lambda_z;
  std::vector<double> bias_shift(static_cast<std::size_t>(heads) * tokens, 0.0);
  for (int g = 0; g < params_.gate_leaves; ++g) {
    const std::int32_t count = csr_.LeafSize(gate, g);
    if (count == 0) continue;
    const std::int32_t* rows = csr_.LeafRows(gate, g);
    for (int h = 0; h < heads; ++h) {
      for (int t = 0; t < tokens; ++t) {
        float& z = params_.query[params_.QueryIndex(g, h) + t];
        double grad = lambda_z * z;
        double rows_curv = 0.0;
        for (std::int32_t r = 0; r < count; ++r) {
          const std::size_t e = (static_cast<std::size_t>(rows[r]) * heads + h) * tokens + t;
          grad += work_.readout_grad[e];
          rows_curv += work_.readout_curv[e];
        }
        const float step =
            static_cast<float>(-grad / std::max(config_.eps_damping, lambda_z + rows_curv));
        z += step;
        // The logit of these rows moved by the step: their bias gradient moves by curv * step.
        bias_shift[static_cast<std::size_t>(h) * tokens + t] += rows_curv * step;
      }
    }
  }
  return bias_shift;
}

namespace {

// Every d x d solve below belongs to one parameter vector (a system) and takes one contribution
// (r, c, partner vector u) per row of its leaf and partner token. A system meets only a few
// distinct partners - the leaves of the partner tokens, or the gate leaves - and b and A are
// linear in r and c for a fixed u, so the rows' r and c are first summed per (system, partner)
// in single precision and each distinct partner then enters the system once. The solves are
// grouped by head; each group sweeps all rows once, in ascending order, and adds every row to
// the sums of its own leaves' systems, so each row's statistics are read once per pass.
class PartnerSums {
 public:
  PartnerSums(int systems, int partners)
      : partners_(partners), sums_(static_cast<std::size_t>(systems) * partners) {}

  void Add(int system, int partner, float r, float c) {
    Sum& s = sums_[static_cast<std::size_t>(system) * partners_ + partner];
    s.r += r;
    s.c += c;
    s.met = true;
  }

  // Adds every partner the system met, in partner order, to solve.
  template <typename PartnerFn>
  void Fill(int system, PartnerFn&& partner_vector, SmallNewtonSolve& solve) const {
    const std::size_t base = static_cast<std::size_t>(system) * partners_;
    for (int p = 0; p < partners_; ++p) {
      const Sum& s = sums_[base + p];
      if (s.met) solve.Add(s.r, s.c, partner_vector(p));
    }
  }

  // Moves the pair's gradient sum by its curvature sum times dz: the gradient the pair sees
  // once its logit has moved by dz under the quadratic model. Pairs that never met stay.
  void Shift(int system, int partner, float dz) {
    Sum& s = sums_[static_cast<std::size_t>(system) * partners_ + partner];
    if (s.met) s.r += s.c * dz;
  }

  // Every worker's sums: a pair met when it met on any worker. A collective call.
  void SumOverWorkers(Collective* collective) {
    if (collective == nullptr) return;
    std::vector<double> packed(3 * sums_.size());
    for (std::size_t e = 0; e < sums_.size(); ++e) {
      packed[3 * e] = sums_[e].r;
      packed[3 * e + 1] = sums_[e].c;
      packed[3 * e + 2] = sums_[e].met ? 1.0 : 0.0;
    }
    collective->AllReduceSum(packed.data(), packed.size());
    for (std::size_t e = 0; e < sums_.size(); ++e) {
      sums_[e].r = static_cast<float>(packed[3 * e]);
      sums_[e].c = static_cast<float>(packed[3 * e + 1]);
      sums_[e].met = packed[3 * e + 2] > 0.0;
    }
  }

  // The pair's sums into r and c; false when the pair never met.
  bool Get(int system, int partner, float* r, float* c) const {
    const Sum& s = sums_[static_cast<std::size_t>(system) * partners_ + partner];
    *r = s.r;
    *c = s.c;
    return s.met;
  }

 private:
  // One (system, partner) pair's sums side by side, so that a row's addition touches one
  // cache line.
  struct Sum {
    float r = 0.0f;
    float c = 0.0f;
    bool met = false;
  };
  int partners_;
  std::vector<Sum> sums_;
};

double DotOf(const float* a, const float* b, int d) {
  double sum = 0.0;
  for (int j = 0; j < d; ++j) sum += static_cast<double>(a[j]) * b[j];
  return sum;
}

// How far the scaled dot product of a pair of vectors moved: s * (new_a . new_b - old_a . old_b).
double LogitMove(const float* new_a, const float* new_b, const float* old_a, const float* old_b,
                 int d, double scale) {
  return scale * (DotOf(new_a, new_b, d) - DotOf(old_a, old_b, d));
}

// Token leaves numbered across tokens: leaf l of token u is partner offset[u] + l.
std::vector<int> LeafOffsets(const std::vector<std::int32_t>& token_leaves, int tokens) {
  std::vector<int> offset(tokens + 1, 0);
  for (int u = 0; u < tokens; ++u) offset[u + 1] = offset[u] + token_leaves[u];
  return offset;
}

}  // namespace

std::vector<double> Refitter::RefitQueriesAndKeys() {
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const int d = params_.d_attn;
  const int gate_leaves = params_.gate_leaves;
  const std::int32_t n = num_rows_;
  const float eps = static_cast<float>(config_.eps_damping);
  // Over several workers the heads go one after the other: each reduces its sums in turn.
  const bool serial =
      collective_ != nullptr || static_cast<std::int64_t>(n) * tokens <= kSerialItemWork;
  const std::int16_t* leaf = work_.leaf.data();
  const std::int16_t* gate = leaf + static_cast<std::size_t>(tokens) * n;
  const std::vector<int> offset = LeafOffsets(params_.token_leaves, tokens);
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  const std::vector<float> old_query = params_.query;
  const std::vector<float> old_key = params_.key;

  // Queries, one group per head: every row of gate leaf g and every token t contribute to the
  // query of (g, h), with the row's key of token t as partner.
  std::vector<PartnerSums> query_sums(heads, PartnerSums(gate_leaves, offset[tokens]));
  ParallelForDynamic(0, heads, serial ? heads : 0, [&](std::int64_t group) {
    const int h = static_cast<int>(group);
    PartnerSums& sums = query_sums[h];
    for (std::int32_t i = 0; i < n; ++i) {
      const int g = gate[i];
      if (g < 0 || g >= gate_leaves) continue;
      const std::size_t stat = (static_cast<std::size_t>(i) * heads + h) * tokens;
      for (int t = 0; t < tokens; ++t) {
        const int l = leaf[static_cast<std::size_t>(t) * n + i];
        if (l < 0 || l >= params_.token_leaves[t]) continue;
        sums.Add(g, offset[t] + l, work_.readout_grad[stat + t], work_.readout_curv[stat + t]);
      }
    }
    sums.SumOverWorkers(collective_);
    auto key_of = [&](int p) {
      const int t =
          static_cast<int>(std::upper_bound(offset.begin(), offset.end(), p) - offset.begin()) - 1;
      return params_.key.data() + params_.KeyIndex(t, p - offset[t], h);
    };
    for (int g = 0; g < gate_leaves; ++g) {
      if (LeafEmpty(tokens, g)) continue;
      SmallNewtonSolve solve(d, static_cast<float>(config_.lambda_q));
      sums.Fill(g, key_of, solve);
      float* query = params_.query.data() + params_.QueryIndex(g, h);
      solve.Apply(query, eps);
      // The keys' solves start from the gradient the query's move left on each pair.
      const float* before = old_query.data() + params_.QueryIndex(g, h);
      for (int p = 0; p < offset[tokens]; ++p) {
        const float* key = key_of(p);
        sums.Shift(g, p, static_cast<float>(LogitMove(query, key, before, key, d, scale)));
      }
    }
  });

  // Keys, after every query is final, each head then adding up what its queries' and keys'
  // moves left on the gradient of each token bias.: the key of (t, l, h) takes one contribution per
  // row of leaf l of token t, with the row's gate leaf's new query as partner. The rows of leaf l
  // that lie in gate leaf g are exactly those that formed the query sum of (g, h) with partner (t,
  // l), in the same order, so that sum serves the key too.
  std::vector<double> bias_shift(static_cast<std::size_t>(heads) * tokens, 0.0);
  ParallelForDynamic(0, heads, serial ? heads : 0, [&](std::int64_t group) {
    const int h = static_cast<int>(group);
    const PartnerSums& sums = query_sums[h];
    for (int t = 0; t < tokens; ++t) {
      for (int l = 0; l < params_.token_leaves[t]; ++l) {
        if (LeafEmpty(t, l)) continue;
        SmallNewtonSolve solve(d, static_cast<float>(config_.lambda_k));
        for (int g = 0; g < gate_leaves; ++g) {
          float r = 0.0f;
          float c = 0.0f;
          if (sums.Get(g, offset[t] + l, &r, &c)) {
            solve.Add(r, c, params_.query.data() + params_.QueryIndex(g, h));
          }
        }
        solve.Apply(params_.key.data() + params_.KeyIndex(t, l, h), eps);
      }
    }
    for (int t = 0; t < tokens; ++t) {
      double& shift = bias_shift[static_cast<std::size_t>(h) * tokens + t];
      for (int l = 0; l < params_.token_leaves[t]; ++l) {
        const std::size_t at = params_.KeyIndex(t, l, h);
        for (int g = 0; g < gate_leaves; ++g) {
          float r = 0.0f;
          float c = 0.0f;
          if (!sums.Get(g, offset[t] + l, &r, &c)) continue;
          const std::size_t q_at = params_.QueryIndex(g, h);
          shift += c * LogitMove(params_.query.data() + q_at, params_.key.data() + at,
                                 old_query.data() + q_at, old_key.data() + at, d, scale);
        }
      }
    }
  });
  return bias_shift;
}

void Refitter::RefitSelfAttn() {
  if (config_.tier < 2 || params_.self_query.empty()) return;
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const int d = params_.d_attn;
  const std::int32_t n = num_rows_;
  const float eps = static_cast<float>(config_.eps_damping);
  const bool serial =
      collective_ != nullptr || static_cast<std::int64_t>(n) * tokens <= kSerialItemWork;
  const std::int16_t* leaf = work_.leaf.data();
  const std::vector<int> offset = LeafOffsets(params_.token_leaves, tokens);
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  CoupleSelfCurvature();
  const std::vector<float> old_query = params_.self_query;
  const std::vector<float> old_key = params_.self_key;
  // Per (head, query token, key token): how much the moves of the queries and keys shifted the
  // pair bias's gradient, so that the bias steps do not repeat them.
  std::vector<double> bias_shift(static_cast<std::size_t>(heads) * tokens * tokens, 0.0);

  // One system per (token t, leaf l, head h). As a query, token t in leaf l meets every key
  // token u of the row in its leaf l': the pair sums grad[h][t][u] over the rows in leaf l of t
  // and leaf l' of u. As a key it meets every query token u: grad[h][u][t] over the same rows,
  // in the same order, which is the query sum of (u, l') with partner (t, l). So one sweep of the
  // rows per head gathers the query sums, the head's queries are solved from them, and then its
  // keys from the same sums read across, with the new queries as partners (a head's systems
  // never read another head's vectors).
  ParallelForDynamic(0, heads, serial ? heads : 0, [&](std::int64_t group) {
    const int h = static_cast<int>(group);
    std::vector<PartnerSums> sums;
    for (int t = 0; t < tokens; ++t) sums.emplace_back(params_.token_leaves[t], offset[tokens]);
    std::vector<int> partner_index(tokens);
    for (std::int32_t i = 0; i < n; ++i) {
      for (int u = 0; u < tokens; ++u) {
        const int lu = leaf[static_cast<std::size_t>(u) * n + i];
        partner_index[u] = lu >= 0 && lu < params_.token_leaves[u] ? offset[u] + lu : -1;
      }
      const std::size_t head_base = (static_cast<std::size_t>(i) * heads + h) * tokens;
      for (int t = 0; t < tokens; ++t) {
        if (partner_index[t] < 0) continue;
        const int l = partner_index[t] - offset[t];
        for (int u = 0; u < tokens; ++u) {
          if (partner_index[u] < 0) continue;
          const std::size_t stat = (head_base + t) * tokens + u;
          sums[t].Add(l, partner_index[u], work_.self_grad[stat], work_.self_curv[stat]);
        }
      }
    }
    for (PartnerSums& s : sums) s.SumOverWorkers(collective_);
    // Token u and its leaf for a global partner index p.
    auto token_of = [&](int p) {
      return static_cast<int>(std::upper_bound(offset.begin(), offset.end(), p) - offset.begin()) -
             1;
    };
    const float lambda_q = static_cast<float>(config_.lambda_q);
    const float lambda_k = static_cast<float>(config_.lambda_k);
    auto key_of = [&](int p) {
      const int u = token_of(p);
      return params_.self_key.data() + params_.KeyIndex(u, p - offset[u], h);
    };
    for (int t = 0; t < tokens; ++t) {
      for (int l = 0; l < params_.token_leaves[t]; ++l) {
        if (LeafEmpty(t, l)) continue;
        SmallNewtonSolve system(d, lambda_q);
        sums[t].Fill(l, key_of, system);
        float* query = params_.self_query.data() + params_.KeyIndex(t, l, h);
        system.Apply(query, eps);
        // The keys' solves start from the gradient the query's move left on each pair.
        const float* before = old_query.data() + params_.KeyIndex(t, l, h);
        for (int p = 0; p < offset[tokens]; ++p) {
          const float* key = key_of(p);
          sums[t].Shift(l, p, static_cast<float>(LogitMove(query, key, before, key, d, scale)));
        }
      }
    }
    for (int t = 0; t < tokens; ++t) {
      for (int l = 0; l < params_.token_leaves[t]; ++l) {
        if (LeafEmpty(t, l)) continue;
        SmallNewtonSolve system(d, lambda_k);
        for (int p = 0; p < offset[tokens]; ++p) {
          const int u = token_of(p);
          float r = 0.0f;
          float c = 0.0f;
          if (sums[u].Get(p - offset[u], offset[t] + l, &r, &c)) {
            system.Add(r, c, params_.self_query.data() + params_.KeyIndex(u, p - offset[u], h));
          }
        }
        system.Apply(params_.self_key.data() + params_.KeyIndex(t, l, h), eps);
      }
    }
    for (int q = 0; q < tokens; ++q) {
      for (int a = 0; a < params_.token_leaves[q]; ++a) {
        const std::size_t q_at = params_.KeyIndex(q, a, h);
        for (int k = 0; k < tokens; ++k) {
          double& shift = bias_shift[(static_cast<std::size_t>(h) * tokens + q) * tokens + k];
          for (int b = 0; b < params_.token_leaves[k]; ++b) {
            float r = 0.0f;
            float c = 0.0f;
            if (!sums[q].Get(a, offset[k] + b, &r, &c)) continue;
            const std::size_t k_at = params_.KeyIndex(k, b, h);
            shift += c * LogitMove(params_.self_query.data() + q_at, params_.self_key.data() + k_at,
                                   old_query.data() + q_at, old_key.data() + k_at, d, scale);
          }
        }
      }
    }
  });

  // Pair biases: one clipped diagonal Newton step per (head, query token, key token).
  const std::size_t width = static_cast<std::size_t>(heads) * tokens * tokens;
  std::vector<double> slots =
      ChunkSlots(num_rows_, 2 * width, static_cast<std::int64_t>(width), 65535,
                 [&](std::int64_t begin, std::int64_t end, double* slot) {
                   for (std::int64_t i = begin; i < end; ++i) {
                     const float* g = work_.self_grad.data() + i * width;
                     const float* c = work_.self_curv.data() + i * width;
                     for (std::size_t e = 0; e < width; ++e) {
                       slot[e] += g[e];
                       slot[width + e] += c[e];
                     }
                   }
                 });
  SumOverWorkers(&slots);
  for (std::size_t e = 0; e < width; ++e) {
    double grad = bias_shift[e];
    double curv = config_.eps_damping;
    for (int c = 0; c < kNumChunks; ++c) {
      grad += slots[c * 2 * width + e];
      curv += slots[c * 2 * width + width + e];
    }
    const float step = static_cast<float>(ClipStep(-grad / curv, config_.attn_step_clip));
    params_.pair_bias[e / tokens][e % tokens] += step;
  }

  engine_.BuildSelfAttnLUT(params_, self_);
  ForwardOpts opts{};
  opts.recompute_readout = false;
  opts.recompute_self_attn = true;
  opts.compute_effective_weight = false;
  opts.readout_gradients = false;
  opts.self_attn_gradients = false;
  // The maps of the refitted self-attention feed the diversity term of the next gradients.
  opts.collect_head_maps = true;
  engine_.Forward(params_, readout_, self_, grad_, hess_, work_, false, opts);
}

}  // namespace tarnlight
