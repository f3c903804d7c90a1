// Stratified row sample of a block's attention refit.
#include "block/attention_sample.h"

#include <algorithm>
#include <numeric>

namespace tarnlight {

std::vector<std::int64_t> SampleQuotas(const std::vector<std::int64_t>& counts,
                                       std::int64_t size) {
  const std::size_t leaves = counts.size();
  std::vector<std::int64_t> quota(leaves, 0);
  if (leaves == 0) return quota;
  // The minimum share shrinks when the leaves are so many that it would take half the sample.
  const std::int64_t min_share = std::min<std::int64_t>(
      kMinSampleRowsPerLeaf, size / (2 * static_cast<std::int64_t>(leaves)));
  std::int64_t left = size;
  std::int64_t spare_rows = 0;
  for (std::size_t g = 0; g < leaves; ++g) {
    quota[g] = std::min(counts[g], min_share);
    left -= quota[g];
    spare_rows += counts[g] - quota[g];
  }
  if (left <= 0 || spare_rows <= 0) return quota;
  // left <= spare_rows (size is at most the row count), so no leaf is given more than it holds.
  std::vector<std::int64_t> remainder(leaves, 0);
  std::int64_t given = 0;
  for (std::size_t g = 0; g < leaves; ++g) {
    const std::int64_t spare = counts[g] - quota[g];
    // spare * left < 2^31 * 2^31: no overflow in 64 bits.
    const std::int64_t share = spare * left / spare_rows;
    remainder[g] = spare * left - share * spare_rows;
    quota[g] += share;
    given += share;
  }
  std::vector<std::size_t> order(leaves);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return remainder[a] > remainder[b];
  });
  for (std::size_t r = 0; given < left && r < leaves; ++r) {
    const std::size_t g = order[r];
    if (quota[g] < counts[g]) {
      ++quota[g];
      ++given;
    }
  }
  return quota;
}

AttentionSample DrawAttentionSample(const std::int16_t* gate_leaf, std::int32_t num_rows,
                                    int gate_leaves, std::int32_t size, Rng& rng) {
  std::vector<std::int64_t> count(static_cast<std::size_t>(gate_leaves), 0);
  for (std::int32_t i = 0; i < num_rows; ++i) ++count[gate_leaf[i]];
  const std::vector<std::int64_t> quota = SampleQuotas(count, size);
  std::vector<double> leaf_weight(count.size(), 0.0);
  for (std::size_t g = 0; g < count.size(); ++g) {
    if (quota[g] > 0) leaf_weight[g] = static_cast<double>(count[g]) / quota[g];
  }
  // Selection sampling: a row is taken with probability (still needed) / (still unseen) of its
  // leaf, which draws exactly the quota, every subset of that size alike.
  std::vector<std::int64_t> need = quota;
  std::vector<std::int64_t> unseen = count;
  AttentionSample sample;
  sample.rows.reserve(static_cast<std::size_t>(size));
  sample.weight.reserve(static_cast<std::size_t>(size));
  for (std::int32_t i = 0; i < num_rows; ++i) {
    const int g = gate_leaf[i];
    if (need[g] > 0 && rng.NextUnit() * static_cast<double>(unseen[g]) < need[g]) {
      --need[g];
      sample.rows.push_back(i);
      sample.weight.push_back(leaf_weight[g]);
    }
    --unseen[g];
  }
  return sample;
}

std::vector<bool> DrawTreeRows(std::int32_t num_rows, const std::vector<bool>& bag_mask,
                               std::int32_t size, Rng& rng) {
  std::int64_t unseen = num_rows;
  if (!bag_mask.empty()) unseen = std::count(bag_mask.begin(), bag_mask.end(), true);
  if (unseen <= size) return bag_mask;
  std::vector<bool> rows(static_cast<std::size_t>(num_rows), false);
  // The counts are kept as doubles, which hold them exactly (both stay below 2^31), so the
  // test compares the same numbers without two conversions per row.
  double still_unseen = static_cast<double>(unseen);
  double need = size;
  auto visit = [&](std::int32_t i) {
    if (rng.NextUnit() * still_unseen < need) {
      rows[i] = true;
      need -= 1.0;
    }
    still_unseen -= 1.0;
  };
  if (bag_mask.empty()) {
    for (std::int32_t i = 0; i < num_rows && need > 0.0; ++i) visit(i);
  } else {
    for (std::int32_t i = 0; i < num_rows && need > 0.0; ++i) {
      if (bag_mask[i]) visit(i);
    }
  }
  return rows;
}

}  // namespace tarnlight
