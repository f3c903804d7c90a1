// Token self-attention of one row with the query tokens as the eight lanes of an AVX2 register:
// the softmax over the key tokens, the mixed values and the gradient statistics, for blocks of
// at most eight tokens, four heads and one output. Each lane performs the scalar row loops'
// operations in their order, so the results equal theirs bit for bit.
#pragma once

#include <cstdint>

namespace tarnlight {

constexpr int kLaneTokens = 8;
constexpr int kLaneHeads = 4;

// What the lane kernels read of one row whose leaf ids all lie in their trees' ranges.
struct SelfLaneRow {
  int tokens;                 // T <= kLaneTokens
  int heads;                  // H <= kLaneHeads
  const float* table;         // the self-attention table, [h][q][k][a][b]
  std::int64_t max_leaves;    // its leaf stride
  const int* leaf;            // the row's T token leaves
  const std::uint32_t* mask;  // the query tokens' key masks, or nullptr without a mask
  const float* value;         // the row's T raw leaf values (one output)
};

// One row's probabilities with the query token as the lane: p[h][k][q] = S[h][q][k].
struct alignas(32) SelfLaneState {
  float p[kLaneHeads][kLaneTokens][kLaneTokens];
};

// What the gradient statistics need besides the probabilities.
struct SelfGradInputs {
  const float* weight;  // the row's T token weights
  const float* rho_a;   // H self-attention head weights
  double eta;           // mixing weight
  float residual;       // the row's residual and Hessian in single precision
  float hess;
  float eps;  // curvature damping
  const double*
      diversity;    // diversity gradient transposed to [h][k][q] (8 x 8 per head), or nullptr
  double inv_rows;  // 1 / max(N, 1)
};

// Whether this build has the lane kernels and they are switched on. Tests switch them off to
// compare with the scalar row loops.
bool SelfLanesActive();
void SetSelfLanesEnabled(bool enabled);

// S[h][q][k] from the table for every head: written to sa ([h][q][k], T * T per head) and state.
void SelfSoftmaxLanes(const SelfLaneRow& row, float* sa, SelfLaneState& state);

// state from probabilities an earlier pass stored in sa.
void LoadSelfLanes(const SelfLaneRow& row, const float* sa, SelfLaneState& state);

// mixed[q] = float((1 - eta) * v_q + eta * sum_h rho_a[h] * sum_k S[h][q][k] * v_k).
void MixLanes(const SelfLaneRow& row, const SelfLaneState& state, const float* rho_a, double eta,
              float* mixed);

// The self-attention gradient and curvature of every logit, written as [h][q][k].
void SelfGradientsLanes(const SelfLaneRow& row, const SelfLaneState& state,
                        const SelfGradInputs& in, float* grad, float* curv);

}  // namespace tarnlight
