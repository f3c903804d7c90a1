// Data-parallel training above the block trainer: the configuration check, initial scores and
// metrics over every worker, and the Booster entry point.
#include "booster/distributed.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "booster/booster_access.h"
#include "dist/tcp_collective.h"
#include "objective/binary.h"
#include "objective/regression.h"
#include "tarnlight/distributed.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

bool IsL2(const std::string& name) {
  return name == "regression" || name == "regression_l2" || name == "mse";
}

bool IsBinary(const std::string& name) { return name == "binary" || name == "binary_crossentropy"; }

bool IsRanking(const std::string& name) { return name == "lambdarank" || name == "rank"; }

// FNV-1a over the model image: equal images give equal hashes on every worker.
std::int64_t ImageHash(const std::vector<std::uint8_t>& image) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (std::uint8_t b : image) {
    h ^= b;
    h *= 0x100000001B3ULL;
  }
  return static_cast<std::int64_t>(h >> 1);  // 63 bits: its negation fits as well
}

// Every worker must end with the same model: a statistic summed on some workers and not on
// others lets them drift apart silently, and only rank 0's model is handed back. The largest
// hash and the largest negated hash agree only when every worker holds the same one.
void CheckSameModel(const Booster& booster, Collective& collective) {
  const std::int64_t h = ImageHash(booster.SaveToBuffer());
  std::int64_t bounds[2] = {h, -h};
  collective.AllReduceMax(bounds, 2);
  if (bounds[0] != -bounds[1]) {
    throw TrainError("distributed training: the workers ended with different models (rank " +
                     std::to_string(collective.rank()) + "'s image hash " + std::to_string(h) +
                     ", the largest " + std::to_string(bounds[0]) + ")");
  }
}

}  // namespace

void CheckDistributedConfig(const Config& config, bool continued) {
  const std::string& name = config.objective;
  if (config.tier < 0 || config.tier > 3) {
    throw ConfigError("distributed training supports tiers 0 to 3; tier " +
                      std::to_string(config.tier) + " trains in one process");
  }
  if (config.tier > 0 && config.attention_mode == "score_tree") {
    throw ConfigError("distributed training does not support attention_mode=score_tree");
  }
  if (!(IsL2(name) || IsBinary(name) || IsRanking(name) || name == "multiclass" ||
        name == "softmax")) {
    throw ConfigError("distributed training does not support objective=" + name +
                      " (regression, binary, multiclass and lambdarank do)");
  }
  if (continued) throw ConfigError("distributed training cannot continue an init model");
}

std::vector<double> DistributedInitScore(const Config& config, const Objective& objective,
                                         const Dataset& data, Collective& collective) {
  const std::string& name = config.objective;
  if (!IsL2(name) && !IsBinary(name)) {
    // The others start every row at a constant that no row decides.
    return objective.InitScore(data);
  }
  const float* weights = data.Weights().empty() ? nullptr : data.Weights().data();
  LabelSums sums = SumLabels(data.Labels().data(), weights, data.NumData());
  double totals[2] = {sums.weighted_labels, sums.weights};
  collective.AllReduceSum(totals, 2);
  sums.weighted_labels = totals[0];
  sums.weights = totals[1];
  const double score = IsL2(name) ? L2InitialScore(sums) : BinaryInitialScore(sums);
  return std::vector<double>(data.NumData(), score);
}

double DistributedMetric(const std::string& metric_name, double local, const Dataset& data,
                         Collective& collective) {
  const bool ranking = metric_name == "ndcg_loss";
  const auto& bounds = data.QueryBoundaries();
  const double units = ranking ? (bounds.size() >= 2 ? static_cast<double>(bounds.size() - 1)
                                                     : (data.NumData() > 0 ? 1.0 : 0.0))
                               : static_cast<double>(data.NumData());
  // Back from the mean to the sum it divided (an empty share adds nothing).
  double sum = 0.0;
  if (units > 0.0) {
    if (metric_name == "rmse") {
      sum = local * local * units;
    } else if (ranking) {
      sum = (1.0 - local) * units;
    } else {
      sum = local * units;
    }
  }
  double totals[2] = {sum, units};
  collective.AllReduceSum(totals, 2);
  if (!(totals[1] > 0.0)) return 0.0;
  const double mean = totals[0] / totals[1];
  if (metric_name == "rmse") return std::sqrt(mean);
  if (ranking) return 1.0 - mean;
  return mean;
}

void ShareContextRows(std::int32_t context_size, std::int32_t num_rows, Collective& collective,
                      std::vector<std::int32_t>* rows, std::int64_t* first, std::int64_t* total) {
  const int size = collective.size();
  const int rank = collective.rank();
  std::vector<std::int64_t> counts(size, 0);
  counts[rank] = num_rows;
  collective.AllReduceSum(counts.data(), counts.size());
  std::int64_t all = 0;
  for (std::int64_t c : counts) all += c;
  const std::int64_t target = std::min<std::int64_t>(context_size, all);
  std::vector<std::int64_t> share(size, 0);
  std::int64_t given = 0;
  for (int r = 0; r < size; ++r) {
    share[r] = all > 0 ? target * counts[r] / all : 0;
    given += share[r];
  }
  // Each worker selected min(context_size, its rows); the remainder goes to the lowest ranks
  // that have rows to spare.
  for (int r = 0; r < size && given < target; ++r) {
    if (share[r] < std::min<std::int64_t>(context_size, counts[r])) {
      ++share[r];
      ++given;
    }
  }
  *first = 0;
  for (int r = 0; r < rank; ++r) *first += share[r];
  *total = given;
  rows->resize(static_cast<std::size_t>(std::min<std::int64_t>(share[rank], rows->size())));
}

void TrainDistributed(Booster& booster, Collective& collective) {
  Booster::State& state = BoosterAccess::Of(booster);
  CheckDistributedConfig(state.config, state.init_model != nullptr);
  if (state.gradients) throw ConfigError("distributed training does not take a custom objective");
  state.collective = &collective;
  try {
    booster.Train();
    CheckSameModel(booster, collective);
  } catch (...) {
    state.collective = nullptr;
    throw;
  }
  state.collective = nullptr;
}

void TrainOverTcp(Booster& booster, int rank, int size, const std::string& root_host, int root_port,
                  double timeout_seconds, int listener_fd) {
  // A configuration no worker can train fails before any worker waits for the others.
  const Booster::State& state = BoosterAccess::Of(booster);
  try {
    CheckDistributedConfig(state.config, state.init_model != nullptr);
  } catch (...) {
    if (listener_fd >= 0) ::close(listener_fd);
    throw;
  }
  TcpCollective collective(rank, size, root_host, root_port, timeout_seconds, listener_fd);
  TrainDistributed(booster, collective);
}

}  // namespace tarnlight
