// Multi-output growth against single-output growth: one output gives the same tree, and extra
// outputs without gradient or Hessian change nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "grow_test_util.h"
#include "tarnlight/config.h"
#include "tree/tree_learner.h"

namespace tarnlight {
namespace {

using testing_util::AllFeatures;
using testing_util::ExpectSameTree;
using testing_util::ExpectWellFormed;
using testing_util::Problem;
using testing_util::RandomProblem;

struct SettingCase {
  const char* name;
  double lambda_l1;
  int max_depth;
  bool mask;
};

const SettingCase kSettings[] = {
    {"defaults", 0.0, -1, false},
    {"L1 and depth 4", 1.5, 4, false},
    {"row mask", 0.0, -1, true},
};

Config ConfigFor(const SettingCase& s) {
  Config config;
  config.min_data_in_leaf = 15;
  config.lambda_l1 = s.lambda_l1;
  config.max_depth = s.max_depth;
  return config;
}

std::vector<bool> MaskFor(const SettingCase& s, std::int32_t n) {
  std::vector<bool> mask;
  if (s.mask) {
    mask.resize(n);
    for (std::int32_t i = 0; i < n; ++i) mask[i] = i % 3 != 1;
  }
  return mask;
}

TEST(MultiOutputTest, OneOutputGivesTheSingleOutputTree) {
  const Problem p = RandomProblem(3000, 5, 1, 21);
  const std::vector<std::int32_t> features = {3, 1, 4, 0};
  for (const SettingCase& s : kSettings) {
    const Config config = ConfigFor(s);
    const std::vector<bool> mask = MaskFor(s, p.n);
    TreeLearner learner(config, p.bins, p.n, p.f);
    const Tree single = learner.Grow(p.gradients, p.hessians, features, 24, mask);
    const Tree multi = learner.GrowMultiOutput(p.gradients, p.hessians, 1, features, 24, mask);
    EXPECT_GT(single.num_leaves, 8) << s.name;
    ExpectWellFormed(multi);
    ExpectSameTree(single, multi);
  }
}

TEST(MultiOutputTest, OutputsWithoutSignalLeaveTheTreeOfOutputZero) {
  // Output 0 carries the statistics; outputs 1.. have zero gradients and zero Hessians, so
  // they add nothing to any score or Hessian total. D = 5 and 8 take loops of fixed length, the
  // D = 9 case the generic kernels.
  const Problem base = RandomProblem(3000, 5, 1, 33);
  const std::vector<std::int32_t> features = AllFeatures(base.f);
  for (int d : {3, 5, 8, 9}) {
    std::vector<double> gradients(static_cast<std::size_t>(base.n) * d, 0.0);
    std::vector<double> hessians(static_cast<std::size_t>(base.n) * d, 0.0);
    for (std::int32_t i = 0; i < base.n; ++i) {
      gradients[static_cast<std::size_t>(i) * d] = base.gradients[i];
      hessians[static_cast<std::size_t>(i) * d] = base.hessians[i];
    }
    for (const SettingCase& s : kSettings) {
      SCOPED_TRACE(::testing::Message() << s.name << ", D = " << d);
      const Config config = ConfigFor(s);
      const std::vector<bool> mask = MaskFor(s, base.n);
      TreeLearner learner(config, base.bins, base.n, base.f);
      const Tree single = learner.Grow(base.gradients, base.hessians, features, 24, mask);
      const Tree multi = learner.GrowMultiOutput(gradients, hessians, d, features, 24, mask);
      EXPECT_GT(single.num_leaves, 8);
      ExpectSameTree(single, multi);
    }
  }
}

}  // namespace
}  // namespace tarnlight
