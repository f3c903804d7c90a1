// The matrix product of the in-context network. The AVX2 form keeps a tile of 6 output rows by
// 16 columns in twelve registers and streams the inner index through it: per step two loads of
// B, six broadcasts of A and twelve fused multiply-adds, so the FMA units rather than the loads
// set the pace. Narrower column tails use one register per row, the last few columns the scalar
// chain; all forms add the same terms in the same order.
#include "icl/gemm.h"

#include <atomic>
#include <cmath>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define TARNLIGHT_ICL_GEMM_LANES 1
#endif

namespace tarnlight {
namespace icl {
namespace {

std::atomic<bool> g_lanes_enabled{true};

#ifdef TARNLIGHT_ICL_GEMM_LANES

// One output element of the scalar chain.
inline float Chain(int k, const LeftOperand& a, std::int64_t row, const float* b, std::int64_t ldb,
                   std::int64_t col, float start) {
  float acc = start;
  const float* ai = a.data + row * a.row_stride;
  for (int p = 0; p < k; ++p) acc = std::fmaf(ai[p * a.col_stride], b[p * ldb + col], acc);
  return acc;
}

// Columns [j0, j1) of rows [i0, i1) by the scalar chain.
void ScalarBlock(int i0, int i1, int j0, int j1, int k, const LeftOperand& a, const float* b,
                 std::int64_t ldb, float* c, std::int64_t ldc, bool accumulate) {
  for (int i = i0; i < i1; ++i) {
    float* ci = c + i * ldc;
    for (int j = j0; j < j1; ++j) ci[j] = Chain(k, a, i, b, ldb, j, accumulate ? ci[j] : 0.0f);
  }
}

// A tile of kRows rows by 8 * kVecs columns starting at row i0, column j0.
template <int kRows, int kVecs>
inline void Tile(int i0, int j0, int k, const LeftOperand& a, const float* b, std::int64_t ldb,
                 float* c, std::int64_t ldc, bool accumulate) {
  __m256 acc[kRows][kVecs];
  for (int r = 0; r < kRows; ++r) {
    for (int v = 0; v < kVecs; ++v) {
      acc[r][v] =
          accumulate ? _mm256_loadu_ps(c + (i0 + r) * ldc + j0 + 8 * v) : _mm256_setzero_ps();
    }
  }
  const float* arow[kRows];
  for (int r = 0; r < kRows; ++r) arow[r] = a.data + (i0 + r) * a.row_stride;
  const float* bp = b + j0;
  std::int64_t ap = 0;
  for (int p = 0; p < k; ++p, bp += ldb, ap += a.col_stride) {
    __m256 bv[kVecs];
    for (int v = 0; v < kVecs; ++v) bv[v] = _mm256_loadu_ps(bp + 8 * v);
    for (int r = 0; r < kRows; ++r) {
      const __m256 av = _mm256_broadcast_ss(arow[r] + ap);
      for (int v = 0; v < kVecs; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
    }
  }
  for (int r = 0; r < kRows; ++r) {
    for (int v = 0; v < kVecs; ++v) _mm256_storeu_ps(c + (i0 + r) * ldc + j0 + 8 * v, acc[r][v]);
  }
}

// The main 6 x 16 tile with its twelve accumulators written out, so that they stay in registers
// for the whole inner loop.
inline void Tile6x16(int i0, int j0, int k, const LeftOperand& a, const float* b, std::int64_t ldb,
                     float* c, std::int64_t ldc, bool accumulate) {
  float* c0 = c + i0 * ldc + j0;
  __m256 r00, r01, r10, r11, r20, r21, r30, r31, r40, r41, r50, r51;
  if (accumulate) {
    r00 = _mm256_loadu_ps(c0), r01 = _mm256_loadu_ps(c0 + 8);
    r10 = _mm256_loadu_ps(c0 + ldc), r11 = _mm256_loadu_ps(c0 + ldc + 8);
    r20 = _mm256_loadu_ps(c0 + 2 * ldc), r21 = _mm256_loadu_ps(c0 + 2 * ldc + 8);
    r30 = _mm256_loadu_ps(c0 + 3 * ldc), r31 = _mm256_loadu_ps(c0 + 3 * ldc + 8);
    r40 = _mm256_loadu_ps(c0 + 4 * ldc), r41 = _mm256_loadu_ps(c0 + 4 * ldc + 8);
    r50 = _mm256_loadu_ps(c0 + 5 * ldc), r51 = _mm256_loadu_ps(c0 + 5 * ldc + 8);
  } else {
    r00 = r01 = r10 = r11 = r20 = r21 = _mm256_setzero_ps();
    r30 = r31 = r40 = r41 = r50 = r51 = _mm256_setzero_ps();
  }
  const std::int64_t rs = a.row_stride;
  const std::int64_t cs = a.col_stride;
  const float* ap = a.data + i0 * rs;
  const float* bp = b + j0;
  for (int p = 0; p < k; ++p, ap += cs, bp += ldb) {
    const __m256 b0 = _mm256_loadu_ps(bp);
    const __m256 b1 = _mm256_loadu_ps(bp + 8);
    __m256 x = _mm256_broadcast_ss(ap);
    r00 = _mm256_fmadd_ps(x, b0, r00);
    r01 = _mm256_fmadd_ps(x, b1, r01);
    x = _mm256_broadcast_ss(ap + rs);
    r10 = _mm256_fmadd_ps(x, b0, r10);
    r11 = _mm256_fmadd_ps(x, b1, r11);
    x = _mm256_broadcast_ss(ap + 2 * rs);
    r20 = _mm256_fmadd_ps(x, b0, r20);
    r21 = _mm256_fmadd_ps(x, b1, r21);
    x = _mm256_broadcast_ss(ap + 3 * rs);
    r30 = _mm256_fmadd_ps(x, b0, r30);
    r31 = _mm256_fmadd_ps(x, b1, r31);
    x = _mm256_broadcast_ss(ap + 4 * rs);
    r40 = _mm256_fmadd_ps(x, b0, r40);
    r41 = _mm256_fmadd_ps(x, b1, r41);
    x = _mm256_broadcast_ss(ap + 5 * rs);
    r50 = _mm256_fmadd_ps(x, b0, r50);
    r51 = _mm256_fmadd_ps(x, b1, r51);
  }
  _mm256_storeu_ps(c0, r00), _mm256_storeu_ps(c0 + 8, r01);
  _mm256_storeu_ps(c0 + ldc, r10), _mm256_storeu_ps(c0 + ldc + 8, r11);
  _mm256_storeu_ps(c0 + 2 * ldc, r20), _mm256_storeu_ps(c0 + 2 * ldc + 8, r21);
  _mm256_storeu_ps(c0 + 3 * ldc, r30), _mm256_storeu_ps(c0 + 3 * ldc + 8, r31);
  _mm256_storeu_ps(c0 + 4 * ldc, r40), _mm256_storeu_ps(c0 + 4 * ldc + 8, r41);
  _mm256_storeu_ps(c0 + 5 * ldc, r50), _mm256_storeu_ps(c0 + 5 * ldc + 8, r51);
}

constexpr int kTileRows = 6;

// Rows [i0, i0 + rows) with rows <= kTileRows, every column.
template <int kRows>
void RowPanel(int i0, int n, int k, const LeftOperand& a, const float* b, std::int64_t ldb,
              float* c, std::int64_t ldc, bool accumulate) {
  int j = 0;
  if constexpr (kRows == kTileRows) {
    for (; j + 16 <= n; j += 16) Tile6x16(i0, j, k, a, b, ldb, c, ldc, accumulate);
  }
  for (; j + 16 <= n; j += 16) Tile<kRows, 2>(i0, j, k, a, b, ldb, c, ldc, accumulate);
  for (; j + 8 <= n; j += 8) Tile<kRows, 1>(i0, j, k, a, b, ldb, c, ldc, accumulate);
  if (j < n) ScalarBlock(i0, i0 + kRows, j, n, k, a, b, ldb, c, ldc, accumulate);
}

// Terms of the inner index taken per pass over the tiles. A long chain (a weight gradient sums
// over every row of a batch, 20,000 and more) runs in blocks of this many terms, each block
// through every tile before the next, so that the block's rows of A and B stay in the L2 cache
// while all tiles read them instead of each tile streaming the whole operands from memory. A
// tile stores its partial chain and the next block loads it back: the chain, and every bit,
// stay those of one pass.
constexpr int kInnerBlock = 256;

// Every tile of C for the inner indices of one block.
void GemmBlock(int m, int n, int k, const LeftOperand& a, const float* b, std::int64_t ldb,
               float* c, std::int64_t ldc, bool accumulate) {
  int i = 0;
  for (; i + kTileRows <= m; i += kTileRows) {
    RowPanel<kTileRows>(i, n, k, a, b, ldb, c, ldc, accumulate);
  }
  switch (m - i) {
    case 5:
      RowPanel<5>(i, n, k, a, b, ldb, c, ldc, accumulate);
      break;
    case 4:
      RowPanel<4>(i, n, k, a, b, ldb, c, ldc, accumulate);
      break;
    case 3:
      RowPanel<3>(i, n, k, a, b, ldb, c, ldc, accumulate);
      break;
    case 2:
      RowPanel<2>(i, n, k, a, b, ldb, c, ldc, accumulate);
      break;
    case 1:
      RowPanel<1>(i, n, k, a, b, ldb, c, ldc, accumulate);
      break;
    default:
      break;
  }
}

// Terms per pass when A is read transposed (a weight gradient: X^T dY over the batch rows).
// Its tiles read a few floats from each of the block's rows of A and of B, rows a power of two
// apart (256 bytes for 64 columns) that fall into a sixteenth of the L1 cache's sets; 32 rows
// of each stay within those sets' ways, 256 would be fetched from L2 again by every tile.
constexpr int kTransposedInnerBlock = 32;

void GemmLanes(int m, int n, int k, const LeftOperand& a, const float* b, std::int64_t ldb,
               float* c, std::int64_t ldc, bool accumulate) {
  const int inner = a.col_stride != 1 ? kTransposedInnerBlock : kInnerBlock;
  int p0 = 0;
  for (; k - p0 > inner; p0 += inner) {
    const LeftOperand block{a.data + p0 * a.col_stride, a.row_stride, a.col_stride};
    GemmBlock(m, n, inner, block, b + p0 * ldb, ldb, c, ldc, accumulate || p0 > 0);
  }
  const LeftOperand block{a.data + p0 * a.col_stride, a.row_stride, a.col_stride};
  GemmBlock(m, n, k - p0, block, b + p0 * ldb, ldb, c, ldc, accumulate || p0 > 0);
}

#endif

}  // namespace

void SetIclLanesEnabled(bool enabled) { g_lanes_enabled.store(enabled); }

bool IclLanesEnabled() {
#ifdef TARNLIGHT_ICL_GEMM_LANES
  return g_lanes_enabled.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void GemmScalar(int m, int n, int k, const LeftOperand& a, const float* b, std::int64_t ldb,
                float* c, std::int64_t ldc, bool accumulate) {
  // Blocks of 64 columns keep independent chains side by side; the order within each chain is
  // that of Chain.
  constexpr int kBlock = 64;
  for (int i = 0; i < m; ++i) {
    float* ci = c + i * ldc;
    const float* ai = a.data + i * a.row_stride;
    for (int j0 = 0; j0 < n; j0 += kBlock) {
      const int width = n - j0 < kBlock ? n - j0 : kBlock;
      float acc[kBlock];
      for (int j = 0; j < width; ++j) acc[j] = accumulate ? ci[j0 + j] : 0.0f;
      for (int p = 0; p < k; ++p) {
        const float ap = ai[p * a.col_stride];
        const float* bp = b + p * ldb + j0;
        for (int j = 0; j < width; ++j) acc[j] = std::fmaf(ap, bp[j], acc[j]);
      }
      for (int j = 0; j < width; ++j) ci[j0 + j] = acc[j];
    }
  }
}

void Gemm(int m, int n, int k, const LeftOperand& a, const float* b, std::int64_t ldb, float* c,
          std::int64_t ldc, bool accumulate) {
  if (m <= 0 || n <= 0) return;
#ifdef TARNLIGHT_ICL_GEMM_LANES
  if (IclLanesEnabled()) {
    GemmLanes(m, n, k, a, b, ldb, c, ldc, accumulate);
    return;
  }
#endif
  GemmScalar(m, n, k, a, b, ldb, c, ldc, accumulate);
}

}  // namespace icl
}  // namespace tarnlight
