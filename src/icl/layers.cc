// Whole-buffer operations of the in-context network. Weight and bias gradients are
// partitioned over the parameter's rows or columns and summed over the batch rows in order by
// one thread each, so the gradient does not depend on the thread count.
#include "icl/layers.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/parallel.h"
#include "icl/attention.h"
#include "icl/gemm.h"
#include "icl/kernels.h"

namespace tarnlight {
namespace icl {
namespace {

// Rows of W updated by one task of LinearWeightGrad are a multiple of the product's register
// tile height. Each task streams the whole batch of X and dY through the cache, so a task
// takes as many rows as the thread count allows: a 64-row W in one or two tasks instead of six
// (each dW element is one chain over the batch rows whatever rows share its task, so the
// partition moves no bit).
constexpr int kWeightRowTile = 6;
// Columns of the product's widest register tile: a task splitting dW by columns takes whole
// multiples of it.
constexpr int kWeightColumnTile = 16;
// Rows of Y computed by one task of LinearAll: eight register tiles of the product.
constexpr std::int64_t kLinearRowBlock = 48;
// Vectors per task of LayerNormAll.
constexpr std::int64_t kNormRowBlock = 16;
// Columns summed together in the bias and gain gradients.
constexpr int kColumnBlock = 8;
// Elements per task of the elementwise loops.
constexpr std::int64_t kElementBlock = 4096;

template <typename Fn>
void ForEachElementBlock(std::int64_t count, std::int64_t cost, Fn&& fn) {
  const std::int64_t blocks = (count + kElementBlock - 1) / kElementBlock;
  ParallelFor(0, blocks, SerialBelow(kElementBlock * cost), [&](std::int64_t blk) {
    const std::int64_t begin = blk * kElementBlock;
    fn(begin, std::min(count, begin + kElementBlock));
  });
}

}  // namespace

std::int64_t SerialBelow(std::int64_t work_per_item) {
  // A single item never pays for a parallel region.
  constexpr std::int64_t kMinParallelWork = 1 << 15;
  return std::max<std::int64_t>(1, kMinParallelWork / std::max<std::int64_t>(1, work_per_item));
}

void PoolCompression(const float* u, const float* z, const float* values, int nf, int d, int nq,
                     float* probs, float* pooled) {
  const float inv_sqrt_d = 1.0f / std::sqrt(static_cast<float>(d));
  for (int q = 0; q < nq; ++q) {
    float* p = probs + q * nf;
    for (int f = 0; f < nf; ++f) {
      float dot = 0.0f;
      for (int k = 0; k < d; ++k) dot = std::fmaf(u[q * d + k], z[f * d + k], dot);
      p[f] = dot * inv_sqrt_d;
    }
    SoftmaxRow(p, p, nf);
    float* out = pooled + q * d;
    for (int k = 0; k < d; ++k) out[k] = 0.0f;
    for (int f = 0; f < nf; ++f) {
      for (int k = 0; k < d; ++k) out[k] = std::fmaf(p[f], values[f * d + k], out[k]);
    }
  }
}

void LayerNormAll(const float* in, const float* gain, const float* bias, std::int64_t n, int w,
                  float* xhat, float* rstd, float* out) {
  // Blocks of rows, so that the kernel can run four rows side by side.
  const std::int64_t blocks = (n + kNormRowBlock - 1) / kNormRowBlock;
  ParallelFor(0, blocks, SerialBelow(8 * w * kNormRowBlock), [&](std::int64_t blk) {
    const std::int64_t i = blk * kNormRowBlock;
    LayerNormRows(in + i * w, gain, bias, std::min(kNormRowBlock, n - i), w, xhat + i * w, rstd + i,
                  out + i * w);
  });
}

void LayerNormApplyAll(const float* xhat, const float* gain, const float* bias, std::int64_t n,
                       int w, float* out) {
  ParallelFor(0, n, SerialBelow(w),
              [&](std::int64_t i) { LayerNormApply(xhat + i * w, gain, bias, w, out + i * w); });
}

void LinearAll(const float* x, std::int64_t n, int a, const float* w, int b, float* y,
               bool accumulate) {
  const std::int64_t blocks = (n + kLinearRowBlock - 1) / kLinearRowBlock;
  ParallelFor(0, blocks, SerialBelow(kLinearRowBlock * static_cast<std::int64_t>(a) * b),
              [&](std::int64_t blk) {
                const std::int64_t i0 = blk * kLinearRowBlock;
                const int rows = static_cast<int>(std::min(n - i0, kLinearRowBlock));
                Gemm(rows, b, a, LeftOperand{x + i0 * a, a, 1}, w, b, y + i0 * b, b, accumulate);
              });
}

void AddBiasAll(float* y, std::int64_t n, int b, const float* bias) {
  ParallelFor(0, n, SerialBelow(b), [&](std::int64_t i) {
    float* row = y + i * b;
    for (int j = 0; j < b; ++j) row[j] += bias[j];
  });
}

void GeluAll(const float* in, float* out, std::int64_t count) {
  ForEachElementBlock(count, 20, [&](std::int64_t begin, std::int64_t end) {
    GeluRange(in + begin, out + begin, end - begin);
  });
}

void DropoutAll(float* data, std::int64_t count, float p, std::uint64_t seed, std::uint64_t step,
                std::uint64_t site) {
  if (!(p > 0.0f)) return;
  ForEachElementBlock(count, 10, [&](std::int64_t begin, std::int64_t end) {
    DropoutRange(data, begin, end, p, seed, step, site);
  });
}

void AddInto(float* dst, const float* src, std::int64_t count) {
  ForEachElementBlock(count, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) dst[i] += src[i];
  });
}

void CopyAll(float* dst, const float* src, std::int64_t count) {
  ForEachElementBlock(count, 1, [&](std::int64_t begin, std::int64_t end) {
    std::copy(src + begin, src + end, dst + begin);
  });
}

void LinearWeightGrad(const float* x, std::int64_t n, int a, const float* dy, int b, float* dw) {
  // Row k of dW is column k of X times dY: X read transposed, one chain over the batch rows.
  const int threads = omp_get_max_threads();
  const int panels = b / kWeightColumnTile;
  if (threads > 1 && b % kWeightColumnTile == 0 && panels >= threads) {
    // Whole column panels per task, every row of W: equal shares where the panels divide
    // evenly (a split by rows of W leaves a share of 36 rows against one of 28 for 64).
    const int per_task = (panels + threads - 1) / threads * kWeightColumnTile;
    const std::int64_t blocks = (b + per_task - 1) / per_task;
    ParallelFor(0, blocks, SerialBelow(n * a * per_task), [&](std::int64_t blk) {
      const int j0 = static_cast<int>(blk) * per_task;
      Gemm(a, std::min(b - j0, per_task), static_cast<int>(n), LeftOperand{x, 1, a}, dy + j0, b,
           dw + j0, b, true);
    });
    return;
  }
  const int tasks = std::max(1, std::min(threads, a / kWeightRowTile));
  const int per_task = (a + tasks - 1) / tasks;
  const int block_rows = (per_task + kWeightRowTile - 1) / kWeightRowTile * kWeightRowTile;
  const std::int64_t blocks = (a + block_rows - 1) / block_rows;
  ParallelFor(0, blocks, SerialBelow(n * block_rows * b), [&](std::int64_t blk) {
    const int k0 = static_cast<int>(blk) * block_rows;
    const int rows = std::min(a - k0, block_rows);
    Gemm(rows, b, static_cast<int>(n), LeftOperand{x + k0, 1, a}, dy, b,
         dw + static_cast<std::int64_t>(k0) * b, b, true);
  });
}

void LinearInputGrad(const float* dy, std::int64_t n, int b, const float* w, int a, float* dx,
                     bool accumulate, float* transposed) {
  for (int k = 0; k < a; ++k) {
    for (int j = 0; j < b; ++j) {
      transposed[static_cast<std::int64_t>(j) * a + k] = w[static_cast<std::int64_t>(k) * b + j];
    }
  }
  LinearAll(dy, n, b, transposed, a, dx, accumulate);
}

void BiasGrad(const float* dy, std::int64_t n, int b, float* db) {
  const std::int64_t blocks = (b + kColumnBlock - 1) / kColumnBlock;
  ParallelFor(0, blocks, SerialBelow(n * kColumnBlock), [&](std::int64_t blk) {
    const int j0 = static_cast<int>(blk) * kColumnBlock;
    const int width = std::min(b - j0, kColumnBlock);
    double sum[kColumnBlock] = {};
    if (width == kColumnBlock) {
      // The whole block with a fixed trip count, which the compiler turns into lanes.
      for (std::int64_t i = 0; i < n; ++i) {
        const float* row = dy + i * b + j0;
        for (int j = 0; j < kColumnBlock; ++j) sum[j] += row[j];
      }
    } else {
      for (std::int64_t i = 0; i < n; ++i) {
        const float* row = dy + i * b + j0;
        for (int j = 0; j < width; ++j) sum[j] += row[j];
      }
    }
    for (int j = 0; j < width; ++j) db[j0 + j] += static_cast<float>(sum[j]);
  });
}

void LayerNormBackwardAll(const float* dy, const float* xhat, const float* rstd, const float* gain,
                          std::int64_t n, int w, float* dx) {
  ParallelFor(0, n, SerialBelow(8 * w), [&](std::int64_t i) {
    LayerNormBackwardRow(dy + i * w, xhat + i * w, rstd[i], gain, w, dx + i * w);
  });
}

void LayerNormParamGrad(const float* dy, const float* xhat, std::int64_t n, int w, float* dgain,
                        float* dbias) {
  const std::int64_t blocks = (w + kColumnBlock - 1) / kColumnBlock;
  ParallelFor(0, blocks, SerialBelow(2 * n * kColumnBlock), [&](std::int64_t blk) {
    const int j0 = static_cast<int>(blk) * kColumnBlock;
    const int width = std::min(w - j0, kColumnBlock);
    double sum_g[kColumnBlock] = {};
    double sum_b[kColumnBlock] = {};
    const auto add_rows = [&](auto block_width) {
      for (std::int64_t i = 0; i < n; ++i) {
        const float* g = dy + i * w + j0;
        const float* xh = xhat + i * w + j0;
        for (int j = 0; j < block_width; ++j) {
          sum_g[j] += static_cast<double>(g[j]) * xh[j];
          sum_b[j] += g[j];
        }
      }
    };
    // A whole block with a fixed trip count, which the compiler turns into lanes.
    if (width == kColumnBlock) {
      add_rows(std::integral_constant<int, kColumnBlock>());
    } else {
      add_rows(width);
    }
    for (int j = 0; j < width; ++j) {
      dgain[j0 + j] += static_cast<float>(sum_g[j]);
      dbias[j0 + j] += static_cast<float>(sum_b[j]);
    }
  });
}

void GeluBackwardAll(const float* hidden, float* grad, std::int64_t count) {
  ForEachElementBlock(count, 20, [&](std::int64_t begin, std::int64_t end) {
    GeluGradRange(hidden + begin, grad + begin, end - begin);
  });
}

namespace {

// Scale of the attention scores: 1 / sqrt(head width), in single precision.
float HeadScale(int head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

AttentionGroup MakeGroup(const float* q, const float* k, const float* v, int w, int heads,
                         const GroupLayout& layout, std::int64_t task, std::int64_t* offset) {
  const int head_dim = w / heads;
  const std::int64_t g = task / heads;
  const std::int64_t h = task % heads;
  *offset = g * layout.group_step * w + h * head_dim;
  AttentionGroup group;
  group.q = q + *offset;
  group.k = k + *offset;
  group.v = v + *offset;
  group.stride = layout.row_step * w;
  group.num_rows = layout.rows;
  group.num_context = layout.context;
  group.head_dim = head_dim;
  group.scale = HeadScale(head_dim);
  return group;
}

}  // namespace

void AttentionAll(const float* q, const float* k, const float* v, float* ctx, int w, int heads,
                  const GroupLayout& layout) {
  const std::int64_t cost = 2LL * layout.rows * (layout.context + 1) * (w / heads);
  ParallelFor(0, layout.num_groups * heads, SerialBelow(cost), [&](std::int64_t task) {
    std::int64_t offset = 0;
    const AttentionGroup group = MakeGroup(q, k, v, w, heads, layout, task, &offset);
    AttendGroup(group, ctx + offset, &ThreadAttentionScratch());
  });
}

void AttentionBackwardAll(const float* q, const float* k, const float* v, const float* dctx,
                          float* dq, float* dk, float* dv, int w, int heads,
                          const GroupLayout& layout) {
  const std::int64_t cost = 5LL * layout.rows * (layout.context + 1) * (w / heads);
  ParallelFor(0, layout.num_groups * heads, SerialBelow(cost), [&](std::int64_t task) {
    std::int64_t offset = 0;
    const AttentionGroup group = MakeGroup(q, k, v, w, heads, layout, task, &offset);
    AttendGroupBackward(group, dctx + offset, dq + offset, dk + offset, dv + offset,
                        &ThreadAttentionScratch());
  });
}

}  // namespace icl
}  // namespace tarnlight
