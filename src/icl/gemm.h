// The matrix product behind every linear map of the in-context network, forward and backward.
// Each output element is one chain of fused multiply-adds over the inner index in order, so the
// register-tiled AVX2 form and the plain scalar form give the same bits, and a caller may split
// the output rows over threads in any way without changing a result.
#pragma once

#include <cstdint>

namespace tarnlight {
namespace icl {

// The left operand: element (i, p) at data[i * row_stride + p * col_stride], so one view reads
// a row-major matrix (col_stride 1) or the transpose of one (row_stride 1).
struct LeftOperand {
  const float* data = nullptr;
  std::int64_t row_stride = 0;
  std::int64_t col_stride = 1;
};

// C[m x n] = A[m x k] * B[k x n] (C += A * B when `accumulate`). B and C are row-major with
// leading dimensions ldb and ldc. Element (i, j) starts at 0 (or its current value) and adds
// A(i, p) * B(p, j) for p = 0..k-1 in order, each with one fused multiply-add. Runs on the
// calling thread.
void Gemm(int m, int n, int k, const LeftOperand& a, const float* b, std::int64_t ldb, float* c,
          std::int64_t ldc, bool accumulate);

// The scalar form of Gemm, always compiled: the reference the lane form is tested against bit
// for bit, and the path of builds without AVX2.
void GemmScalar(int m, int n, int k, const LeftOperand& a, const float* b, std::int64_t ldb,
                float* c, std::int64_t ldc, bool accumulate);

// Turns the AVX2 forms of the icl kernels (matrix product, softmax exponentials and sums) on
// or off for this process; they are on by default where the build has them. Both forms give
// the same bits; the switch exists so that tests can compare them in one build.
void SetIclLanesEnabled(bool enabled);
bool IclLanesEnabled();

}  // namespace icl
}  // namespace tarnlight
