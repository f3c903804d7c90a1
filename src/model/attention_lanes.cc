// Lane kernels of the readout and the token self-attention (see attention_lanes.h). Lanes at
// and beyond T carry harmless filler and are never stored.
#include "model/attention_lanes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/exp_lanes.h"
#include "core/transpose_lanes.h"
#include "model/attention_kernels.h"
#include "tarnlight/config.h"

namespace tarnlight {

namespace {

std::atomic<bool> lanes_enabled{true};

}  // namespace

bool AttentionLanesActive() {
  return kHaveExpLanes && lanes_enabled.load(std::memory_order_relaxed);
}

void SetAttentionLanesEnabled(bool enabled) {
  lanes_enabled.store(enabled, std::memory_order_relaxed);
}

#if defined(__AVX2__) && defined(__FMA__)

namespace {

// Lane mask selecting the first n of eight floats.
__m256i FirstLanes(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Writes columns r[0..T) (each a key token k, lanes q) as rows q of a T x T block at out.
void StoreTransposed(__m256 r[8], int tokens, float* out) {
  Transpose8(r);
  if (tokens == kLaneTokens) {
    for (int q = 0; q < kLaneTokens; ++q) _mm256_storeu_ps(out + q * kLaneTokens, r[q]);
    return;
  }
  const __m256i first = FirstLanes(tokens);
  for (int q = 0; q < tokens; ++q) _mm256_maskstore_ps(out + q * tokens, first, r[q]);
}

// Sum over k of double(p[k]) * double(v[k]) for the lanes 0-3 (half 0) or 4-7 (half 1).
__m256d WeightedSum(const float (*p)[kLaneTokens], const float* v, int tokens, int half) {
  __m256d acc = _mm256_setzero_pd();
  for (int k = 0; k < tokens; ++k) {
    const __m256d pk = _mm256_cvtps_pd(_mm_load_ps(p[k] + 4 * half));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(pk, _mm256_set1_pd(static_cast<double>(v[k]))));
  }
  return acc;
}

// Lanes 4 * half .. 4 * half + 3 of v in double precision.
__m256d Half(__m256 v, int half) {
  return _mm256_cvtps_pd(half == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1));
}

__m256 Join(__m256d lo, __m256d hi) {
  return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

// The first `tokens` floats at p in lanes 0.., zeros after them (nothing read past them).
__m256 LoadFirst(const float* p, int tokens) {
  return tokens == kLaneTokens ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, FirstLanes(tokens));
}

// Stores the first `tokens` lanes of v at out.
void StoreFirst(float* out, int tokens, __m256 v) {
  if (tokens == kLaneTokens) {
    _mm256_storeu_ps(out, v);
  } else {
    _mm256_maskstore_ps(out, FirstLanes(tokens), v);
  }
}

// The softmax of ShiftedExps, lane by lane, over n logits z[j]: the maximum in order, the
// exponentials (into z) and their sum in order; returns 1 / (sum + 1e-15). Always inlined: as a
// call the logits go through memory, and with n known at the call the loops unroll and z stays
// in registers.
[[gnu::always_inline]] inline __m256 SoftmaxExps(__m256* z, int n) {
  // m = z[j] > m ? z[j] : m in order, which is what vmaxps(z[j], m) computes.
  __m256 m = z[0];
  __m256 low = z[0];
  __m256 total = z[0];
  for (int j = 1; j < n; ++j) {
    m = _mm256_max_ps(z[j], m);
    low = _mm256_min_ps(z[j], low);
    total = _mm256_add_ps(total, z[j]);
  }
  // The range of the whole softmax checked once: with every logit finite (their total is, else
  // it is infinite or NaN) the shifted logits z[j] - m are at most 0, and rounding keeps their
  // order, so none is below low - m. When that is not below the floor no lane needs Exp8's
  // checks.
  const __m256 finite = _mm256_cmp_ps(
      _mm256_andnot_ps(_mm256_set1_ps(-0.0f), total),
      _mm256_set1_ps(std::numeric_limits<float>::infinity()), _CMP_LT_OQ);
  const __m256 above = _mm256_cmp_ps(_mm256_sub_ps(low, m), _mm256_set1_ps(kSoftmaxExpFloor),
                                     _CMP_GE_OQ);
  __m256 sum = _mm256_setzero_ps();
  if (_mm256_movemask_ps(_mm256_and_ps(finite, above)) == 0xFF) {
    for (int j = 0; j < n; ++j) {
      z[j] = Exp8InRange(_mm256_sub_ps(z[j], m));
      sum = _mm256_add_ps(sum, z[j]);
    }
  } else {
    for (int j = 0; j < n; ++j) {
      z[j] = Exp8(_mm256_sub_ps(z[j], m));
      sum = _mm256_add_ps(sum, z[j]);
    }
  }
  return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(sum, _mm256_set1_ps(1e-15f)));
}

// Softmax over the key tokens k < T of the logits z[k] (lanes: query tokens). The
// probabilities replace z[k] and go to p[k].
void SoftmaxOverKeys(__m256* z, int tokens, float (*p)[kLaneTokens]) {
  const __m256 inv = SoftmaxExps(z, tokens);
  for (int k = 0; k < tokens; ++k) {
    z[k] = _mm256_mul_ps(z[k], inv);
    _mm256_store_ps(p[k], z[k]);
  }
}

// Logit z[k] of the masked pairs (bit k of the query's mask clear) set to -1e30.
__m256 MaskKey(__m256 z, __m256i mask, int k) {
  const __m256i bit = _mm256_and_si256(mask, _mm256_set1_epi32(1 << k));
  const __m256 blocked = _mm256_castsi256_ps(_mm256_cmpeq_epi32(bit, _mm256_setzero_si256()));
  return _mm256_blendv_ps(z, _mm256_set1_ps(-1e30f), blocked);
}

}  // namespace

void FillRowLanes(const std::int16_t* leaf, std::int64_t n, std::int64_t i, int tokens,
                  std::int32_t readout_stride, const PassLanes& pass, const float* leaf_value,
                  RowLanes& out) {
  // Eight scalar loads from rows n apart, assembled in registers.
  auto id = [&](int t) { return t < tokens ? static_cast<std::int32_t>(leaf[t * n + i]) : 0; };
  const __m256i l = _mm256_setr_epi32(id(0), id(1), id(2), id(3), id(4), id(5), id(6), id(7));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  _mm256_store_si256(reinterpret_cast<__m256i*>(out.leaf), l);
  _mm256_store_si256(
      reinterpret_cast<__m256i*>(out.readout_offset),
      _mm256_add_epi32(_mm256_mullo_epi32(lanes, _mm256_set1_epi32(readout_stride)), l));
  if (leaf_value == nullptr) return;
  const __m256i count = _mm256_load_si256(reinterpret_cast<const __m256i*>(pass.token_leaves));
  const __m256i valid =
      _mm256_and_si256(_mm256_cmpgt_epi32(l, _mm256_set1_epi32(-1)), _mm256_cmpgt_epi32(count, l));
  const __m256i index = _mm256_and_si256(
      _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(pass.value_offset)), l),
      valid);
  _mm256_store_ps(out.value, _mm256_mask_i32gather_ps(_mm256_setzero_ps(), leaf_value, index,
                                                      _mm256_castsi256_ps(valid), 4));
}

namespace {

// One head's readout logits table[offset[t]] shifted by their maximum (taken in token order),
// the exponentials of the shifted logits and their sum in token order. Lanes past T read entry 0
// and then hold -inf, whose exponential is an exact 0.
struct ShiftedExp {
  __m256 shifted;
  __m256 e;
  float sum;
};

ShiftedExp ReadoutExp(const float* table, const std::int32_t* offset, int tokens) {
  const __m256i in_use = FirstLanes(tokens);
  const __m256i index =
      _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset)), in_use);
  const __m256 z =
      _mm256_blendv_ps(_mm256_set1_ps(-std::numeric_limits<float>::infinity()),
                       _mm256_i32gather_ps(table, index, 4), _mm256_castsi256_ps(in_use));
  alignas(32) float lane[kLaneTokens];
  _mm256_store_ps(lane, z);
  // lane > m ? lane : m, which is also what std::max(m, lane) gives.
  float m = lane[0];
  for (int t = 1; t < tokens; ++t) m = lane[t] > m ? lane[t] : m;
  ShiftedExp r;
  r.shifted = _mm256_sub_ps(z, _mm256_set1_ps(m));
  r.e = Exp8(r.shifted);
  _mm256_store_ps(lane, r.e);
  r.sum = 0.0f;
  for (int t = 0; t < tokens; ++t) r.sum += lane[t];
  return r;
}

}  // namespace

void ReadoutSoftmaxLanes(const float* table, const std::int32_t* offset, int tokens, float* alpha,
                         float* log_alpha) {
  const ShiftedExp x = ReadoutExp(table, offset, tokens);
  const float inv = 1.0f / (x.sum + 1e-15f);
  const float log_sum = LogNormaliser(x.sum + 1e-15f);
  StoreFirst(alpha, tokens, _mm256_mul_ps(x.e, _mm256_set1_ps(inv)));
  StoreFirst(log_alpha, tokens, _mm256_sub_ps(x.shifted, _mm256_set1_ps(log_sum)));
}

void ReadoutBetaLanes(const float* table, const std::int32_t* offset, int tokens, float rho,
                      float* beta) {
  const ShiftedExp x = ReadoutExp(table, offset, tokens);
  const __m256 p = _mm256_mul_ps(x.e, _mm256_set1_ps(1.0f / (x.sum + 1e-15f)));
  _mm256_store_ps(beta, _mm256_fmadd_ps(_mm256_set1_ps(rho), p, _mm256_load_ps(beta)));
}

void TokenWeightLanes(const float* alpha, const float* rho, int heads, int tokens, float* weight) {
  __m256 acc = _mm256_setzero_ps();
  for (int h = 0; h < heads; ++h) {
    const __m256 a = LoadFirst(alpha + h * tokens, tokens);
    acc = _mm256_fmadd_ps(_mm256_set1_ps(rho[h]), a, acc);
  }
  StoreFirst(weight, tokens, acc);
}

void ReadoutGradientsLanes(const ReadoutGradInputs& in, float* grad, float* curv) {
  const int tokens = in.tokens;
  const __m256 mixed = LoadFirst(in.mixed, tokens);
  const __m256d mixed_d[2] = {Half(mixed, 0), Half(mixed, 1)};
  const __m256 residual = _mm256_set1_ps(in.residual);
  const __m256 hess = _mm256_set1_ps(in.hess);
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int h = 0; h < in.heads; ++h) {
    const float* a = in.alpha + h * tokens;
    const float* la = in.log_alpha + h * tokens;
    // The two means are sums in token order, taken on the scalar unit.
    double mean = 0.0;
    for (int t = 0; t < tokens; ++t) mean += static_cast<double>(a[t]) * in.mixed[t];
    float entropy_mean = 0.0f;
    if (in.lambda_ent > 0.0f) {
      for (int u = 0; u < tokens; ++u) entropy_mean += a[u] * (la[u] + 1.0f);
    }
    const __m256 a_v = LoadFirst(a, tokens);
    const __m256 w = _mm256_mul_ps(_mm256_set1_ps(in.rho[h]), a_v);
    const __m256d mean_v = _mm256_set1_pd(mean);
    const __m256 dw = _mm256_mul_ps(
        Join(_mm256_sub_pd(mixed_d[0], mean_v), _mm256_sub_pd(mixed_d[1], mean_v)), w);
    __m256 g = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(dw, residual));
    const __m256 c = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(_mm256_mul_ps(dw, dw), hess));
    if (in.lambda_ent > 0.0f) {
      const __m256 centred =
          _mm256_sub_ps(_mm256_add_ps(LoadFirst(la, tokens), one), _mm256_set1_ps(entropy_mean));
      g = _mm256_add_ps(g,
                        _mm256_mul_ps(_mm256_mul_ps(a_v, _mm256_set1_ps(in.lambda_ent)), centred));
    }
    StoreFirst(grad + h * tokens, tokens, g);
    StoreFirst(curv + h * tokens, tokens, _mm256_add_ps(_mm256_set1_ps(in.eps), c));
  }
}

void EffectiveWeightLanes(const float* sa, const float* weight, const float* rho_a, int heads,
                          int tokens, double eta, float* eff) {
  __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  for (int q = 0; q < tokens; ++q) {
    __m256d inner[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    for (int h = 0; h < heads; ++h) {
      const __m256 s = LoadFirst(sa + (h * tokens + q) * tokens, tokens);
      const __m256d r = _mm256_set1_pd(static_cast<double>(rho_a[h]));
      inner[0] = _mm256_add_pd(inner[0], _mm256_mul_pd(r, Half(s, 0)));
      inner[1] = _mm256_add_pd(inner[1], _mm256_mul_pd(r, Half(s, 1)));
    }
    const __m256d wq = _mm256_set1_pd(static_cast<double>(weight[q]));
    acc[0] = _mm256_add_pd(acc[0], _mm256_mul_pd(wq, inner[0]));
    acc[1] = _mm256_add_pd(acc[1], _mm256_mul_pd(wq, inner[1]));
  }
  const __m256 w = LoadFirst(weight, tokens);
  const __m256d keep = _mm256_set1_pd(1.0 - eta);
  const __m256d mix = _mm256_set1_pd(eta);
  __m256d out[2];
  for (int half = 0; half < 2; ++half) {
    out[half] = _mm256_add_pd(_mm256_mul_pd(keep, Half(w, half)), _mm256_mul_pd(mix, acc[half]));
  }
  StoreFirst(eff, tokens, Join(out[0], out[1]));
}

void SelfSoftmaxLanes(const SelfLaneRow& row, float* sa, SelfLaneState& state) {
  const int tokens = row.tokens;
  const std::int64_t block = row.max_leaves * row.max_leaves;
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i in_use = FirstLanes(tokens);
  // Lane q's part of the table index that depends on the query: q's own leaf.
  const std::int32_t* leaf = row.lanes->leaf;
  const __m256i own_v =
      _mm256_mullo_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(leaf)),
                         _mm256_set1_epi32(static_cast<std::int32_t>(row.max_leaves)));
  const __m256i mask_v = row.mask != nullptr
                             ? _mm256_load_si256(reinterpret_cast<const __m256i*>(row.mask))
                             : _mm256_setzero_si256();
  for (int h = 0; h < row.heads; ++h) {
    // Entry [h][q][k][leaf q][leaf k] = ((h * T + q) * T + k) * block + own[q] + leaf k.
    const __m256i pair =
        _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(h * tokens), lanes),
                           _mm256_set1_epi32(static_cast<std::int32_t>(tokens * block)));
    const __m256i base = _mm256_and_si256(_mm256_add_epi32(pair, own_v), in_use);
    __m256 z[kLaneTokens];
    for (int k = 0; k < tokens; ++k) {
      const __m256i key = _mm256_set1_epi32(static_cast<std::int32_t>(k * block + leaf[k]));
      z[k] = _mm256_i32gather_ps(row.table, _mm256_add_epi32(base, key), 4);
      if (row.mask != nullptr) z[k] = MaskKey(z[k], mask_v, k);
    }
    SoftmaxOverKeys(z, tokens, state.p[h]);
    for (int k = tokens; k < kLaneTokens; ++k) z[k] = _mm256_setzero_ps();
    StoreTransposed(z, tokens, sa + static_cast<std::int64_t>(h) * tokens * tokens);
  }
}

void SelfSoftmaxDirectLanes(const SelfDirectRow& row, SelfLaneState& state) {
  const int tokens = row.tokens;
  const int heads = row.heads;
  const int d = row.d;
  const std::int32_t* leaf = row.lanes->leaf;
  const __m256i in_use = FirstLanes(tokens);
  // Lane q's vectors start at key_offset[q] + (leaf q * H + h) * d.
  const __m256i leaf_v = _mm256_load_si256(reinterpret_cast<const __m256i*>(leaf));
  const __m256i start =
      _mm256_add_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(row.key_offset)),
                       _mm256_mullo_epi32(leaf_v, _mm256_set1_epi32(heads * d)));
  const __m256i mask_v = row.mask != nullptr
                             ? _mm256_load_si256(reinterpret_cast<const __m256i*>(row.mask))
                             : _mm256_setzero_si256();
  const __m256 scale = _mm256_set1_ps(row.scale);
  for (int h = 0; h < heads; ++h) {
    const __m256i base =
        _mm256_and_si256(_mm256_add_epi32(start, _mm256_set1_epi32(h * d)), in_use);
    __m256 query[kMaxDAttn];
    for (int j = 0; j < d; ++j) {
      query[j] =
          _mm256_i32gather_ps(row.self_query, _mm256_add_epi32(base, _mm256_set1_epi32(j)), 4);
    }
    __m256 z[kLaneTokens];
    for (int k = 0; k < tokens; ++k) {
      const float* key =
          row.self_key + row.key_offset[k] + (static_cast<std::int64_t>(leaf[k]) * heads + h) * d;
      __m256 dot = _mm256_setzero_ps();
      for (int j = 0; j < d; ++j) dot = _mm256_fmadd_ps(query[j], _mm256_set1_ps(key[j]), dot);
      const __m256 bias = _mm256_loadu_ps(row.pair_bias + (h * kLaneTokens + k) * kLaneTokens);
      z[k] = _mm256_fmadd_ps(scale, dot, bias);
      if (row.mask != nullptr) z[k] = MaskKey(z[k], mask_v, k);
    }
    SoftmaxOverKeys(z, tokens, state.p[h]);
  }
}

void LoadSelfLanes(const SelfLaneRow& row, const float* sa, SelfLaneState& state) {
  const int tokens = row.tokens;
  for (int h = 0; h < row.heads; ++h) {
    const float* rows = sa + static_cast<std::int64_t>(h) * tokens * tokens;
    __m256 r[kLaneTokens];
    for (int q = 0; q < kLaneTokens; ++q) {
      r[q] = q < tokens ? LoadFirst(rows + q * tokens, tokens) : _mm256_setzero_ps();
    }
    Transpose8(r);
    for (int k = 0; k < kLaneTokens; ++k) _mm256_store_ps(state.p[h][k], r[k]);
  }
}

void MixLanes(const SelfLaneRow& row, const SelfLaneState& state, const float* rho_a, double eta,
              float* mixed) {
  const float* value = row.lanes->value;
  __m256 acc = _mm256_mul_ps(_mm256_set1_ps(static_cast<float>(1.0 - eta)), _mm256_load_ps(value));
  for (int h = 0; h < row.heads; ++h) {
    const __m256 head_weight = _mm256_set1_ps(static_cast<float>(rho_a[h] * eta));
    for (int k = 0; k < row.tokens; ++k) {
      const __m256 w = _mm256_mul_ps(head_weight, _mm256_load_ps(state.p[h][k]));
      acc = _mm256_fmadd_ps(w, _mm256_set1_ps(value[k]), acc);
    }
  }
  StoreFirst(mixed, row.tokens, acc);
}

void SelfGradientsLanes(const SelfLaneRow& row, const SelfLaneState& state,
                        const SelfGradInputs& in, float* grad, float* curv) {
  const int tokens = row.tokens;
  const float* value = row.lanes->value;
  const __m256 weight_v = LoadFirst(in.weight, tokens);
  const __m256 eta_f = _mm256_set1_ps(static_cast<float>(in.eta));
  const __m256 residual = _mm256_set1_ps(in.residual);
  const __m256 hess = _mm256_set1_ps(in.hess);
  const __m256 eps = _mm256_set1_ps(in.eps);
  const __m256d inv_rows = _mm256_set1_pd(in.inv_rows);
  for (int h = 0; h < row.heads; ++h) {
    const float(*p)[kLaneTokens] = state.p[h];
    const __m256d mean[2] = {WeightedSum(p, value, tokens, 0), WeightedSum(p, value, tokens, 1)};
    const double* div = in.diversity != nullptr ? in.diversity + static_cast<std::int64_t>(h) *
                                                                     kLaneTokens * kLaneTokens
                                                : nullptr;
    __m256d div_mean[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    if (div != nullptr) {
      for (int half = 0; half < 2; ++half) {
        for (int u = 0; u < tokens; ++u) {
          const __m256d pu = _mm256_cvtps_pd(_mm_load_ps(p[u] + 4 * half));
          const __m256d du = _mm256_loadu_pd(div + u * kLaneTokens + 4 * half);
          div_mean[half] = _mm256_add_pd(div_mean[half], _mm256_mul_pd(pu, du));
        }
      }
    }
    const __m256 head_weight =
        _mm256_mul_ps(_mm256_mul_ps(weight_v, eta_f), _mm256_set1_ps(in.rho_a[h]));
    __m256 g[kLaneTokens];
    __m256 c[kLaneTokens];
    for (int k = 0; k < tokens; ++k) {
      const __m256 pk = _mm256_load_ps(p[k]);
      const __m256 w = _mm256_mul_ps(head_weight, pk);
      const __m256d vk = _mm256_set1_pd(static_cast<double>(value[k]));
      const __m256 diff = Join(_mm256_sub_pd(vk, mean[0]), _mm256_sub_pd(vk, mean[1]));
      const __m256 dw = _mm256_mul_ps(diff, w);
      g[k] = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(dw, residual));
      c[k] = _mm256_add_ps(
          eps, _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(_mm256_mul_ps(dw, dw), hess)));
      if (div != nullptr) {
        __m256d term[2];
        for (int half = 0; half < 2; ++half) {
          const __m256d pkd = _mm256_cvtps_pd(_mm_load_ps(p[k] + 4 * half));
          const __m256d dk = _mm256_loadu_pd(div + k * kLaneTokens + 4 * half);
          term[half] =
              _mm256_mul_pd(_mm256_mul_pd(_mm256_sub_pd(dk, div_mean[half]), pkd), inv_rows);
        }
        g[k] = _mm256_add_ps(g[k], Join(term[0], term[1]));
      }
    }
    for (int k = tokens; k < kLaneTokens; ++k) {
      g[k] = _mm256_setzero_ps();
      c[k] = _mm256_setzero_ps();
    }
    const std::int64_t offset = static_cast<std::int64_t>(h) * tokens * tokens;
    StoreTransposed(g, tokens, grad + offset);
    StoreTransposed(c, tokens, curv + offset);
  }
}

namespace {

// Eight rows' leaf ids in one tree as 32-bit lanes; rows from `count` on read as leaf 0.
__m256i LoadRowLeaves(const std::int16_t* p, int count) {
  if (count == kLaneTokens) {
    return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  alignas(16) std::int16_t ids[kLaneTokens] = {};
  for (int r = 0; r < count; ++r) ids[r] = p[r];
  return _mm256_cvtepi16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(ids)));
}


// The four floats at base + at[r] for the eight rows r, as four registers with the rows as
// lanes: out[j] lane r = base[at[r] + j].
void LoadFour(const float* base, const std::int32_t* at, __m256* out) {
  const __m256 a0 = _mm256_set_m128(_mm_loadu_ps(base + at[4]), _mm_loadu_ps(base + at[0]));
  const __m256 a1 = _mm256_set_m128(_mm_loadu_ps(base + at[5]), _mm_loadu_ps(base + at[1]));
  const __m256 a2 = _mm256_set_m128(_mm_loadu_ps(base + at[6]), _mm_loadu_ps(base + at[2]));
  const __m256 a3 = _mm256_set_m128(_mm_loadu_ps(base + at[7]), _mm_loadu_ps(base + at[3]));
  const __m256 t0 = _mm256_unpacklo_ps(a0, a1);
  const __m256 t1 = _mm256_unpackhi_ps(a0, a1);
  const __m256 t2 = _mm256_unpacklo_ps(a2, a3);
  const __m256 t3 = _mm256_unpackhi_ps(a2, a3);
  out[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  out[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  out[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  out[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
}

// Stores v[0..T) (lanes: rows) as the rows' [r][t] slices of T floats, for the rows r < count.
void StoreRows(const __m256* v, int tokens, int count, float* out) {
  __m256 r[kLaneTokens];
  for (int t = 0; t < kLaneTokens; ++t) r[t] = t < tokens ? v[t] : _mm256_setzero_ps();
  Transpose8(r);
  for (int row = 0; row < count; ++row) StoreFirst(out + row * tokens, tokens, r[row]);
}

// BlockRowsLanes with T and d fixed at compile time when kTokens and kD are not 0, so that
// the short loops unroll and the logits stay in registers; the same operations in the same
// order for every instantiation. kEffective: the self-attention probabilities are kept for the
// effective weights (training's pass over all rows); prediction's instantiations keep none.
// kOut: one output (1), or K read from the block (0), each output with its own values, mixed
// values and sum; the attention is shared.
template <int kTokens, int kD, bool kEffective, int kOut>
void BlockRowsLanesOf(const RowsBlockLanes& b, const std::int16_t* leaves, std::int64_t stride,
                      int count, double* out, float* beta_out, const RowsWeights* weights) {
  static_assert(kOut == 0 || kOut == 1, "one output or K from the block");
  static_assert(kOut == 1 || !kEffective, "training's weights are kept for one output only");
  const int tokens = kTokens > 0 ? kTokens : b.tokens;
  const int outputs = kOut > 0 ? kOut : b.outputs;
  constexpr int kValues = kOut > 0 ? kOut : kLaneOutputs;
  const PassLanes& pass = *b.pass;
  __m256i leaf[kLaneTokens];
  // value[t][c]: output c of each row's leaf in token tree t, at (value_offset[t] + leaf) * K + c.
  __m256 value[kLaneTokens][kValues];
  for (int t = 0; t < tokens; ++t) {
    leaf[t] = LoadRowLeaves(leaves + t * stride, count);
    // A leaf id out of the tree's range has the value 0, as in FillRowLanes.
    const __m256i valid =
        _mm256_and_si256(_mm256_cmpgt_epi32(leaf[t], _mm256_set1_epi32(-1)),
                         _mm256_cmpgt_epi32(_mm256_set1_epi32(pass.token_leaves[t]), leaf[t]));
    __m256i index = _mm256_add_epi32(_mm256_set1_epi32(pass.value_offset[t]), leaf[t]);
    if constexpr (kOut != 1) index = _mm256_mullo_epi32(index, _mm256_set1_epi32(outputs));
    index = _mm256_and_si256(index, valid);
    for (int c = 0; c < outputs; ++c) {
      value[t][c] = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), b.leaf_value + c, index,
                                             _mm256_castsi256_ps(valid), 4);
    }
  }
  const __m256i gate = LoadRowLeaves(leaves + tokens * stride, count);

  // Readout: per head the softmax over the tokens of table[h][t][gate][leaf t], added into the
  // token weights as beta[t] = fmaf(rho[h], alpha[t], beta[t]).
  const std::int64_t token_stride = static_cast<std::int64_t>(b.gate_leaves) * b.max_leaves;
  const __m256i gate_base = _mm256_mullo_epi32(gate, _mm256_set1_epi32(b.max_leaves));
  __m256 beta[kLaneTokens];
  for (int t = 0; t < tokens; ++t) beta[t] = _mm256_setzero_ps();
  __m256 z[kLaneTokens];
  for (int h = 0; h < b.heads; ++h) {
    const float* table = b.readout + static_cast<std::int64_t>(h) * tokens * token_stride;
    for (int t = 0; t < tokens; ++t) {
      z[t] = _mm256_i32gather_ps(table + t * token_stride, _mm256_add_epi32(gate_base, leaf[t]),
                                 4);
    }
    const __m256 inv = SoftmaxExps(z, tokens);
    const __m256 rho = _mm256_set1_ps(b.rho[h]);
    for (int t = 0; t < tokens; ++t) {
      beta[t] = _mm256_fmadd_ps(rho, _mm256_mul_ps(z[t], inv), beta[t]);
    }
  }
  if (beta_out != nullptr) {
    for (int t = 0; t < tokens; ++t) _mm256_storeu_ps(beta_out + t * kLaneTokens, beta[t]);
  }
  if (weights != nullptr) {
    StoreRows(beta, tokens, count, weights->token);
    if (weights->effective != nullptr && !b.self) {
      StoreRows(beta, tokens, count, weights->effective);
    }
  }
  // The probabilities S[h][q][k] for the effective weights.
  __m256 probability[kEffective ? kLaneHeads : 1][kLaneTokens][kLaneTokens];

  const __m256(*final_values)[kValues] = value;
  __m256 mixed[kLaneTokens][kValues];
  if (b.self) {
    // MixTokens: mixed[q][c] = float(1 - eta) * v[q][c], then per head h and key token k in
    // order mixed[q][c] = fmaf(float(rho_a[h] * eta) * S[h][q][k], v[k][c], mixed[q][c]).
    const __m256 keep = _mm256_set1_ps(static_cast<float>(1.0 - b.eta));
    for (int q = 0; q < tokens; ++q) {
      for (int c = 0; c < outputs; ++c) mixed[q][c] = _mm256_mul_ps(keep, value[q][c]);
    }
    const int d = kD > 0 ? kD : b.d;
    const std::int64_t pair_block = static_cast<std::int64_t>(b.max_leaves) * b.max_leaves;
    __m256i own[kLaneTokens];  // leaf q * Lmax, the query's part of a table index
    if (b.self_table != nullptr) {
      for (int q = 0; q < tokens; ++q) {
        own[q] = _mm256_mullo_epi32(leaf[q], _mm256_set1_epi32(b.max_leaves));
      }
    }
    __m256 query[kLaneTokens][kMaxDAttn];
    __m256 key[kLaneTokens][kMaxDAttn];
    for (int h = 0; h < b.heads; ++h) {
      if (b.self_table == nullptr) {
        // Token t's vectors of head h start at key_offset[t] + (leaf t * H + h) * d.
        for (int t = 0; t < tokens; ++t) {
          const __m256i start =
              _mm256_add_epi32(_mm256_set1_epi32(pass.key_offset[t] + h * d),
                               _mm256_mullo_epi32(leaf[t], _mm256_set1_epi32(b.heads * d)));
          if constexpr (kD == 4) {
            // Four floats per row: eight plain loads and a transpose instead of four gathers.
            alignas(32) std::int32_t at[kLaneTokens];
            _mm256_store_si256(reinterpret_cast<__m256i*>(at), start);
            LoadFour(b.self_query, at, query[t]);
            LoadFour(b.self_key, at, key[t]);
          } else {
            for (int j = 0; j < d; ++j) {
              const __m256i index = _mm256_add_epi32(start, _mm256_set1_epi32(j));
              query[t][j] = _mm256_i32gather_ps(b.self_query, index, 4);
              key[t][j] = _mm256_i32gather_ps(b.self_key, index, 4);
            }
          }
        }
      }
      const __m256 head_weight = _mm256_set1_ps(static_cast<float>(b.rho_a[h] * b.eta));
      for (int q = 0; q < tokens; ++q) {
        const std::uint32_t mask = b.mask != nullptr ? b.mask[q] : ~0u;
        for (int k = 0; k < tokens; ++k) {
          const int pair = (h * tokens + q) * tokens + k;
          if (!((mask >> k) & 1u)) {
            z[k] = _mm256_set1_ps(-1e30f);
          } else if (b.self_table != nullptr) {
            z[k] = _mm256_i32gather_ps(b.self_table + pair * pair_block,
                                       _mm256_add_epi32(own[q], leaf[k]), 4);
          } else {
            __m256 dot = _mm256_setzero_ps();
            for (int j = 0; j < d; ++j) dot = _mm256_fmadd_ps(query[q][j], key[k][j], dot);
            z[k] = _mm256_fmadd_ps(_mm256_set1_ps(b.scale), dot,
                                   _mm256_set1_ps(b.pair_bias[pair]));
          }
        }
        const __m256 inv = SoftmaxExps(z, tokens);
        for (int k = 0; k < tokens; ++k) {
          const __m256 p = _mm256_mul_ps(z[k], inv);
          if constexpr (kEffective) probability[h][q][k] = p;
          const __m256 w = _mm256_mul_ps(head_weight, p);
          for (int c = 0; c < outputs; ++c) {
            mixed[q][c] = _mm256_fmadd_ps(w, value[k][c], mixed[q][c]);
          }
        }
      }
    }
    final_values = mixed;
    if constexpr (kEffective) {
      // EffectiveWeightLanes per row: eff[t] = float((1 - eta) * beta[t] + eta * sum_q beta[q] *
      // sum_h rho_a[h] * S[h][q][t]), the sums in order, in double.
      const __m256d keep_d = _mm256_set1_pd(1.0 - b.eta);
      const __m256d mix_d = _mm256_set1_pd(b.eta);
      // Zeroed: StoreRows reads only the first `tokens`, which gcc cannot see once it inlines.
      __m256 effective[kLaneTokens] = {};
      for (int t = 0; t < tokens; ++t) {
        __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        for (int q = 0; q < tokens; ++q) {
          __m256d inner[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
          for (int h = 0; h < b.heads; ++h) {
            const __m256d r = _mm256_set1_pd(static_cast<double>(b.rho_a[h]));
            for (int half = 0; half < 2; ++half) {
              inner[half] =
                  _mm256_add_pd(inner[half], _mm256_mul_pd(r, Half(probability[h][q][t], half)));
            }
          }
          for (int half = 0; half < 2; ++half) {
            acc[half] = _mm256_add_pd(acc[half], _mm256_mul_pd(Half(beta[q], half), inner[half]));
          }
        }
        __m256d e[2];
        for (int half = 0; half < 2; ++half) {
          e[half] = _mm256_add_pd(_mm256_mul_pd(keep_d, Half(beta[t], half)),
                                  _mm256_mul_pd(mix_d, acc[half]));
        }
        effective[t] = Join(e[0], e[1]);
      }
      StoreRows(effective, tokens, count, weights->effective);
    }
  }

  // BlockOutput: per output c the sum over t in order of double(beta[t]) * double(v[t][c]),
  // fused, in double.
  for (int c = 0; c < outputs; ++c) {
    __m256d acc[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    for (int t = 0; t < tokens; ++t) {
      acc[0] = _mm256_fmadd_pd(Half(beta[t], 0), Half(final_values[t][c], 0), acc[0]);
      acc[1] = _mm256_fmadd_pd(Half(beta[t], 1), Half(final_values[t][c], 1), acc[1]);
    }
    _mm256_storeu_pd(out + c * kLaneTokens, acc[0]);
    _mm256_storeu_pd(out + c * kLaneTokens + 4, acc[1]);
  }
}

}  // namespace

void BlockRowsLanes(const RowsBlockLanes& b, const std::int16_t* leaves, std::int64_t stride,
                    int count, double* out, float* beta, const RowsWeights* weights) {
  // The default shape (eight tokens, d = 4) gets its own instantiations.
  const bool effective = weights != nullptr && weights->effective != nullptr;
  const bool shape = b.tokens == 8 && b.d == 4;
  if (b.outputs != 1) {
    if (shape) {
      BlockRowsLanesOf<8, 4, false, 0>(b, leaves, stride, count, out, beta, nullptr);
    } else {
      BlockRowsLanesOf<0, 0, false, 0>(b, leaves, stride, count, out, beta, nullptr);
    }
  } else if (shape) {
    if (effective) {
      BlockRowsLanesOf<8, 4, true, 1>(b, leaves, stride, count, out, beta, weights);
    } else {
      BlockRowsLanesOf<8, 4, false, 1>(b, leaves, stride, count, out, beta, weights);
    }
  } else if (effective) {
    BlockRowsLanesOf<0, 0, true, 1>(b, leaves, stride, count, out, beta, weights);
  } else {
    BlockRowsLanesOf<0, 0, false, 1>(b, leaves, stride, count, out, beta, weights);
  }
}

unsigned ReadoutRowsLanes(const ReadoutRows& in, const std::int16_t* leaves, std::int64_t stride,
                          int count, float* alpha, float* log_alpha) {
  const int tokens = in.tokens;
  const int attn = in.heads * tokens;
  __m256i leaf[kLaneTokens];
  __m256i valid = FirstLanes(count);
  for (int t = 0; t <= tokens; ++t) {
    const __m256i l = LoadRowLeaves(leaves + t * stride, count);
    const std::int32_t range = t < tokens ? in.token_leaves[t] : in.gate_leaves;
    valid = _mm256_and_si256(valid, _mm256_cmpgt_epi32(l, _mm256_set1_epi32(-1)));
    valid = _mm256_and_si256(valid, _mm256_cmpgt_epi32(_mm256_set1_epi32(range), l));
    if (t < tokens) leaf[t] = l;
  }
  const unsigned rows = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(valid)));
  if (rows == 0) return 0;
  // Rows out of range read entry 0 of every table; their results are not stored.
  const __m256i gate = _mm256_and_si256(LoadRowLeaves(leaves + tokens * stride, count), valid);
  for (int t = 0; t < tokens; ++t) leaf[t] = _mm256_and_si256(leaf[t], valid);
  const std::int64_t token_stride = static_cast<std::int64_t>(in.gate_leaves) * in.max_leaves;
  const __m256i gate_base = _mm256_mullo_epi32(gate, _mm256_set1_epi32(in.max_leaves));
  for (int h = 0; h < in.heads; ++h) {
    const float* table = in.table + static_cast<std::int64_t>(h) * tokens * token_stride;
    __m256 z[kLaneTokens];
    __m256 e[kLaneTokens];
    for (int t = 0; t < tokens; ++t) {
      z[t] = _mm256_i32gather_ps(table + t * token_stride, _mm256_add_epi32(gate_base, leaf[t]),
                                 4);
    }
    // ReadoutExp: the maximum in token order, the shifted logits, their exponentials and sum.
    __m256 m = z[0];
    for (int t = 1; t < tokens; ++t) m = _mm256_max_ps(z[t], m);
    __m256 sum = _mm256_setzero_ps();
    for (int t = 0; t < tokens; ++t) {
      z[t] = _mm256_sub_ps(z[t], m);
      e[t] = Exp8(z[t]);
      sum = _mm256_add_ps(sum, e[t]);
    }
    const __m256 norm = _mm256_add_ps(sum, _mm256_set1_ps(1e-15f));
    const __m256 inv = _mm256_div_ps(_mm256_set1_ps(1.0f), norm);
    // LogNormaliser lane by lane: std::log has no lane form with its bits.
    alignas(32) float lane[kLaneTokens];
    _mm256_store_ps(lane, norm);
    for (int r = 0; r < kLaneTokens; ++r) lane[r] = (rows >> r) & 1u ? LogNormaliser(lane[r]) : 0.0f;
    const __m256 log_sum = _mm256_load_ps(lane);
    for (int t = 0; t < tokens; ++t) {
      e[t] = _mm256_mul_ps(e[t], inv);
      z[t] = _mm256_sub_ps(z[t], log_sum);
    }
    for (int t = tokens; t < kLaneTokens; ++t) {
      e[t] = _mm256_setzero_ps();
      z[t] = _mm256_setzero_ps();
    }
    // Tokens as lanes, one register per row, stored to the rows' [h][t] slices.
    Transpose8(e);
    Transpose8(z);
    for (int r = 0; r < count; ++r) {
      if (!((rows >> r) & 1u)) continue;
      StoreFirst(alpha + r * attn + h * tokens, tokens, e[r]);
      StoreFirst(log_alpha + r * attn + h * tokens, tokens, z[r]);
    }
  }
  return rows;
}

#else

// Builds without AVX2 never take the lane path (AttentionLanesActive() is false).
void FillRowLanes(const std::int16_t*, std::int64_t, std::int64_t, int, std::int32_t,
                  const PassLanes&, const float*, RowLanes&) {}
void ReadoutGradientsLanes(const ReadoutGradInputs&, float*, float*) {}
void ReadoutBetaLanes(const float*, const std::int32_t*, int, float, float*) {}
void EffectiveWeightLanes(const float*, const float*, const float*, int, int, double, float*) {}
void ReadoutSoftmaxLanes(const float*, const std::int32_t*, int, float*, float*) {}
void TokenWeightLanes(const float*, const float*, int, int, float*) {}
void SelfSoftmaxLanes(const SelfLaneRow&, float*, SelfLaneState&) {}
void LoadSelfLanes(const SelfLaneRow&, const float*, SelfLaneState&) {}
void SelfSoftmaxDirectLanes(const SelfDirectRow&, SelfLaneState&) {}
void MixLanes(const SelfLaneRow&, const SelfLaneState&, const float*, double, float*) {}
void SelfGradientsLanes(const SelfLaneRow&, const SelfLaneState&, const SelfGradInputs&, float*,
                        float*) {}
void BlockRowsLanes(const RowsBlockLanes&, const std::int16_t*, std::int64_t, int, double*,
                    float*, const RowsWeights*) {}
unsigned ReadoutRowsLanes(const ReadoutRows&, const std::int16_t*, std::int64_t, int, float*,
                          float*) {
  return 0;
}

#endif

}  // namespace tarnlight
