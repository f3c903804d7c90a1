// Tier-5 timings: the processor's FMA peak and the matrix product at training shapes, then, at
// the default network sizes, one training step of the network (forward, loss and backward) on
// a 1,024-row episode of 768 context rows and 256 queries with 20 features and on an episode
// of the bundled digits' shape (128 rows, 64 features, ten classes), with the dense
// floating-point work per second and its fraction of the peak, a whole engine training run on
// 2,000 rows for a few epochs, and prediction throughput against a 2,048-row context.
// Usage: bench_icl [STEPS (3)] [EPOCHS (3)] [PREDICT_ROWS (512)]; STEPS 0 skips the peak, the
// matrix products and the steps, EPOCHS 0 the training run (for profiling prediction alone),
// EPOCHS -1 the training run and prediction (for profiling the steps alone); STEPS -1 runs only
// the peak and the matrix products.
#include <omp.h>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "icl/engine.h"
#include "icl/gemm.h"
#include "icl/icl_model.h"
#include "icl/network.h"
#include "icl/schedule.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"
#include "tarnlight/log.h"

namespace {

using tarnlight::icl::Batch;
using tarnlight::icl::IclDims;
using tarnlight::icl::IclModel;
using tarnlight::icl::IclNetwork;
using tarnlight::icl::Workspace;

struct Flops {
  double forward = 0.0;
  double backward = 0.0;
};

// Multiply-adds counted twice. Linear maps cost twice as much backward (weight and input
// gradients); attention costs 2 per key and column forward for the scores and 2 for the
// values, and 10 backward (recomputed scores, value dot products, query, key and value
// gradients).
Flops CountFlops(const IclDims& dims, double rows, double context) {
  const double nf = dims.num_features, d = dims.d_model, r = dims.row_dim;
  const double m = dims.ffn_mult, nq = dims.cls_queries, out = dims.num_outputs;
  const double cells = rows * nf;
  const double keys = context * context + (rows - context) * (context + 1);
  double linear = 0.0;
  double attention = 0.0;
  for (int i = 0; i < dims.grid_layers; ++i) {
    linear += 2 * 4 * 2 * cells * d * d;  // Q, K, V, O of both attention blocks
    linear += 2 * 2 * cells * d * d * m;  // feed-forward
    attention += rows * nf * nf * d;      // feature attention, keys x columns
    attention += nf * keys * d;           // sample attention
  }
  linear += 2 * cells * d * d + 2 * rows * nq * d * r;  // compression values and projection
  attention += rows * nq * nf * d;                      // compression pooling
  for (int j = 0; j < dims.icl_layers; ++j) {
    linear += 2 * 4 * rows * r * r + 2 * 2 * rows * r * r * m;
    attention += keys * r;
  }
  linear += 2 * rows * r * out;
  return {linear + 4 * attention, 2 * linear + 10 * attention};
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Wall and process CPU time of fn().
template <typename Fn>
std::pair<double, double> Timed(Fn&& fn) {
  const std::clock_t c0 = std::clock();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const auto t1 = std::chrono::steady_clock::now();
  return {Seconds(t0, t1), static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC};
}

// Raw rows uniform in [-1, 1] with one value in twenty missing, binary labels from two
// features.
struct Table {
  std::vector<float> x;
  std::vector<float> y;
};

Table RandomTable(int rows, int features, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Table t;
  t.x.resize(static_cast<std::size_t>(rows) * features);
  for (float& v : t.x) v = gen() % 20 == 0 ? NAN : unit(gen);
  t.y.resize(rows);
  for (int i = 0; i < rows; ++i) {
    const float a = t.x[i * features], b = t.x[i * features + 1];
    t.y[i] = (std::isnan(a) ? 0.0f : a) + 0.5f * (std::isnan(b) ? 0.0f : b) > 0.0f ? 1.0f : 0.0f;
  }
  return t;
}

// IclEngine::Train on 2,000 rows x 20 features at the default sizes, without validation.
void BenchTraining(int epochs) {
  const int rows = 2000, features = 20;
  tarnlight::Config config;
  config.objective = "binary";
  config.tier = 5;
  config.icl_epochs = epochs;
  const Table t = RandomTable(rows, features, 11);
  auto data = tarnlight::Dataset::Build(t.x.data(), rows, features, t.y.data(), nullptr, nullptr, 0,
                                        config);
  tarnlight::icl::IclEngine engine(config, data.get());
  const auto [wall, cpu] = Timed([&] { engine.Train(); });
  const std::int64_t steps = tarnlight::icl::PlanEpisodes(rows, config).total_steps;
  std::printf("icl train: %d rows x %d features, %zu weights, %d epochs (%lld steps), %d threads\n",
              rows, features, engine.saved()->model.weights.size(), epochs,
              static_cast<long long>(steps), omp_get_max_threads());
  std::printf("train   : %8.2f s wall %8.2f s cpu  %6.2f s/epoch wall  %6.0f ms/step wall\n", wall,
              cpu, wall / epochs, wall * 1e3 / steps);
}

// IclEngine::Predict of new rows against a 2,048-row context (weights at their initial values;
// the cost does not depend on them). The first call builds the context cache, timed apart.
void BenchPrediction(int predict_rows) {
  const int context = 2048, features = 20;
  tarnlight::Config config;
  config.objective = "binary";
  config.tier = 5;
  config.context_size = context;
  const Table t = RandomTable(context + 200, features, 12);
  auto data = tarnlight::Dataset::Build(t.x.data(), context + 200, features, t.y.data(), nullptr,
                                        nullptr, 0, config);
  const tarnlight::icl::IclEngine trainer(config, data.get());
  auto saved = std::make_shared<tarnlight::icl::IclSaved>();
  saved->model.Build(trainer.dims());
  saved->model.Init(1);
  saved->context = trainer.MakeSnapshot(trainer.SampleContextRows(context, 49374));
  saved->objective = config.objective;
  const tarnlight::icl::IclEngine engine(saved);

  const Table queries = RandomTable(predict_rows, features, 13);
  const auto cache = Timed([&] { engine.EnsureCache(); });
  std::vector<double> out;
  const auto predict = Timed([&] {
    out = engine.Predict(queries.x.data(), predict_rows, features, data->GetBinMappers());
  });
  std::vector<std::int32_t> indices(static_cast<std::size_t>(predict_rows) * 10);
  std::vector<float> weights(indices.size());
  const auto neighbours = Timed([&] {
    engine.PredictNeighbors(queries.x.data(), predict_rows, features, data->GetBinMappers(), 10,
                            indices.data(), weights.data());
  });
  std::printf("icl predict: %d rows against a %d-row context, %d features, %d threads\n",
              predict_rows, context, features, omp_get_max_threads());
  std::printf("cache   : %8.1f ms wall %8.1f ms cpu (once per model)\n", cache.first * 1e3,
              cache.second * 1e3);
  std::printf("predict : %8.0f rows/s wall %8.0f rows/s per cpu-s\n", predict_rows / predict.first,
              predict_rows / predict.second);
  std::printf("neighbrs: %8.0f rows/s wall %8.0f rows/s per cpu-s (k = 10)\n",
              predict_rows / neighbours.first, predict_rows / neighbours.second);
}

// The processor's fused multiply-add peak on one core: twelve independent chains of 8-lane
// FMAs (enough to cover the latency of two units), counted as 16 flops each, in GFLOP per
// CPU-second. Only AVX2 builds; 0 elsewhere.
double BenchPeak() {
#if defined(__AVX2__) && defined(__FMA__)
  const long iterations = 200000000L / 12;
  __m256 acc[12];
  for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(0.001f * i);
  const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-7f);
  const auto [wall, cpu] = Timed([&] {
    for (long it = 0; it < iterations; ++it) {
      for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], x, y);
    }
  });
  float sink = 0.0f;
  for (int i = 0; i < 12; ++i) sink += _mm256_cvtss_f32(acc[i]);
  const double flops = 16.0 * 12 * iterations;
  std::printf("peak    : %6.2f GFLOP/s per cpu-s (one core, AVX2 FMA chains)  [%g]\n",
              flops * 1e-9 / cpu, static_cast<double>(sink) * 0.0);
  (void)wall;
  return flops * 1e-9 / cpu;
#else
  return 0.0;
#endif
}

// The matrix product alone on one thread, at shapes of a training step: a linear map of
// 20,480 cells of width 64 (the grid), the scores of 64 queries against 768 keys of width 16
// (the sample attention), and one task of a weight gradient (12 rows of W, the cells' inputs
// read transposed, a chain over all 20,480 cells).
void BenchGemm(double peak) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  struct Shape {
    const char* name;
    int m, n, k;
    int transposed_width = 0;  // > 0: A is m columns of a k x width matrix, read transposed
    int lda = 0, ldb = 0, ldc = 0;  // > 0: the leading dimensions of the prediction buffers
  };
  for (const Shape sh :
       {Shape{"linear 20480x64x64", 20480, 64, 64}, Shape{"linear 20480x128x64", 20480, 128, 64},
        Shape{"scores 64x768x16", 64, 768, 16}, Shape{"values 64x16x768", 64, 16, 768},
        Shape{"wgrad 12x64x20480 (A^T)", 12, 64, 20480, 64},
        Shape{"wgrad 32x64x20480 (A^T)", 32, 64, 20480, 64},
        Shape{"wgrad 64x64x20480 (A^T)", 64, 64, 20480, 64},
        // Prediction against a 2,048-row context: a block of 36 query rows, the scores against
        // the transposed keys (KeyPitch apart) into rows of c + 1, then the values.
        Shape{"predict scores 36x2048x16", 36, 2048, 16, 0, 16, 2080, 2049},
        Shape{"predict values 36x16x2048", 36, 16, 2048, 0, 2049, 16, 16}}) {
    const int lda = sh.lda > 0 ? sh.lda : sh.k;
    const int ldb = sh.ldb > 0 ? sh.ldb : sh.n;
    const int ldc = sh.ldc > 0 ? sh.ldc : sh.n;
    std::vector<float> a(static_cast<std::size_t>(std::max(sh.m, sh.transposed_width)) * lda),
        b(static_cast<std::size_t>(sh.k) * ldb);
    std::vector<float> c(static_cast<std::size_t>(sh.m) * ldc);
    for (float& v : a) v = unit(gen);
    for (float& v : b) v = unit(gen);
    const int reps = std::max(1, static_cast<int>(2e9 / (2.0 * sh.m * sh.n * sh.k)));
    const tarnlight::icl::LeftOperand left =
        sh.transposed_width > 0 ? tarnlight::icl::LeftOperand{a.data(), 1, sh.transposed_width}
                                : tarnlight::icl::LeftOperand{a.data(), lda, 1};
    const auto [wall, cpu] = Timed([&] {
      for (int r = 0; r < reps; ++r) {
        tarnlight::icl::Gemm(sh.m, sh.n, sh.k, left, b.data(), ldb, c.data(), ldc, false);
      }
    });
    (void)wall;
    const double rate = 2.0 * sh.m * sh.n * sh.k * reps * 1e-9 / cpu;
    std::printf("gemm    : %-26s %6.2f GFLOP/s per cpu-s", sh.name, rate);
    if (peak > 0.0) std::printf("  (%4.1f %% of peak)", 100.0 * rate / peak);
    std::printf("\n");
  }
}

// Forward, loss and backward of one episode, `steps` times after a warm-up step, with the
// dense floating-point work per second; `peak` (GFLOP/s of one core, 0 when unknown) turns
// the rate per CPU-second into a fraction of the FMA peak.
void BenchStep(const char* name, int rows, int context, int features, int num_class, int steps,
               double peak) {
  tarnlight::Config config;
  config.objective = num_class > 2 ? "multiclass" : "binary";
  config.num_class = num_class > 2 ? num_class : 1;
  const IclDims dims = IclDims::FromConfig(config, features);
  IclModel model;
  model.Build(dims);
  model.Init(1);
  IclNetwork net;
  net.dims = dims;

  std::mt19937 gen(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(rows) * dims.num_features);
  std::vector<std::uint8_t> missing(x.size());
  std::vector<float> y(rows);
  for (std::size_t i = 0; i < x.size(); ++i) {
    missing[i] = gen() % 20 == 0;
    x[i] = missing[i] ? 0.0f : unit(gen);
  }
  for (float& v : y) v = static_cast<float>(gen() % std::max(2, num_class));
  Batch batch;
  batch.num_rows = rows;
  batch.num_context = context;
  batch.x = x.data();
  batch.missing = missing.data();
  batch.y = y.data();

  Workspace ws;
  std::vector<float> grad_out(static_cast<std::size_t>(rows) * dims.num_outputs);
  std::vector<float> grad(model.weights.size());
  double forward_s = 0.0, backward_s = 0.0;
  double forward_cpu = 0.0, backward_cpu = 0.0;  // process CPU time, all threads
  for (int s = 0; s <= steps; ++s) {             // step 0 warms up (allocates the workspace)
    const std::clock_t c0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    net.Forward(model, batch, &ws, 0.1f, 1, s + 1);
    const auto t1 = std::chrono::steady_clock::now();
    const std::clock_t c1 = std::clock();
    net.Loss(model, batch, ws, grad_out.data());
    std::fill(grad.begin(), grad.end(), 0.0f);
    net.Backward(model, batch, &ws, grad_out.data(), &grad, 0.1f, 1, s + 1);
    const auto t2 = std::chrono::steady_clock::now();
    const std::clock_t c2 = std::clock();
    if (s > 0) {
      forward_s += Seconds(t0, t1);
      backward_s += Seconds(t1, t2);
      forward_cpu += static_cast<double>(c1 - c0) / CLOCKS_PER_SEC;
      backward_cpu += static_cast<double>(c2 - c1) / CLOCKS_PER_SEC;
    }
  }
  forward_s /= steps;
  backward_s /= steps;
  forward_cpu /= steps;
  backward_cpu /= steps;
  const Flops flops = CountFlops(dims, rows, context);
  std::printf("icl step (%s): %d rows (%d context), %d features, d_model %d, %zu weights, "
              "%d threads, %d steps\n",
              name, rows, context, dims.num_features, dims.d_model, model.weights.size(),
              omp_get_max_threads(), steps);
  // Wall time is what a caller waits; CPU time shows the per-core rate on a shared machine.
  const auto report = [peak](const char* pass, double wall, double cpu, double flop) {
    const double per_cpu = flop * 1e-9 / cpu;
    std::printf("%-8s: %8.1f ms wall %8.1f ms cpu  %6.2f GFLOP  %6.2f GFLOP/s wall  %6.2f per "
                "cpu-s",
                pass, wall * 1e3, cpu * 1e3, flop * 1e-9, flop * 1e-9 / wall, per_cpu);
    if (peak > 0.0) std::printf("  (%4.1f %% of peak)", 100.0 * per_cpu / peak);
    std::printf("\n");
  };
  report("forward", forward_s, forward_cpu, flops.forward);
  report("backward", backward_s, backward_cpu, flops.backward);
  report("step", forward_s + backward_s, forward_cpu + backward_cpu,
         flops.forward + flops.backward);
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::atoi(argv[1]) : 3;
  const int epochs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int predict_rows = argc > 3 ? std::atoi(argv[3]) : 512;
  tarnlight::GlobalLogLevel() = static_cast<int>(tarnlight::LogLevel::WARN);
  if (steps < 0) {
    BenchGemm(BenchPeak());
    return 0;
  }
  if (steps == 0) {
    if (epochs > 0) BenchTraining(epochs);
    BenchPrediction(predict_rows);
    return 0;
  }
  const double peak = BenchPeak();
  BenchGemm(peak);
  BenchStep("1,024-row episode", 1024, 768, 20, 2, steps, peak);
  // The shape of a bundled-digits episode: 64 features, ten classes, 128 rows of which at most
  // 96 are context.
  BenchStep("digits episode", 128, 96, 64, 10, steps, peak);
  if (epochs < 0) return 0;
  if (epochs > 0) BenchTraining(epochs);
  BenchPrediction(predict_rows);
  return 0;
}
