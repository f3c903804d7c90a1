// Random choices of tier-5 training: the seeded streams, the context size of each episode, the
// class-first ordering of an episode's rows and the class-balanced dealing of context rows.
#pragma once

#include <cstdint>
#include <vector>

#include "core/random.h"

namespace tarnlight {
namespace icl {

// Salts of the engine's random streams (parameter initialisation uses its own inside Init).
constexpr std::uint64_t kTrainingSalt = 0xe915;
constexpr std::uint64_t kValidContextSalt = 60433;
constexpr std::uint64_t kFinalContextSalt = 49374;
constexpr std::uint64_t kHoldoutSalt = 0x4b1d;

// The generator of one stream: seeding value (seed XOR salt) + 0x9e3779b97f4a7c16.
inline Rng StreamFor(std::uint64_t seed, std::uint64_t salt) {
  return Rng((seed ^ salt) + 0x9e3779b97f4a7c16ULL);
}

// Context rows of one episode with at most `max_context` (C) of them: C itself when C is 1
// (no draw), otherwise C - (draw mod (C/2 + 1)), which lies in [C - C/2, C].
std::int32_t DrawContextCount(std::int32_t max_context, Rng* rng);

// Moves, for each class in order of first appearance, the first row of that class to the
// front; the remaining rows follow in their original order. An episode whose context holds at
// least as many rows as there are classes then shows every class present at least once.
void OrderClassesFirst(std::vector<std::int32_t>* rows, const std::vector<float>& labels,
                       int num_classes);

// Takes up to `count` rows from `order` (row indices, already shuffled) so that the classes
// are represented as evenly as their sizes allow: the rows are put into per-class buckets in
// order, then dealt round-robin, one row of each class per round, until `count` are taken or a
// round adds nothing.
std::vector<std::int32_t> DealByClass(const std::vector<std::int32_t>& order,
                                      const std::vector<float>& labels, int num_classes,
                                      std::int32_t count);

}  // namespace icl
}  // namespace tarnlight
