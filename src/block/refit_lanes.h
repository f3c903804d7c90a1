// Row kernels of the attention refit with one output, as scalar loops and, for blocks of eight
// tokens in AVX2 builds, in vector lanes with the same bits: every lane takes the scalar
// operations in the scalar order.
//
// The curvature coupling of one softmax's logits: the statistic c = eps + |J|^2 of each logit
// (J: the h-weighted change of the row's outputs per unit of the logit) treats the logit as if
// it moved alone, but every logit of a softmax moves in one step, and their output changes add
// up: the Newton step of each, taken together, overshoots by up to the number of logits. By
// Cauchy-Schwarz, |sum_k J_k dz_k|^2 <= (sum_k |J_k|) * sum_k |J_k| dz_k^2, so the curvature
// eps + |J_k| * sum |J| makes the separate steps a bound of the joint quadratic model: taken
// together they lower it. (With several outputs the refit bounds the Gram matrix of the J_k.)
#pragma once

#include <cstddef>

namespace tarnlight {

// out[k] = eps + |J_k| * (|J_0| + ... + |J_{count-1}|) with |J_k| = sqrt(max(curv[k] - eps, 0)),
// the sum taken in order k = 0, 1, ... in single precision. out may be curv.
void CoupleSoftmaxCurvature(const float* curv, int count, float eps, float* out);

// Eight softmaxes of eight logits: softmax s reads curv[s * stride .. s * stride + 7] and writes
// out[s * 8 .. s * 8 + 7], with CoupleSoftmaxCurvature's bits. out may be curv when stride is 8;
// otherwise they must not overlap.
void CoupleEightSoftmaxes(const float* curv, std::ptrdiff_t stride, float eps, float* out);

// The self-attention head mixtures of one row: mix[j][q] = sum_u S[j][q][u] v[u] (double, u in
// order), their rho_a-weighted mean[q] = sum_j rho_a[j] mix[j][q] (j in order), and per head
// spread[j] = sum_q w[q] (mix[j][q] - mean[q]) (q in order). sa holds the row's maps [j][q][u],
// value the raw leaf values v, weight the token weights w; tokens <= kMaxTokens, heads <=
// kMaxHeads.
void SelfHeadSpreads(const float* sa, const float* value, const float* weight, const float* rho_a,
                     int heads, int tokens, double* spread);

// SelfHeadSpreads for eight tokens, the query tokens in lanes: the same bits.
void SelfHeadSpreadsEight(const float* sa, const float* value, const float* weight,
                          const float* rho_a, int heads, double* spread);

}  // namespace tarnlight
