// Prediction against the context cache: agreement with the batch pass over the context plus
// the row, the attention report, and identical results on any thread and in any block.
#include "icl/context_cache.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "icl/attention.h"
#include "icl/kernels.h"
#include "icl/network.h"
#include "icl/network_params.h"
#include "icl_fixture.h"

namespace tarnlight {
namespace icl {
namespace {

using testing::Mode;

// Checks single-row and block prediction from a prebuilt context cache against a batch pass that
// the same network runs itself. The tests share one path: a random model and context are drawn
// from fixed seeds, SnapshotOf turns the context into the form BuildContextCache takes, and the
// filled cache then goes unchanged into PredictRow or PredictRows. The reference is
// Network::Forward, over the context plus one query row or over the context alone. Scratch objects
// are reused across calls on purpose, so a result that leaned on leftovers from an earlier row
// would show up as a difference.
ContextSnapshot SnapshotOf(const testing::BatchData& data) {
  ContextSnapshot s;
  s.num_rows = data.rows;
  s.num_features = data.num_features;
  s.x = data.x;
  s.missing = data.missing;
  s.y = data.y;
  for (int i = 0; i < data.rows; ++i) s.rows.push_back(100 + i);
  return s;
}

class PredictRowTest : public ::testing::TestWithParam<Mode> {};

// Runs two routes to the same row: the cache built from 6 context rows, and a 7-row batch whose
// last row is the query. The normalized head input must match exactly and the final outputs within
// a tolerance, in each of the three modes.
TEST_P(PredictRowTest, MatchesForwardOnContextPlusRow) {
  const IclDims dims = testing::TinyDims(GetParam(), 4);
  const IclModel model = testing::RandomModel(dims, 31);
  const IclNetwork net = testing::MakeNetwork(dims);
  const int c = 6;
  const int nf = dims.num_features;
  const int out = dims.num_outputs;
  const int r = dims.row_dim;
  const testing::BatchData context = testing::RandomBatch(dims, c, c, 41);
  const testing::BatchData queries = testing::RandomBatch(dims, 5, 0, 42);

  Workspace ws;
  ContextCache cache;
  net.BuildContextCache(model, SnapshotOf(context), &ws, &cache);
  ASSERT_EQ(cache.num_rows, c);
  RowScratch scratch;
  for (int q = 0; q < queries.rows; ++q) {
    // A fresh copy for each query keeps the batch at 7 rows; appending to one shared batch would
    // let earlier queries pile up. The row count, x, missing and y must grow together, x and
    // missing by nf entries and y by one.
    testing::BatchData batch = context;
    batch.rows = c + 1;
    batch.x.insert(batch.x.end(), queries.x.begin() + q * nf, queries.x.begin() + (q + 1) * nf);
    batch.missing.insert(batch.missing.end(), queries.missing.begin() + q * nf,
                         queries.missing.begin() + (q + 1) * nf);
    // PredictRow is never given this label, so the exact comparison below also requires that the
    // batch pass does not let a query's own y reach its features.
    batch.y.push_back(queries.y[q]);
    Workspace batch_ws;
    net.Forward(model, batch.View(), &batch_ws, 0.0f, 0, 0);

    std::vector<double> predicted(out);
    net.PredictRow(model, cache, queries.x.data() + q * nf, queries.missing.data() + q * nf,
                   &scratch, predicted.data(), nullptr);
    // Everything up to the head is the same float arithmetic as the batch pass.
    for (int k = 0; k < r; ++k) {
      // Rows are zero-based, so the query sits at index c, after context rows 0 to c - 1, and its
      // r values start at c * r. ASSERT stops at the first differing column, since later ones
      // would only repeat the failure.
      ASSERT_EQ(scratch.row_xhat[k], batch_ws.hd_xhat[c * r + k]) << "row " << q << " col " << k;
    }
    // The head itself runs in double.
    for (int o = 0; o < out; ++o) {
      double expected = batch_ws.logits[c * out + o];
      // For regression PredictRow answers in label units while the batch logits are standardized,
      // so the reference is scaled back first. With a std of 2 and a mean of 5, a logit of 1.5
      // becomes 8. In the classification modes the raw logits are compared, with no softmax or
      // sigmoid applied.
      if (!dims.classification) expected = model.label_std * expected + model.label_mean;
      // The tolerance is absolute near zero and relative for large values: an expected 0 allows
      // 1e-5, an expected 3 allows 4e-5.
      EXPECT_NEAR(predicted[o], expected, 1e-5 * (1.0 + std::fabs(expected))) << "row " << q;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PredictRowTest,
                         ::testing::Values(Mode::kBinary, Mode::kSoftmax, Mode::kRegression),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           return std::string(testing::ModeName(info.param));
                         });

TEST(PredictRowReportTest, AttentionIsADistributionOverContextRows) {
  const IclDims dims = testing::TinyDims(Mode::kBinary, 3);
  const IclModel model = testing::RandomModel(dims, 5);
  const IclNetwork net = testing::MakeNetwork(dims);
  const testing::BatchData context = testing::RandomBatch(dims, 9, 9, 1);
  const testing::BatchData queries = testing::RandomBatch(dims, 4, 0, 2);
  Workspace ws;
  ContextCache cache;
  net.BuildContextCache(model, SnapshotOf(context), &ws, &cache);
  RowScratch scratch;
  for (int q = 0; q < queries.rows; ++q) {
    const float* x = queries.x.data() + q * dims.num_features;
    const std::uint8_t* missing = queries.missing.data() + q * dims.num_features;
    // Prefilled with -1 so that an entry PredictRow leaves unwritten fails the non-negative check
    // below.
    std::vector<float> attention(9, -1.0f);
    // One double per call is enough only because this mode has a single output; a mode with more
    // would write past it.
    double with = 0.0, without = 0.0;
    net.PredictRow(model, cache, x, missing, &scratch, &with, attention.data());
    net.PredictRow(model, cache, x, missing, &scratch, &without, nullptr);
    // Exact equality: asking for the attention report must not alter the prediction, whose caller
    // may pass nullptr to skip the report.
    EXPECT_EQ(with, without);
    double sum = 0.0;
    for (float a : attention) {
      EXPECT_GE(a, 0.0f);
      sum += a;
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);

    // Reference: the last layer's row attention of the same row in a batch pass, recomputed
    // in double from its queries and keys, averaged over heads without the self weight.
    testing::BatchData batch = context;
    batch.rows = 10;
    batch.x.insert(batch.x.end(), x, x + dims.num_features);
    batch.missing.insert(batch.missing.end(), missing, missing + dims.num_features);
    batch.y.push_back(0.0f);
    Workspace batch_ws;
    net.Forward(model, batch.View(), &batch_ws, 0.0f, 0, 0);
    const IclActs& last = batch_ws.icl.back();
    const int r = dims.row_dim;
    const int dh = r / dims.heads;
    std::vector<double> expected(9, 0.0);
    for (int h = 0; h < dims.heads; ++h) {
      std::vector<double> score(10);
      // Ten scores, not nine: in the batch pass the query row also attends to itself, at index 9,
      // and that weight belongs in the softmax total.
      for (int j = 0; j < 10; ++j) {
        double dot = 0.0;
        for (int t = 0; t < dh; ++t) {
          dot += static_cast<double>(last.at_q[9 * r + h * dh + t]) * last.at_k[j * r + h * dh + t];
        }
        // No maximum is subtracted before exp, which works in double as long as the scaled dot
        // product stays below about 709.
        score[j] = std::exp(dot / std::sqrt(static_cast<double>(dh)));
      }
      double total = 0.0;
      for (double e : score) total += e;
      // The self weight counts in total but is not added to expected, so each head contributes
      // only its context share.
      for (int j = 0; j < 9; ++j) expected[j] += score[j] / total;
    }
    // Dividing by the combined sum renormalizes after the heads are added, so heads are not
    // weighted equally. If two heads put 0.2 and 0.6 on the row itself, they leave 0.8 and 0.4 for
    // the context, and the first counts twice as much. The division by the number of heads cancels
    // out and is left out.
    double expected_sum = 0.0;
    for (double e : expected) expected_sum += e;
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(attention[j], expected[j] / expected_sum, 1e-5);
  }
}

// The model, network and cache are shared by three threads and only read; each thread has its own
// scratch and writes to the slice of its query q, so no locking is needed.
TEST(PredictRowThreadsTest, ConcurrentPredictionsMatchSerialOnes) {
  IclDims dims = testing::TinyDims(Mode::kSoftmax, 5);
  dims.d_model = 16;
  const IclModel model = testing::RandomModel(dims, 8);
  const IclNetwork net = testing::MakeNetwork(dims);
  const testing::BatchData context = testing::RandomBatch(dims, 30, 30, 4);
  const testing::BatchData queries = testing::RandomBatch(dims, 40, 0, 5);
  Workspace ws;
  ContextCache cache;
  net.BuildContextCache(model, SnapshotOf(context), &ws, &cache);
  const int out = dims.num_outputs;
  const int nf = dims.num_features;

  std::vector<double> serial(queries.rows * out);
  std::vector<float> serial_attention(queries.rows * 30);
  RowScratch scratch;
  for (int q = 0; q < queries.rows; ++q) {
    net.PredictRow(model, cache, queries.x.data() + q * nf, queries.missing.data() + q * nf,
                   &scratch, serial.data() + q * out, serial_attention.data() + q * 30);
  }
  // The thread count is process-wide state for later parallel regions started here, so it is put
  // back before the checks to leave other tests unaffected.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(3);
  std::vector<double> parallel(serial.size());
  std::vector<float> parallel_attention(serial_attention.size());
#pragma omp parallel
  {
    // Declared inside the parallel region, which makes it private to the thread; one shared
    // scratch would be a data race.
    RowScratch own;
#pragma omp for schedule(static)
    // Counts down while the serial loop counted up, so each scratch meets the queries in a
    // different order and results that depend on the previous row would differ.
    for (int q = queries.rows - 1; q >= 0; --q) {
      net.PredictRow(model, cache, queries.x.data() + q * nf, queries.missing.data() + q * nf, &own,
                     parallel.data() + q * out, parallel_attention.data() + q * 30);
    }
  }
  omp_set_num_threads(saved);
  EXPECT_TRUE(testing::SameBytes(serial, parallel));
  EXPECT_TRUE(testing::SameBytes(serial_attention, parallel_attention));
}

// The reference is computed once from a batch pass over the context, then every cache entry is
// compared with it for each pairing of thread count and chunk size.
TEST(ContextCacheTest, ChunkedContextPassKeepsTheKeysAndValuesOfTheBatchPass) {
  IclDims dims = testing::TinyDims(Mode::kSoftmax, 5);
  dims.d_model = 16;
  dims.grid_layers = 2;
  dims.icl_layers = 2;
  const IclModel model = testing::RandomModel(dims, 12);
  const IclNetwork net = testing::MakeNetwork(dims);
  const int c = 71;  // more than one block of 60 query rows per chunk at the largest chunks
  const testing::BatchData context = testing::RandomBatch(dims, c, c, 13);
  Workspace batch_ws;
  net.Forward(model, context.View(), &batch_ws, 0.0f, 0, 0);

  const int nf = dims.num_features;
  const int d = dims.d_model;
  const int r = dims.row_dim;
  const int heads = dims.heads;
  // Keys are spaced by this pitch rather than by c, so key offsets have to use kp while value
  // offsets use c.
  const std::int64_t kp = KeyPitch(c);
  // The batch pass keeps each sample-attention block's x-hat; its keys and values are that
  // layer norm's output times Wk and Wv.
  std::vector<std::vector<float>> sample_k(dims.grid_layers), sample_v(dims.grid_layers);
  for (int i = 0; i < dims.grid_layers; ++i) {
    const AttentionTensors t = FindAttention(model, GridPrefix(i) + ".sa");
    const float* params = model.weights.data();
    sample_k[i].resize(static_cast<std::size_t>(c) * nf * d);
    sample_v[i].resize(sample_k[i].size());
    std::vector<float> norm(d);
    // Cells run row by row with the features of a row adjacent, whereas the cache groups all rows
    // of one feature together. The lookups below translate between the two orders.
    for (std::int64_t cell = 0; cell < static_cast<std::int64_t>(c) * nf; ++cell) {
      LayerNormApply(batch_ws.grid[i].sa_xhat.data() + cell * d, params + t.ln_g, params + t.ln_b,
                     d, norm.data());
      LinearRow(norm.data(), params + t.wk, d, d, sample_k[i].data() + cell * d, false);
      LinearRow(norm.data(), params + t.wv, d, d, sample_v[i].data() + cell * d, false);
    }
  }
  // Where the cache keeps element t of head h of row `row`, for vectors of width w (feature
  // block f for the cells).
  const auto key_at = [&](int w, int f, int h, int row, int t) {
    const int dh = w / heads;
    // Keys keep one element for all rows side by side. With w = 16 and 2 heads, dh is 8, and f =
    // 1, h = 1, row = 3, t = 2 gives 3 * 8 * kp + 2 * kp + 3 = 26 * kp + 3.
    return (static_cast<std::int64_t>(f) * heads + h) * dh * kp + t * kp + row;
  };
  const auto value_at = [&](int w, int f, int h, int row, int t) {
    const int dh = w / heads;
    // Values keep the dh elements of one row side by side instead. The same example with c = 71
    // gives 3 * 71 * 8 + 3 * 8 + 2 = 1730.
    return (static_cast<std::int64_t>(f) * heads + h) * c * dh + row * dh + t;
  };
  // Chunks of one row, of sizes that leave a short last chunk, of the whole context, and the
  // size the pass picks itself; one and three threads.
  const int saved = omp_get_max_threads();
  for (const int threads : {1, 3}) {
    omp_set_num_threads(threads);
    // Of 71 rows, chunks of 4 leave a last chunk of 3 and chunks of 25 leave one of 21.
    for (const std::int32_t chunk : {1, 4, 25, c, 0}) {
      // A new workspace and cache for each combination, so entries filled by an earlier chunk size
      // cannot hide ones this run failed to write.
      Workspace ws;
      ContextCache cache;
      net.BuildContextCache(model, SnapshotOf(context), &ws, &cache, chunk);
      ASSERT_EQ(cache.num_rows, c);
      int mismatches = 0;
      for (int i = 0; i < dims.grid_layers; ++i) {
        for (int row = 0; row < c; ++row) {
          for (int f = 0; f < nf; ++f) {
            const std::int64_t cell = static_cast<std::int64_t>(row) * nf + f;
            for (int h = 0; h < heads; ++h) {
              for (int t = 0; t < d / heads; ++t) {
                const std::int64_t at = cell * d + h * (d / heads) + t;
                // Compares floats exactly and counts differences, which gives one message per
                // combination instead of one per element. A NaN on either side counts as a
                // mismatch.
                mismatches += cache.grid_k[i][key_at(d, f, h, row, t)] != sample_k[i][at];
                mismatches += cache.grid_v[i][value_at(d, f, h, row, t)] != sample_v[i][at];
              }
            }
          }
        }
      }
      for (int j = 0; j < dims.icl_layers; ++j) {
        const IclActs& a = batch_ws.icl[j];
        for (int row = 0; row < c; ++row) {
          for (int h = 0; h < heads; ++h) {
            for (int t = 0; t < r / heads; ++t) {
              const std::int64_t at = static_cast<std::int64_t>(row) * r + h * (r / heads) + t;
              mismatches += cache.icl_k[j][key_at(r, 0, h, row, t)] != a.at_k[at];
              // Forward already stores the keys and values of the row attention, so nothing is
              // recomputed here. Rows have no feature axis, hence feature block 0 and width r.
              mismatches += cache.icl_v[j][value_at(r, 0, h, row, t)] != a.at_v[at];
            }
          }
        }
      }
      EXPECT_EQ(mismatches, 0) << "chunk " << chunk << ", " << threads << " threads";
    }
  }
  omp_set_num_threads(saved);
}

TEST(PredictRowsTest, ABlockGivesTheBitsOfSingleRows) {
  IclDims dims = testing::TinyDims(Mode::kSoftmax, 5);
  dims.d_model = 16;
  const IclModel model = testing::RandomModel(dims, 9);
  const IclNetwork net = testing::MakeNetwork(dims);
  const int c = 23;
  const testing::BatchData context = testing::RandomBatch(dims, c, c, 6);
  const testing::BatchData queries = testing::RandomBatch(dims, 13, 0, 7);
  Workspace ws;
  ContextCache cache;
  net.BuildContextCache(model, SnapshotOf(context), &ws, &cache);
  const int out = dims.num_outputs;
  const int nf = dims.num_features;
  std::vector<double> single(queries.rows * out);
  std::vector<float> single_attention(queries.rows * c);
  RowScratch scratch;
  for (int q = 0; q < queries.rows; ++q) {
    net.PredictRow(model, cache, queries.x.data() + q * nf, queries.missing.data() + q * nf,
                   &scratch, single.data() + q * out, single_attention.data() + q * c);
  }
  // Blocks of 13, then 8 and 5: full register tiles and leftovers.
  for (const int first : {13, 8}) {
    std::vector<double> block(single.size());
    std::vector<float> block_attention(single_attention.size());
    // Shared by both calls, so the second runs on scratch already sized and filled by a block of a
    // different length.
    RowScratch own;
    net.PredictRows(model, cache, first, queries.x.data(), queries.missing.data(), &own,
                    block.data(), block_attention.data());
    // Handles the remaining rows: 5 when first is 8, and 0 when first is 13. In the empty case the
    // pointers stand just past the end of their arrays, so the call must neither read nor write
    // through them.
    net.PredictRows(model, cache, queries.rows - first, queries.x.data() + first * nf,
                    queries.missing.data() + first * nf, &own, block.data() + first * out,
                    block_attention.data() + first * c);
    EXPECT_TRUE(testing::SameBytes(single, block)) << first;
    EXPECT_TRUE(testing::SameBytes(single_attention, block_attention)) << first;
  }
}

}  // namespace
}  // namespace icl
}  // namespace tarnlight
