// Lane kernels of the token self-attention (see self_attn_lanes.h). Lane q of every register
// belongs to query token q; lanes at and beyond T carry harmless filler and are never stored.
#include "block/self_attn_lanes.h"

#include <atomic>

#include "core/exp_lanes.h"

namespace tarnlight {

namespace {

// Computes one row's token self-attention with AVX2, holding one query token per lane and looping
// over key tokens. SelfSoftmaxLanes gathers logits from the table and leaves the probabilities in
// a SelfLaneState; LoadSelfLanes rebuilds that state from probabilities stored earlier. One of the
// two has to run before MixLanes or SelfGradientsLanes, which read the state to blend values and
// to form gradient and curvature. Arrays shared with callers are packed by query with stride T, so
// results are transposed on the way out. This flag is the only global state and merely switches
// the lane path on or off.
std::atomic<bool> lanes_enabled{true};

}  // namespace

bool SelfLanesActive() { return kHaveExpLanes && lanes_enabled.load(std::memory_order_relaxed); }

// Relaxed ordering is enough because the flag publishes no other data; a thread already running
// may notice the change a little later.
void SetSelfLanesEnabled(bool enabled) { lanes_enabled.store(enabled, std::memory_order_relaxed); }

#if defined(__AVX2__) && defined(__FMA__)

namespace {

// In-register transpose of an 8 x 8 block of floats.
void Transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  // Each s register holds two half columns: s0 has column 0 of rows 0-3 in its low half and column
  // 4 in its high half, and s4 the same for rows 4-7. Selector 0x20 joins the low halves into
  // column 0, 0x31 the high halves into column 4.
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Lane mask selecting the first n of eight floats.
__m256i FirstLanes(int n) {
  // Compares n with each lane number, so n = 3 sets lanes 0, 1 and 2 to all ones and clears the
  // rest.
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Writes columns r[0..T) (each a key token k, lanes q) as rows q of a T x T block at out.
void StoreTransposed(__m256 r[8], int tokens, float* out) {
  Transpose8(r);
  if (tokens == kLaneTokens) {
    for (int q = 0; q < kLaneTokens; ++q) _mm256_storeu_ps(out + q * kLaneTokens, r[q]);
    return;
  }
  // Rows are packed T floats apart, so a full eight-float store would spill into the next row and,
  // on the last one, past the block.
  const __m256i first = FirstLanes(tokens);
  for (int q = 0; q < tokens; ++q) _mm256_maskstore_ps(out + q * tokens, first, r[q]);
}

// Sum over k of double(p[k]) * double(v[k]) for the lanes 0-3 (half 0) or 4-7 (half 1).
__m256d WeightedSum(const float (*p)[kLaneTokens], const float* v, int tokens, int half) {
  // Accumulates in double, four lanes at a time, adding keys in ascending order. Multiply and add
  // stay separate because a fused operation rounds once and could change the last bits.
  __m256d acc = _mm256_setzero_pd();
  for (int k = 0; k < tokens; ++k) {
    const __m256d pk = _mm256_cvtps_pd(_mm_load_ps(p[k] + 4 * half));
    acc = _mm256_add_pd(acc, _mm256_mul_pd(pk, _mm256_set1_pd(static_cast<double>(v[k]))));
  }
  return acc;
}

__m256 Join(__m256d lo, __m256d hi) {
  return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

}  // namespace

void SelfSoftmaxLanes(const SelfLaneRow& row, float* sa, SelfLaneState& state) {
  const int tokens = row.tokens;
  // The gather takes 32-bit indices, so H * T * T * max_leaves^2 has to fit in an int32. Example
  // with T = 2 and max_leaves = 4: block is 16, and h = 1, q = 1 with leaf 3 against k = 0 with
  // leaf 2 reads (1 * 2 + 1) * 32 + 12 + 2 = 110.
  const std::int64_t block = row.max_leaves * row.max_leaves;
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i in_use = FirstLanes(tokens);
  // Lane q's part of the table index that depends on the query: q's own leaf.
  alignas(32) std::int32_t own[kLaneTokens] = {0, 0, 0, 0, 0, 0, 0, 0};
  alignas(32) std::uint32_t masks[kLaneTokens] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int q = 0; q < tokens; ++q) {
    own[q] = static_cast<std::int32_t>(row.leaf[q] * row.max_leaves);
    if (row.mask != nullptr) masks[q] = row.mask[q];
  }
  const __m256i own_v = _mm256_load_si256(reinterpret_cast<const __m256i*>(own));
  const __m256i mask_v = _mm256_load_si256(reinterpret_cast<const __m256i*>(masks));
  // Finite on purpose: if a mask blocks every key of a query, subtracting the maximum gives zeros
  // and a uniform row, where minus infinity would give NaN.
  const __m256 masked_logit = _mm256_set1_ps(-1e30f);
  for (int h = 0; h < row.heads; ++h) {
    // Entry [h][q][k][leaf q][leaf k] = ((h * T + q) * T + k) * block + own[q] + leaf k.
    const __m256i pair =
        _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(h * tokens), lanes),
                           _mm256_set1_epi32(static_cast<std::int32_t>(tokens * block)));
    // Zeroes the base of unused lanes so they gather a valid entry. With T = 3, lane 3 of the last
    // head would otherwise point just past the table's end.
    const __m256i base = _mm256_and_si256(_mm256_add_epi32(pair, own_v), in_use);
    __m256 z[kLaneTokens];
    for (int k = 0; k < tokens; ++k) {
      const __m256i key = _mm256_set1_epi32(static_cast<std::int32_t>(k * block + row.leaf[k]));
      z[k] = _mm256_i32gather_ps(row.table, _mm256_add_epi32(base, key), 4);
      if (row.mask != nullptr) {
        // A set bit k lets the query attend to key k; a clear bit replaces the logit.
        const __m256i bit = _mm256_and_si256(mask_v, _mm256_set1_epi32(1 << k));
        const __m256 blocked = _mm256_castsi256_ps(_mm256_cmpeq_epi32(bit, _mm256_setzero_si256()));
        z[k] = _mm256_blendv_ps(z[k], masked_logit, blocked);
      }
    }
    // m = z[j] > m ? z[j] : m in token order, which is what vmaxps(z[j], m) computes.
    __m256 m = z[0];
    for (int k = 1; k < tokens; ++k) m = _mm256_max_ps(z[k], m);
    __m256 sum = _mm256_setzero_ps();
    for (int k = 0; k < tokens; ++k) {
      // With the maximum subtracted, the largest exponent is 0, so large logits cannot overflow
      // the sum.
      z[k] = Exp8(_mm256_sub_ps(z[k], m));
      sum = _mm256_add_ps(sum, z[k]);
    }
    const __m256 inv =
        _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(sum, _mm256_set1_ps(1e-15f)));
    for (int k = 0; k < tokens; ++k) {
      z[k] = _mm256_mul_ps(z[k], inv);
      _mm256_store_ps(state.p[h][k], z[k]);
    }
    // The transpose reads eight registers, and those from T on have not been written yet.
    for (int k = tokens; k < kLaneTokens; ++k) z[k] = _mm256_setzero_ps();
    StoreTransposed(z, tokens, sa + static_cast<std::int64_t>(h) * tokens * tokens);
  }
}

// Undoes the packing of StoreTransposed. Masked loads keep each read inside its row of T floats,
// and the unused rows and lanes become zero.
void LoadSelfLanes(const SelfLaneRow& row, const float* sa, SelfLaneState& state) {
  const int tokens = row.tokens;
  const __m256i first = FirstLanes(tokens);
  for (int h = 0; h < row.heads; ++h) {
    const float* rows = sa + static_cast<std::int64_t>(h) * tokens * tokens;
    __m256 r[kLaneTokens];
    for (int q = 0; q < kLaneTokens; ++q) {
      r[q] = q < tokens ? _mm256_maskload_ps(rows + q * tokens, first) : _mm256_setzero_ps();
    }
    Transpose8(r);
    for (int k = 0; k < kLaneTokens; ++k) _mm256_store_ps(state.p[h][k], r[k]);
  }
}

// Works in double and rounds to float once at the end. With eta = 0.25, one head of weight 1,
// values 2 and 6 and probabilities 0.5 each, query 0 gets 0.75 * 2 + 0.25 * 4 = 2.5.
void MixLanes(const SelfLaneRow& row, const SelfLaneState& state, const float* rho_a, double eta,
              float* mixed) {
  // Padded copies let the code use whole registers without reading or writing beyond the caller's
  // T floats.
  alignas(32) float out[kLaneTokens];
  alignas(32) float own[kLaneTokens] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int q = 0; q < row.tokens; ++q) own[q] = row.value[q];
  for (int half = 0; half < 2; ++half) {
    __m256d acc = _mm256_setzero_pd();
    for (int h = 0; h < row.heads; ++h) {
      const __m256d inner = WeightedSum(state.p[h], row.value, row.tokens, half);
      acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(rho_a[h])), inner));
    }
    const __m256d v = _mm256_cvtps_pd(_mm_load_ps(own + 4 * half));
    const __m256d mix = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(1.0 - eta), v),
                                      _mm256_mul_pd(_mm256_set1_pd(eta), acc));
    _mm_store_ps(out + 4 * half, _mm256_cvtpd_ps(mix));
  }
  for (int q = 0; q < row.tokens; ++q) mixed[q] = out[q];
}

// Uses the softmax derivative p_k * (v_k - mean), scaled by token weight, eta and head weight.
// With that scale 1, probabilities 0.25 and 0.75 and values 4 and 8, the mean is 7 and key 0 gives
// dw = -0.75. Residual 2, Hessian 1 and eps 0.01 then yield gradient -1.5 and curvature 0.5625 +
// 0.01 = 0.5725.
void SelfGradientsLanes(const SelfLaneRow& row, const SelfLaneState& state,
                        const SelfGradInputs& in, float* grad, float* curv) {
  const int tokens = row.tokens;
  alignas(32) float weight[kLaneTokens] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int q = 0; q < tokens; ++q) weight[q] = in.weight[q];
  const __m256 weight_v = _mm256_load_ps(weight);
  const __m256 eta_f = _mm256_set1_ps(static_cast<float>(in.eta));
  const __m256 residual = _mm256_set1_ps(in.residual);
  const __m256 hess = _mm256_set1_ps(in.hess);
  const __m256 eps = _mm256_set1_ps(in.eps);
  const __m256d inv_rows = _mm256_set1_pd(in.inv_rows);
  for (int h = 0; h < row.heads; ++h) {
    const float(*p)[kLaneTokens] = state.p[h];
    const __m256d mean[2] = {WeightedSum(p, row.value, tokens, 0),
                             WeightedSum(p, row.value, tokens, 1)};
    // Diversity blocks have a fixed stride of eight whatever T is, unlike the T-packed outputs.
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
      const __m256d vk = _mm256_set1_pd(static_cast<double>(row.value[k]));
      const __m256 diff = Join(_mm256_sub_pd(vk, mean[0]), _mm256_sub_pd(vk, mean[1]));
      const __m256 dw = _mm256_mul_ps(diff, w);
      // Adding to zero turns a product of -0 into +0, as a sum started from zero would.
      g[k] = _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(dw, residual));
      c[k] = _mm256_add_ps(
          eps, _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(_mm256_mul_ps(dw, dw), hess)));
      if (div != nullptr) {
        __m256d term[2];
        for (int half = 0; half < 2; ++half) {
          const __m256d pkd = _mm256_cvtps_pd(_mm_load_ps(p[k] + 4 * half));
          const __m256d dk = _mm256_loadu_pd(div + k * kLaneTokens + 4 * half);
          // The same softmax derivative applied to the diversity gradient, scaled by inv_rows
          // rather than by the head weight. It enters the gradient only; the curvature is left as
          // it is.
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

#else

// Builds without AVX2 never take the lane path (SelfLanesActive() is false).
void SelfSoftmaxLanes(const SelfLaneRow&, float*, SelfLaneState&) {}
// These empty versions leave their outputs unwritten, so callers must check SelfLanesActive()
// before relying on them.
void LoadSelfLanes(const SelfLaneRow&, const float*, SelfLaneState&) {}
void MixLanes(const SelfLaneRow&, const SelfLaneState&, const float*, double, float*) {}
void SelfGradientsLanes(const SelfLaneRow&, const SelfLaneState&, const SelfGradInputs&, float*,
                        float*) {}

#endif

}  // namespace tarnlight
