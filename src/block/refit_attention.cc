// Refitter::RefitReadout and Refitter::RefitSelfAttn: Newton steps on the readout queries and
// keys (or the direct scores), the token biases, the self-attention queries and keys and the
// pair biases, each followed by its table rebuild and a forward pass.
#include <algorithm>
#include <cmath>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "block/chunk_slots.h"
#include "block/refit_lanes.h"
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

// Couples every softmax of `stats` (rows of `count` statistics) in place, eight softmaxes at
// a time when they have eight logits.
void CoupleCurvature(std::vector<float>& stats, int count, float eps) {
  const std::int64_t softmaxes = static_cast<std::int64_t>(stats.size()) / count;
  if (count == 8) {
    const std::int64_t groups = softmaxes / 8;
    ParallelFor(0, groups, 65535 / 64, [&](std::int64_t e) {
      float* group = stats.data() + e * 64;
      CoupleEightSoftmaxes(group, 8, eps, group);
    });
    for (std::int64_t e = groups * 8; e < softmaxes; ++e) {
      CoupleSoftmaxCurvature(stats.data() + e * 8, 8, eps, stats.data() + e * 8);
    }
    return;
  }
  ParallelFor(0, softmaxes, 65535 / std::max(count, 1), [&](std::int64_t e) {
    float* softmax = stats.data() + e * count;
    CoupleSoftmaxCurvature(softmax, count, eps, softmax);
  });
}

// The one-output coupling of `softmaxes` consecutive softmaxes of `count` logits at curv, into
// out (which may be curv).
void CoupleSoftmaxes(const float* curv, int softmaxes, int count, float eps, float* out) {
  int s = 0;
  if (count == 8) {
    for (; s + 8 <= softmaxes; s += 8) CoupleEightSoftmaxes(curv + s * 8, 8, eps, out + s * 8);
  }
  for (; s < softmaxes; ++s) CoupleSoftmaxCurvature(curv + s * count, count, eps, out + s * count);
}

// With several outputs each logit's J_k is a vector over the outputs, and the J_k of one
// softmax point different ways (each token's values lean towards other classes). The bound
// |sum_k J_k dz_k|^2 <= sum_k dz_k^2 sum_j |<J_k, J_j>| (the Schur test on their Gram matrix,
// inner products weighted by the Hessians) then is far tighter than |J_k| * sum |J|, which
// assumes them aligned and held the steps well below what the loss allows. With one output the
// two bounds are the same, and the statistics alone give it (refit_lanes.h).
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
  // met[system * partners + partner] is nonzero for the pairs some row (of any worker) forms:
  // only those have sums. The table outlives the sums.
  PartnerSums(int systems, int partners, const std::uint8_t* met)
      : partners_(partners), met_(met), sums_(static_cast<std::size_t>(systems) * partners) {}

  // Adds r[u] and c[u] to the pair (system, partner[u]) for every u < count with
  // partner[u] >= 0.
  void AddRow(int system, const int* partner, int count, const float* r, const float* c) {
    Sum* row = sums_.data() + static_cast<std::size_t>(system) * partners_;
    for (int u = 0; u < count; ++u) {
      const int p = partner[u];
      if (p < 0) continue;
      row[p].r += r[u];
      row[p].c += c[u];
    }
  }

  // AddRow for eight partners, none of them negative: each pair's two sums take their terms as
  // one two-lane addition, the same two single-precision additions.
  void AddEight(int system, const int* partner, const float* r, const float* c) {
#if defined(__AVX2__)
    Sum* row = sums_.data() + static_cast<std::size_t>(system) * partners_;
    const __m256 rv = _mm256_loadu_ps(r);
    const __m256 cv = _mm256_loadu_ps(c);
    // Lanes (r0, c0, r1, c1 | r4, c4, r5, c5) and (r2, c2, r3, c3 | r6, c6, r7, c7).
    const __m256 lo = _mm256_unpacklo_ps(rv, cv);
    const __m256 hi = _mm256_unpackhi_ps(rv, cv);
    const __m128 pair[4] = {_mm256_castps256_ps128(lo), _mm256_castps256_ps128(hi),
                            _mm256_extractf128_ps(lo, 1), _mm256_extractf128_ps(hi, 1)};
    for (int q = 0; q < 4; ++q) {
      AddPair(row + partner[2 * q], pair[q]);
      AddPair(row + partner[2 * q + 1], _mm_movehl_ps(pair[q], pair[q]));
    }
#else
    AddRow(system, partner, 8, r, c);
#endif
  }

  // Adds every partner the system met, in partner order, to solve.
  template <typename PartnerFn>
  void Fill(int system, PartnerFn&& partner_vector, SmallNewtonSolve& solve) const {
    const std::size_t base = static_cast<std::size_t>(system) * partners_;
    for (int p = 0; p < partners_; ++p) {
      const Sum& s = sums_[base + p];
      if (met_[base + p]) solve.Add(s.r, s.c, partner_vector(p));
    }
  }

  // Moves the pair's gradient sum by its curvature sum times dz: the gradient the pair sees
  // once its logit has moved by dz under the quadratic model. Pairs that never met stay.
  void Shift(int system, int partner, float dz) {
    const std::size_t at = static_cast<std::size_t>(system) * partners_ + partner;
    if (met_[at]) sums_[at].r += sums_[at].c * dz;
  }

  // Every worker's sums. A collective call.
  void SumOverWorkers(Collective* collective) {
    if (collective == nullptr) return;
    std::vector<double> packed(2 * sums_.size());
    for (std::size_t e = 0; e < sums_.size(); ++e) {
      packed[2 * e] = sums_[e].r;
      packed[2 * e + 1] = sums_[e].c;
    }
    collective->AllReduceSum(packed.data(), packed.size());
    for (std::size_t e = 0; e < sums_.size(); ++e) {
      sums_[e].r = static_cast<float>(packed[2 * e]);
      sums_[e].c = static_cast<float>(packed[2 * e + 1]);
    }
  }

  // The pair's sums into r and c; false when the pair never met.
  bool Get(int system, int partner, float* r, float* c) const {
    const std::size_t at = static_cast<std::size_t>(system) * partners_ + partner;
    *r = sums_[at].r;
    *c = sums_[at].c;
    return met_[at] != 0;
  }

 private:
  // One (system, partner) pair's sums side by side, so that a row's addition touches 8 bytes.
  struct Sum {
    float r = 0.0f;
    float c = 0.0f;
  };
#if defined(__AVX2__)
  // s.r += lane 0, s.c += lane 1.
  static void AddPair(Sum* s, __m128 terms) {
    const __m128 sums = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(s), _mm_castps_si128(_mm_add_ps(sums, terms)));
  }
#endif
  int partners_;
  const std::uint8_t* met_;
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

bool Refitter::RowPartners(std::int32_t i, const std::vector<int>& offset, int* partner) const {
  const std::size_t n = static_cast<std::size_t>(num_rows_);
  const std::int16_t* leaf = work_.leaf.data() + i;
  const std::int32_t* leaves = params_.token_leaves.data();
  const int* first = offset.data();
  const int tokens = params_.num_tokens;
  bool all_valid = true;
  for (int u = 0; u < tokens; ++u) {
    const int l = leaf[u * n];
    const bool valid = l >= 0 && l < leaves[u];
    partner[u] = valid ? first[u] + l : -1;
    all_valid = all_valid && valid;
  }
  return all_valid;
}

void Refitter::BuildPairTables() {
  const int tokens = params_.num_tokens;
  const int gate_leaves = params_.gate_leaves;
  const std::int32_t n = num_rows_;
  const std::vector<int> offset = LeafOffsets(params_.token_leaves, tokens);
  const std::size_t leaves = static_cast<std::size_t>(offset[tokens]);
  const bool self = config_.tier >= 2 && !params_.self_query.empty();
  readout_pairs_.assign(gate_leaves * leaves, 0);
  self_pairs_.assign(self ? leaves * leaves : 0, 0);
  const std::int16_t* gate = work_.leaf.data() + static_cast<std::size_t>(tokens) * n;
  int partner[kMaxTokens];
  for (std::int32_t i = 0; i < n; ++i) {
    RowPartners(i, offset, partner);
    const int g = gate[i];
    for (int t = 0; t < tokens; ++t) {
      if (partner[t] < 0) continue;
      if (g >= 0 && g < gate_leaves) readout_pairs_[g * leaves + partner[t]] = 1;
      if (!self) continue;
      std::uint8_t* row = self_pairs_.data() + partner[t] * leaves;
      for (int u = 0; u < tokens; ++u) {
        if (partner[u] >= 0) row[partner[u]] = 1;
      }
    }
  }
  if (collective_ != nullptr) {
    for (std::vector<std::uint8_t>* table : {&readout_pairs_, &self_pairs_}) {
      std::vector<std::int64_t> any(table->begin(), table->end());
      collective_->AllReduceMax(any.data(), any.size());
      std::copy(any.begin(), any.end(), table->begin());
    }
  }
  pairs_ready_ = true;
}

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
  if (!pairs_ready_) BuildPairTables();
  std::vector<PartnerSums> query_sums(
      heads, PartnerSums(gate_leaves, offset[tokens], readout_pairs_.data()));
  ParallelForDynamic(0, heads, serial ? heads : 0, [&](std::int64_t group) {
    const int h = static_cast<int>(group);
    PartnerSums& sums = query_sums[h];
    int partner[kMaxTokens];
    for (std::int32_t i = 0; i < n; ++i) {
      const int g = gate[i];
      if (g < 0 || g >= gate_leaves) continue;
      const bool all_valid = RowPartners(i, offset, partner);
      const std::size_t stat = (static_cast<std::size_t>(i) * heads + h) * tokens;
      const float* grad = work_.readout_grad.data() + stat;
      const float* curv = work_.readout_curv.data() + stat;
      if (all_valid && tokens == 8) {
        sums.AddEight(g, partner, grad, curv);
      } else {
        sums.AddRow(g, partner, tokens, grad, curv);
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
  const std::vector<int> offset = LeafOffsets(params_.token_leaves, tokens);
  const int systems = offset[tokens];
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  // With one output each row's curvature statistics are coupled as the sweep below reads them
  // (they are read nowhere else); with several the Gram bound needs the values and weights of
  // the row, and is formed over all rows first.
  const bool couple_in_sweep = params_.num_outputs == 1;
  if (!couple_in_sweep) CoupleSelfCurvature();
  if (!pairs_ready_) BuildPairTables();
  const std::vector<float> old_query = params_.self_query;
  const std::vector<float> old_key = params_.self_key;
  // Per (head, query token, key token): how much the moves of the queries and keys shifted the
  // pair bias's gradient, so that the bias steps do not repeat them.
  std::vector<double> bias_shift(static_cast<std::size_t>(heads) * tokens * tokens, 0.0);
  // The pair biases' gradient and curvature sums per row chunk, laid out as ChunkSlots lays
  // them out (chunk c: the H * T * T gradient sums, then the curvature sums): the sweep adds
  // each row's statistics to its chunk's sums, in row order from 0, as it reads them.
  const std::size_t pairs = static_cast<std::size_t>(tokens) * tokens;
  const std::size_t width = heads * pairs;
  std::vector<double> slots(kNumChunks * 2 * width, 0.0);

  // One system per (token t, leaf l, head h), numbered offset[t] + l like the partners. As a
  // query, token t in leaf l meets every key token u of the row in its leaf l': the pair sums
  // grad[h][t][u] over the rows in leaf l of t and leaf l' of u. As a key it meets every query
  // token u: grad[h][u][t] over the same rows, in the same order, which is the query sum of
  // (u, l') with partner (t, l). So one sweep of the rows per head gathers the query sums, the
  // head's queries are solved from them, and then its keys from the same sums read across, with
  // the new queries as partners (a head's systems never read another head's vectors).
  ParallelForDynamic(0, heads, serial ? heads : 0, [&](std::int64_t group) {
    const int h = static_cast<int>(group);
    PartnerSums sums(systems, systems, self_pairs_.data());
    int partner[kMaxTokens];
    float coupled[kMaxTokens * kMaxTokens];
    for (int chunk = 0; chunk < kNumChunks; ++chunk) {
      double* slot_grad = slots.data() + chunk * 2 * width + h * pairs;
      double* slot_curv = slot_grad + width;
      const std::int64_t end = ChunkEnd(n, chunk);
      for (std::int64_t i = ChunkBegin(n, chunk); i < end; ++i) {
        const bool all_valid = RowPartners(static_cast<std::int32_t>(i), offset, partner);
        const std::size_t stat = (static_cast<std::size_t>(i) * heads + h) * pairs;
        const float* grad = work_.self_grad.data() + stat;
        const float* curv = work_.self_curv.data() + stat;
        if (couple_in_sweep) {
          CoupleSoftmaxes(curv, tokens, tokens, eps, coupled);
          curv = coupled;
        }
        if (all_valid && tokens == 8) {
          for (int t = 0; t < 8; ++t) {
            sums.AddEight(partner[t], partner, grad + t * 8, curv + t * 8);
          }
        } else {
          for (int t = 0; t < tokens; ++t) {
            if (partner[t] < 0) continue;
            sums.AddRow(partner[t], partner, tokens, grad + t * tokens, curv + t * tokens);
          }
        }
        for (std::size_t e = 0; e < pairs; ++e) {
          slot_grad[e] += grad[e];
          slot_curv[e] += curv[e];
        }
      }
    }
    sums.SumOverWorkers(collective_);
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
        sums.Fill(offset[t] + l, key_of, system);
        float* query = params_.self_query.data() + params_.KeyIndex(t, l, h);
        system.Apply(query, eps);
        // The keys' solves start from the gradient the query's move left on each pair.
        const float* before = old_query.data() + params_.KeyIndex(t, l, h);
        for (int p = 0; p < systems; ++p) {
          const float* key = key_of(p);
          sums.Shift(offset[t] + l, p,
                     static_cast<float>(LogitMove(query, key, before, key, d, scale)));
        }
      }
    }
    for (int t = 0; t < tokens; ++t) {
      for (int l = 0; l < params_.token_leaves[t]; ++l) {
        if (LeafEmpty(t, l)) continue;
        SmallNewtonSolve system(d, lambda_k);
        for (int p = 0; p < systems; ++p) {
          const int u = token_of(p);
          float r = 0.0f;
          float c = 0.0f;
          if (sums.Get(p, offset[t] + l, &r, &c)) {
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
            if (!sums.Get(offset[q] + a, offset[k] + b, &r, &c)) continue;
            const std::size_t k_at = params_.KeyIndex(k, b, h);
            shift += c * LogitMove(params_.self_query.data() + q_at, params_.self_key.data() + k_at,
                                   old_query.data() + q_at, old_key.data() + k_at, d, scale);
          }
        }
      }
    }
  });

  // Pair biases: one clipped diagonal Newton step per (head, query token, key token).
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
