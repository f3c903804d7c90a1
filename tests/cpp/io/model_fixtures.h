// Hand-built models and model-file images for the io tests and the fuzz seed corpus: valid
// trees grown by the growers' numbering rule, blocks of every tier with arrays of the sizes the
// block layout defines, images of the older file versions, and byte-level image helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/attentive_block.h"
#include "model/model.h"
#include "tree/tree.h"

namespace tarnlight {
namespace testing_io {

// A tree of `leaves` leaves built by splitting leaves in a fixed order, numbered as the growers
// number nodes and leaves. Split features cycle through [0, num_features); when `categorical`
// is set every third node is a categorical split with a mask that uses the high 32 bits.
Tree MakeTree(int leaves, int num_features, int salt, bool categorical = false);

struct BlockShape {
  int tier = 2;
  int heads = 2;
  int outputs = 1;
  int d_attn = 2;
  std::string mode = "qk_leaf";
  int gate_leaves = 3;
  std::vector<int> token_leaves = {3, 2};
  bool self_attention = true;  // self_query, self_key and pair_bias (tier >= 2)
  bool masks = true;           // token_mask (tier >= 2)
};

// A block of the given shape whose arrays hold distinct values, sized as the layout requires.
AttentiveBlock MakeBlock(const BlockShape& shape, int num_features, int salt);

// Two blocks (a tier-2 "qk_leaf" block with masks, a tier-3 "score_tree" block with
// cross_gamma and row_tau), K = 2, five bin mappers (numerical and categorical), three context
// rows, and a configuration whose nine header keys and several other fields differ from the
// defaults.
Model TwoBlockModel();
// One tier-2 block (T = 2, H = 2, d = 3, G = 3, leaves {3, 2}, K = 2), four mappers, two
// context rows; the base of the corruption table.
Model SmallModel();
// A block of each tier 0 to 3 for the fuzz seeds.
Model TierModel(int tier);

// A tier-5 model: a tiny network (3 features, widths 8, one grid and one in-context layer, 2
// heads) with initialised weights for the objective and class count, five context rows with
// some missing cells, three numerical bin mappers, and configuration fields that the version-4
// header must not carry. Regression models get label_mean 3.5 and label_std 2.25.
Tier5Model Tier5Fixture(const std::string& objective, int num_class);

// An image of version 3 or 2 of a model, written as older writers did: blocks without
// cross_gamma / row_tau, no context; version 2 also without token masks and with the longer
// node record (its extra field is filled with junk that the reader must skip).
std::vector<std::uint8_t> LegacyImage(const Model& model, std::uint32_t version);

// Rewrites the trailing checksum after the image was changed.
void Reseal(std::vector<std::uint8_t>& image);
// Cuts the image to `payload` bytes before the checksum and appends a fresh checksum.
std::vector<std::uint8_t> WithPayload(const std::vector<std::uint8_t>& image, std::size_t payload);
// Replaces the header text and reseals.
std::vector<std::uint8_t> WithHeader(const std::vector<std::uint8_t>& image,
                                     const std::string& header);
void PatchU32(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value);
std::uint32_t PeekU32(const std::vector<std::uint8_t>& image, std::size_t offset);
// The message of the IOError loading the image throws, or "no IOError" when it loads.
std::string LoadError(const std::vector<std::uint8_t>& image);

// Offsets into a version-5 image: the body (after the header), the first block, the first
// token tree of that block, and the first float array (leaf_value's tag) of that block.
std::size_t BodyOffset(const std::vector<std::uint8_t>& image);
std::size_t FirstBlockOffset(const std::vector<std::uint8_t>& image);
std::size_t FirstTreeOffset(const std::vector<std::uint8_t>& image, const AttentiveBlock& block);
std::size_t FirstArrayOffset(const std::vector<std::uint8_t>& image, const AttentiveBlock& block);

}  // namespace testing_io
}  // namespace tarnlight
