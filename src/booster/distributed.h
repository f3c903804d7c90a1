// Data-parallel training of tiers 0-3: every worker holds a share of the rows, binned with the
// same bin mappers, and trains the same model; each statistic that one process sums over all
// rows is summed over the workers through a Collective. Here live the pieces of the run above
// the block trainer (which configurations can run, the initial scores, the metrics) and the
// entry point that trains a Booster as one worker.
#pragma once

#include <string>
#include <vector>

#include "dist/collective.h"
#include "objective/objective.h"
#include "tarnlight/booster.h"
#include "tarnlight/config.h"
#include "tarnlight/dataset.h"

namespace tarnlight {

// ConfigError naming what a data-parallel run cannot do with this configuration: tiers
// outside 0-3 (tier 5 trains in one process), the score-tree readout, objectives whose initial
// score or gradients need an order statistic of all rows (huber, quantile, mae), custom
// objectives and continued training.
void CheckDistributedConfig(const Config& config, bool continued);

// The objective's initial scores (N * K for this worker's rows) computed from the label sums of
// every worker. A collective call.
std::vector<double> DistributedInitScore(const Config& config, const Objective& objective,
                                         const Dataset& data, Collective& collective);

// The metric of every worker's rows from this worker's metric over its own rows: each metric
// is a mean (over rows, or over query groups for ranking; rmse the root of one), so the
// workers' sums and counts add up to the whole. A collective call.
double DistributedMetric(const std::string& metric_name, double local, const Dataset& data,
                         Collective& collective);

// Tier 3: the context rows of every worker, from each worker's own seeded selection (`rows`, in
// its order). Each worker keeps a share of min(context_size, all rows) in proportion to its
// rows (the remainder to the lowest ranks), so *rows becomes this worker's share, which is
// context rows [*first, *first + rows->size()) of *total. A collective call.
void ShareContextRows(std::int32_t context_size, std::int32_t num_rows, Collective& collective,
                      std::vector<std::int32_t>* rows, std::int64_t* first, std::int64_t* total);

// Trains `booster` (tiers 0-3, its training dataset one worker's share) as rank
// collective.rank(); every worker calls it with the same parameters and its own rows, and every
// worker ends with the same model. Errors of any worker, a lost connection included, end the
// run everywhere with an exception and leave the booster as it was. Once trained, the workers
// compare hashes of their model images and all throw TrainError when any differs (the booster
// then holds this worker's model).
void TrainDistributed(Booster& booster, Collective& collective);

}  // namespace tarnlight
