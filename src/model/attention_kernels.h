// The scalar attention kernels of one block, shared by training's forward pass and by prediction
// so that both produce the same bits: the logits (one dot product), the max-shifted softmax, the
// token weights, the self-attention mixing, the block output and the tier-3 context term. Pure
// functions over short arrays, no block state; the lane forms are in attention_lanes.h.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/exp_lanes.h"
#include "tarnlight/config.h"

namespace tarnlight {

// Single-precision dot product of two d-vectors as one chain of fused multiply-adds.
inline float Dot(const float* a, const float* b, int d) {
  float acc = 0.0f;
  for (int j = 0; j < d; ++j) acc = std::fmaf(a[j], b[j], acc);
  return acc;
}

// Scales of the readout and the self-attention logits, 1 / sqrt(d). Model files have always been
// read with the readout scale taken in single precision and the self-attention scale rounded
// from double; the two differ in the last bit for d = 6 and 7, so each keeps its form.
inline float ReadoutScale(int d) { return 1.0f / std::sqrt(static_cast<float>(d)); }
inline float SelfScale(int d) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(d)));
}

// A query-key logit: fmaf(scale, q . k, bias).
inline float AttentionLogit(float scale, const float* query, const float* key, int d, float bias) {
  return std::fmaf(scale, Dot(query, key, d), bias);
}

// exp(x) for the shifted logits of a softmax, x <= 0: ExpSoftmax, whose bits the lane kernels'
// Exp8 repeats. The maximum's own term is exp(0) = 1 exactly, so that call is skipped.
inline float ExpShifted(float x) { return x == 0.0f ? 1.0f : ExpSoftmax(x); }

// ln(x) for a softmax normaliser: ln(1) = 0 exactly (a single token's), else std::log.
inline float LogNormaliser(float x) { return x == 1.0f ? 0.0f : std::log(x); }

// p[j] = exp(z[j] - max) for the n logits in order (p may be z); writes the maximum to *max and
// returns the sum of the exponentials, added in order.
inline float ShiftedExps(const float* z, int n, float* p, float* max) {
  float m = z[0];
  for (int j = 1; j < n; ++j) m = z[j] > m ? z[j] : m;
  float sum = 0.0f;
  for (int j = 0; j < n; ++j) {
    p[j] = ExpShifted(z[j] - m);
    sum += p[j];
  }
  *max = m;
  return sum;
}

// p = softmax(z) over n logits (p may be z): the maximum is subtracted and the exponentials are
// scaled by 1 / (sum + 1e-15). When every logit is -1e30 (all keys masked) each p is 1/n.
inline void Softmax(const float* z, int n, float* p) {
  float m;
  const float inv = 1.0f / (ShiftedExps(z, n, p, &m) + 1e-15f);
  for (int j = 0; j < n; ++j) p[j] *= inv;
}

// Softmax as above (p distinct from z) that also writes log_p[j] = z[j] - max - ln(sum + 1e-15).
inline void SoftmaxWithLog(const float* z, int n, float* p, float* log_p) {
  float m;
  const float sum = ShiftedExps(z, n, p, &m);
  const float inv = 1.0f / (sum + 1e-15f);
  const float log_sum = LogNormaliser(sum + 1e-15f);
  for (int j = 0; j < n; ++j) {
    p[j] *= inv;
    log_p[j] = z[j] - m - log_sum;
  }
}

// Token weights from the readout attention of all heads: weight[t] = sum over h in order of
// rho[h] * alpha[h * T + t], as a chain of fused multiply-adds from 0.
inline void TokenWeights(const float* alpha, const float* rho, int heads, int tokens,
                         float* weight) {
  for (int t = 0; t < tokens; ++t) weight[t] = 0.0f;
  for (int h = 0; h < heads; ++h) {
    for (int t = 0; t < tokens; ++t) {
      weight[t] = std::fmaf(rho[h], alpha[h * tokens + t], weight[t]);
    }
  }
}

// Token self-attention mixing of the values ([t][c], K per token) by the probabilities S
// ([h][q][k]): mixed[q][c] = float(1 - eta) * v[q][c], then for every head h and key token k in
// order mixed[q][c] = fmaf(float(rho_a[h] * eta) * S[h][q][k], v[k][c], mixed[q][c]).
inline void MixTokens(const float* sa, const float* values, const float* rho_a, int heads,
                      int tokens, int outputs, double eta, float* mixed) {
  const float keep = static_cast<float>(1.0 - eta);
  for (int e = 0; e < tokens * outputs; ++e) mixed[e] = keep * values[e];
  for (int h = 0; h < heads; ++h) {
    const float head_weight = static_cast<float>(rho_a[h] * eta);
    for (int q = 0; q < tokens; ++q) {
      const float* row = sa + (h * tokens + q) * tokens;
      for (int k = 0; k < tokens; ++k) {
        const float w = head_weight * row[k];
        for (int c = 0; c < outputs; ++c) {
          mixed[q * outputs + c] = std::fmaf(w, values[k * outputs + c], mixed[q * outputs + c]);
        }
      }
    }
  }
}

// The block output: out[c] = sum over t in order of weight[t] * values[t][c], in double as a
// chain of fused multiply-adds.
inline void BlockOutput(const float* weight, const float* values, int tokens, int outputs,
                        double* out) {
  for (int c = 0; c < outputs; ++c) {
    double acc = 0.0;
    for (int t = 0; t < tokens; ++t) {
      acc = std::fma(static_cast<double>(weight[t]), static_cast<double>(values[t * outputs + c]),
                     acc);
    }
    out[c] = acc;
  }
}

// 1 / row_tau for the tier-3 context logits; a block without a positive temperature uses 1.
inline double InverseRowTau(float row_tau) {
  return row_tau > 0 ? 1.0 / static_cast<double>(row_tau) : 1.0;
}

// Tier 3: the row's attention over C context rows. e holds each context row's logit (shared
// leaves times 1 / row_tau, in single precision) and is replaced by its max-shifted exponential;
// the return value is 1 / (sum of the exponentials in double + 1e-30).
inline double ContextWeights(float* e, std::int64_t contexts) {
  float m = -1e30f;
  for (std::int64_t k = 0; k < contexts; ++k) m = e[k] > m ? e[k] : m;
  double sum = 0.0;
  for (std::int64_t k = 0; k < contexts; ++k) {
    e[k] = std::exp(e[k] - m);
    sum += e[k];
  }
  return 1.0 / (sum + 1e-30);
}

// Tier 3: the logits are shared-leaf counts s times 1 / row_tau, rounded to single precision.
// That rounding grows with s, so a row's largest logit is that of its largest count `top`, and
// ContextWeights gives a context row of count s the weight exp(logit(s) - logit(top)): one of
// top + 1 values, written to weight[s] for s in 0..top.
inline void CountWeights(int top, double inv_tau, float* weight) {
  const float shift = static_cast<float>(top * inv_tau);
  for (int s = 0; s <= top; ++s) weight[s] = std::exp(static_cast<float>(s * inv_tau) - shift);
}

// ContextWeights for a row given by its shared-leaf counts: e[k] holds context row k's count
// (a small whole number as a float; at most kMaxTokens + 1) and top the largest, and e is
// replaced by the same weights and the same 1 / sum as ContextWeights gives for the logits,
// with top + 1 exponentials instead of one per context row.
inline double CountContextWeights(float* e, std::int64_t contexts, int top, double inv_tau) {
  float weight[kMaxTokens + 2];
  CountWeights(top, inv_tau, weight);
  double sum = 0.0;
  for (std::int64_t k = 0; k < contexts; ++k) {
    e[k] = weight[static_cast<int>(e[k])];
    sum += e[k];
  }
  return 1.0 / (sum + 1e-30);
}

// The attended context output of output c: inv_sum * sum over k in order of e[k] * out[k][c]
// (out holds K values per context row).
inline double AttendedOutput(const float* e, double inv_sum, const double* context_outputs,
                             std::int64_t contexts, int outputs, int c) {
  double acc = 0.0;
  for (std::int64_t k = 0; k < contexts; ++k) {
    acc += static_cast<double>(e[k]) * context_outputs[k * outputs + c];
  }
  return inv_sum * acc;
}

// A block output moved towards the attended output by the block's step gamma.
inline double CrossSampleMix(double own, double attended, double gamma) {
  return (1.0 - gamma) * own + attended * gamma;
}

}  // namespace tarnlight
