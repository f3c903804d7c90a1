// Times one training step of the in-context network at the default sizes: forward, loss and
// backward on a 1,024-row episode (768 context rows, 256 queries) with 20 features, and reports
// the dense floating-point work per second.
#include <omp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "icl/icl_model.h"
#include "icl/network.h"
#include "tarnlight/config.h"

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

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rows = 1024;
  const int context = 768;
  tarnlight::Config config;
  config.objective = "binary";
  const IclDims dims = IclDims::FromConfig(config, 20);
  IclModel model;
  model.Build(dims);
  model.Init(1);
  IclNetwork net;
  net.dims = dims;

  std::mt19937 gen(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> x(rows * dims.num_features);
  std::vector<std::uint8_t> missing(x.size());
  std::vector<float> y(rows);
  for (std::size_t i = 0; i < x.size(); ++i) {
    missing[i] = gen() % 20 == 0;
    x[i] = missing[i] ? 0.0f : unit(gen);
  }
  for (float& v : y) v = gen() % 2;
  Batch batch;
  batch.num_rows = rows;
  batch.num_context = context;
  batch.x = x.data();
  batch.missing = missing.data();
  batch.y = y.data();

  Workspace ws;
  std::vector<float> grad_out(rows * dims.num_outputs);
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
  std::printf("icl step: %d rows (%d context), %d features, %zu weights, %d threads, %d steps\n",
              rows, context, dims.num_features, model.weights.size(), omp_get_max_threads(), steps);
  // Wall time is what a caller waits; CPU time shows the per-core rate on a shared machine.
  std::printf(
      "forward : %8.1f ms wall %8.1f ms cpu  %6.2f GFLOP  %6.2f GFLOP/s wall  %6.2f per cpu-s\n",
      forward_s * 1e3, forward_cpu * 1e3, flops.forward * 1e-9, flops.forward * 1e-9 / forward_s,
      flops.forward * 1e-9 / forward_cpu);
  std::printf(
      "backward: %8.1f ms wall %8.1f ms cpu  %6.2f GFLOP  %6.2f GFLOP/s wall  %6.2f per cpu-s\n",
      backward_s * 1e3, backward_cpu * 1e3, flops.backward * 1e-9,
      flops.backward * 1e-9 / backward_s, flops.backward * 1e-9 / backward_cpu);
  return 0;
}
