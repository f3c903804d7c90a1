// A tier-5 model file written before the batched prediction path and the lane kernels: it must
// still load and predict what it predicted when it was written. The expected logits sit next to
// the file as hexadecimal floats; the kernels now sum some terms in another order, so the check
// allows a few units of rounding, far below any change a broken loader or kernel would make.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "icl/engine.h"
#include "io/serializer.h"

namespace tarnlight {
namespace {

struct ExpectedRows {
  std::vector<float> x;
  std::vector<double> logits;
};

ExpectedRows ReadExpected(const std::string& path) {
  std::ifstream in(path);
  ExpectedRows rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string token;
    bool after_bar = false;
    while (fields >> token) {
      if (token == "|") {
        after_bar = true;
        continue;
      }
      const double value = std::strtod(token.c_str(), nullptr);
      if (after_bar) {
        rows.logits.push_back(value);
      } else {
        rows.x.push_back(static_cast<float>(value));
      }
    }
  }
  return rows;
}

TEST(SavedFileTest, VersionFourFileOfEarlierBuildPredictsAsWhenWritten) {
  const std::string dir = TARNLIGHT_ICL_TEST_DATA;
  const ExpectedRows expected = ReadExpected(dir + "/tier5_v4_expected.txt");
  ASSERT_EQ(expected.x.size(), 20u);
  ASSERT_EQ(expected.logits.size(), 15u);
  const ModelFile file = Serializer::LoadFile(dir + "/tier5_v4.tarn");
  ASSERT_TRUE(std::holds_alternative<Tier5Model>(file));
  const Tier5Model& model = std::get<Tier5Model>(file);
  ASSERT_NE(model.saved, nullptr);
  EXPECT_EQ(model.saved->model.dims.num_outputs, 3);
  EXPECT_EQ(model.saved->context.num_rows, 24);
  const icl::IclEngine engine(model.saved);
  const std::vector<double> got = engine.Predict(expected.x.data(), 5, 4, model.bin_mappers);
  ASSERT_EQ(got.size(), expected.logits.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], expected.logits[i], 1e-5 * (1.0 + std::fabs(expected.logits[i])))
        << "logit " << i;
  }
}

}  // namespace
}  // namespace tarnlight
