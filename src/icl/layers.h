// Whole-buffer operations of the in-context network, each one parallel region with a static
// partition in which every output element is owned by one thread: layer norms, linear maps,
// biases, GELU, dropout, residual additions and the attention of every group and head, and
// their gradients.
#pragma once

#include <cstdint>

namespace tarnlight {
namespace icl {

// Layer norm of n vectors of width w; keeps x-hat and rstd and writes the outputs.
void LayerNormAll(const float* in, const float* gain, const float* bias, std::int64_t n, int w,
                  float* xhat, float* rstd, float* out);

// Rebuilds n layer-norm outputs from their kept x-hat.
void LayerNormApplyAll(const float* xhat, const float* gain, const float* bias, std::int64_t n,
                       int w, float* out);

// Y[n x b] = X[n x a] * W[a x b] (or Y += X * W when `accumulate`), by Gemm over blocks of
// rows.
void LinearAll(const float* x, std::int64_t n, int a, const float* w, int b, float* y,
               bool accumulate);

// Adds bias[j] to column j of every row of y[n x b].
void AddBiasAll(float* y, std::int64_t n, int b, const float* bias);

// out[i] = GELU(in[i]).
void GeluAll(const float* in, float* out, std::int64_t count);

// Applies the dropout mask of `site` to data[0..count-1]; nothing when p <= 0.
void DropoutAll(float* data, std::int64_t count, float p, std::uint64_t seed, std::uint64_t step,
                std::uint64_t site);

// dst[i] += src[i].
void AddInto(float* dst, const float* src, std::int64_t count);

// dst[i] = src[i].
void CopyAll(float* dst, const float* src, std::int64_t count);

// dW[a x b] += X^T * dY, each element accumulated over the n rows in order with fused
// multiply-adds; partitioned over the rows of W.
void LinearWeightGrad(const float* x, std::int64_t n, int a, const float* dy, int b, float* dw);

// dX[n x a] = dY[n x b] * W^T (or += when `accumulate`); `transposed` holds a * b floats of
// scratch for W^T.
void LinearInputGrad(const float* dy, std::int64_t n, int b, const float* w, int a, float* dx,
                     bool accumulate, float* transposed);

// db[j] += sum over rows of dY[i][j], summed in double in row order.
void BiasGrad(const float* dy, std::int64_t n, int b, float* db);

// dX += input gradient of n layer-normed vectors given the output gradient dY.
void LayerNormBackwardAll(const float* dy, const float* xhat, const float* rstd, const float* gain,
                          std::int64_t n, int w, float* dx);

// Gain gradient += sum of dY * x-hat and bias gradient += sum of dY over the n vectors, each
// column summed in double in vector order.
void LayerNormParamGrad(const float* dy, const float* xhat, std::int64_t n, int w, float* dgain,
                        float* dbias);

// grad[i] *= GELU'(hidden[i]).
void GeluBackwardAll(const float* hidden, float* grad, std::int64_t count);

// Where the rows of the attention groups of one buffer sit, counted in vectors: row i of
// group g is vector g * group_step + i * row_step. Feature attention has one group per batch
// row (group_step F, row_step 1), sample attention one per feature (group_step 1, row_step F),
// row attention a single group (row_step 1).
struct GroupLayout {
  std::int64_t num_groups = 1;
  std::int64_t group_step = 0;
  std::int64_t row_step = 1;
  std::int32_t rows = 0;
  std::int32_t context = 0;
};

// Attention of every group and head of q, k, v (vectors of width w split into `heads` heads,
// scale 1 / sqrt(w / heads)) into ctx. Each (group, head) pair is one task.
void AttentionAll(const float* q, const float* k, const float* v, float* ctx, int w, int heads,
                  const GroupLayout& layout);

// The matching backward pass: writes the gradients of q, k and v given that of ctx.
void AttentionBackwardAll(const float* q, const float* k, const float* v, const float* dctx,
                          float* dq, float* dk, float* dv, int w, int heads,
                          const GroupLayout& layout);

// Row compression of one row: for each of the nq learned queries u[q], the softmax over the
// row's nf layer-normed cells z of (u[q] . z[f]) / sqrt(d) into probs[q * nf + f], and the
// pooled vector pooled[q * d + k] = sum over f of probs * values[f * d + k], in feature order.
void PoolCompression(const float* u, const float* z, const float* values, int nf, int d, int nq,
                     float* probs, float* pooled);

// Loop bound below which a loop over items of the given cost runs on the calling thread.
std::int64_t SerialBelow(std::int64_t work_per_item);

}  // namespace icl
}  // namespace tarnlight
