// The loader against hostile files: a table of corrupted images (each resealed with a fresh
// checksum so that the check under test is reached) and a sweep over every single-byte change
// and every truncation of valid images, checked against the prediction-side oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/serializer.h"
#include "model_fixtures.h"
#include "model_walk.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

using namespace testing_io;  // NOLINT: fixtures and image helpers
using Image = std::vector<std::uint8_t>;

// One row of the table below. `make` is a function rather than a finished image, so each image is
// built only when its case runs. `message` is searched for as a substring of the error text, so it
// may leave out the wording before and after the part that identifies the check.
struct Corruption {
  const char* name;
  std::function<Image()> make;
  std::string message;  // expected part of the IOError message
};

// Breaks the model in memory and then saves it, so lengths, later offsets and checksum all fit the
// broken model and a single rule is violated. This works only as long as SaveToBuffer writes an
// inconsistent model without objecting. `mutate` is captured by value because the returned
// function runs after this call has ended, and each run starts from a fresh SmallModel.
std::function<Image()> Mutated(std::function<void(Model&)> mutate) {
  return [mutate] {
    Model model = SmallModel();
    mutate(model);
    return Serializer::SaveToBuffer(model);
  };
}

// Writes `value` at the offset `where` finds in the valid image, then reseals.
std::function<Image()> Patched(std::function<std::size_t(const Image&, const Model&)> where,
                               std::uint32_t value, bool without_mappers = false) {
  // Patching bytes reaches values that no in-memory model could hold, such as a block count of
  // 4294967295 with one block present. Everything is captured by copy because the closure outlives
  // the arguments.
  return [=] {
    Model model = SmallModel();
    // Some cases locate their field by counting back from the end of the image, which needs a tail
    // of fixed length. With mappers and context both empty, the mapper count fills the four bytes
    // at size - 8, directly before the four checksum bytes.
    if (without_mappers) {
      model.bin_mappers.clear();
      model.context_rows = 0;
      model.context_bins.clear();
    }
    Image image = Serializer::SaveToBuffer(model);
    // The offset is found while the image is still valid, since the helpers that walk it depend on
    // intact lengths. The value is written as 32 unsigned bits: the -1 of the "negative heads"
    // case becomes 0xFFFFFFFF here, and the loader reports it as -1 again.
    PatchU32(image, where(image, model), value);
    // Must come after the patch. With a stale checksum the image would be refused for that reason
    // and the intended check would never run.
    Reseal(image);
    return image;
  };
}

// Both shorthands return references into the caller's model, so assignments through them change
// what is saved. Neither checks bounds: block 0 must exist, and `t` must be 0 or 1 for SmallModel.
Tree& Token(Model& m, int t) { return m.blocks[0].token_trees[t]; }
AttentiveBlock& Block(Model& m) { return m.blocks[0]; }

// The baseline for the table: the unmodified model loads and the oracle finds nothing, so a
// rejection below comes from the corruption and not from the fixture.
TEST(ModelCheckTest, SmallModelIsValid) {
  const Image image = Serializer::SaveToBuffer(SmallModel());
  const Model model = Serializer::LoadFromBuffer(image.data(), image.size());
  EXPECT_EQ(FindOutOfRangeAccess(model), "");
}

// Matching the message, not just the exception type, shows that the intended check fired and not a
// neighbouring one. The expected sizes follow from the shape described below: token leaves {3, 2}
// make 5, so `key` needs 5 x 2 x 3 = 30 values, and resizing it to 31 tests an array that is one
// too long.
TEST(ModelCheckTest, CorruptedImagesAreRejected) {
  // SmallModel: K = 2, four mappers, one tier-2 block with T = 2, H = 2, d = 3, G = 3, token
  // leaves {3, 2}, self-attention and masks, two context rows. Token tree 0 has node 0
  // (left: node 1, right: leaf 1) and node 1 (leaves 0 and 2).
  const std::vector<Corruption> cases = {
      // Counts that run past the end or are too large to allocate.
      {"header length", Patched([](auto&, auto&) { return 8; }, 0xFFFFFFF0u),
       "String read out of bounds"},
      {"mode length", Patched([](auto& i, auto&) { return FirstBlockOffset(i) + 24; }, 0x7FFFFFFF),
       "String read out of bounds"},
      {"initial score count", Patched([](auto& i, auto&) { return BodyOffset(i) + 4; }, 1u << 29),
       "initial score count 536870912 runs past the end"},
      {"block count", Patched([](auto& i, auto&) { return FirstBlockOffset(i) - 4; }, 0xFFFFFFFF),
       "block count 4294967295 runs past the end"},
      {"float array count",
       Patched([](auto& i, auto& m) { return FirstArrayOffset(i, m.blocks[0]) + 1; }, 1u << 30),
       "float array count 1073741824 runs past the end"},
      {"context byte count", Patched([](auto& i, auto&) { return i.size() - 13; }, 1000, true),
       "Model context section out of bounds"},
      {"bin mapper count", Patched([](auto& i, auto&) { return i.size() - 8; }, 0x10000000, true),
       "bin mapper count 268435456 runs past the end"},
      // Block dimensions outside their ranges.
      {"no outputs", Mutated([](Model& m) { m.num_outputs = 0; }),
       "model num_outputs 0 outside [1, 65536]"},
      {"too many outputs", Mutated([](Model& m) { m.num_outputs = 70000; }),
       "model num_outputs 70000 outside [1, 65536]"},
      {"block outputs", Mutated([](Model& m) { Block(m).num_outputs = 3; }),
       "block num_outputs 3 differs from the model's 2"},
      {"no tokens", Mutated([](Model& m) {
         // The two per-token lists are emptied as well, so they agree with the count and zero
         // tokens is the only thing wrong.
         Block(m).num_tokens = 0;
         Block(m).token_leaves.clear();
         Block(m).token_trees.clear();
       }),
       "block num_tokens 0 outside [1, 16]"},
      {"17 tokens", Mutated([](Model& m) {
         Block(m).num_tokens = 17;
         // One entry per token in both lists keeps them in step with the count, leaving 17 against
         // the limit of 16 as the error to report.
         Block(m).token_leaves.assign(17, 1);
         Block(m).token_trees.assign(17, Tree());
       }),
       "block num_tokens 17 outside [1, 16]"},
      {"huge token count", Patched([](auto& i, auto&) { return FirstBlockOffset(i); }, 0x7FFFFFFF),
       "block num_tokens 2147483647 outside [1, 16]"},
      {"five heads", Patched([](auto& i, auto&) { return FirstBlockOffset(i) + 4; }, 5),
       "block num_heads 5 outside [0, 4]"},
      {"negative heads", Patched([](auto& i, auto&) { return FirstBlockOffset(i) + 4; }, -1),
       "block num_heads -1 outside [0, 4]"},
      {"d_attn 9", Mutated([](Model& m) { Block(m).d_attn = 9; }), "block d_attn 9 outside [1, 8]"},
      {"d_attn 0", Mutated([](Model& m) { Block(m).d_attn = 0; }), "block d_attn 0 outside [1, 8]"},
      {"tier 4", Mutated([](Model& m) { Block(m).tier = 4; }), "block tier 4 outside [0, 3]"},
      {"no gate leaves", Mutated([](Model& m) { Block(m).gate_leaves = 0; }),
       "block gate_leaves 0 outside [1, 64]"},
      {"65 gate leaves", Mutated([](Model& m) { Block(m).gate_leaves = 65; }),
       "block gate_leaves 65 outside [1, 64]"},
      {"unknown mode", Mutated([](Model& m) { Block(m).attention_mode = "dot"; }),
       "block attention_mode 'dot' is neither"},
      // Trees: leaf counts and links.
      {"token leaves 0", Mutated([](Model& m) { Block(m).token_leaves[1] = 0; }),
       "block token_leaves entry 0 outside [1, 64]"},
      {"token leaves differ", Mutated([](Model& m) { Block(m).token_leaves[0] = 4; }),
       "token tree 0 has 3 leaves but the block records 4"},
      {"gate leaves differ", Mutated([](Model& m) { Block(m).gate_leaves = 4; }),
       "gate tree has 3 leaves but the block records gate_leaves 4"},
      {"negative num_leaves", Mutated([](Model& m) { Token(m, 1).num_leaves = -3; }),
       "tree num_leaves -3 outside [1, 64]"},
      {"65 leaves", Mutated([](Model& m) { Token(m, 1) = MakeTree(65, 4, 0); }),
       "tree num_leaves 65 outside [1, 64]"},
      {"huge num_leaves",
       Patched([](auto& i, auto& m) { return FirstTreeOffset(i, m.blocks[0]); }, 0x7FFFFFFF),
       "tree num_leaves 2147483647 outside [1, 64]"},
      {"child past the nodes", Mutated([](Model& m) { Token(m, 0).left_child[0] = 7; }),
       "tree node 0 refers to node 7 of a tree with 2 internal nodes"},
      {"leaf past the leaves", Mutated([](Model& m) { Token(m, 0).right_child[1] = ~5; }),
       "tree node 1 refers to leaf 5 of a tree with 3 leaves"},
      {"cycle", Mutated([](Model& m) { Token(m, 0).left_child[1] = 0; }),
       "tree nodes form a cycle or share a child (node 0 is reached twice)"},
      {"self loop", Mutated([](Model& m) { Block(m).gate_tree.right_child[0] = 0; }),
       "(node 0 is reached twice)"},
      {"shared child", Mutated([](Model& m) { Token(m, 0).right_child[0] = 1; }),
       "(node 1 is reached twice)"},
      {"negative feature", Mutated([](Model& m) { Token(m, 0).split_feature[1] = -1; }),
       "tree node 1 splits on negative feature -1"},
      {"feature past the mappers",
       Mutated([](Model& m) { Block(m).gate_tree.split_feature[0] = 4; }),
       "split feature 4 outside the model's 4 features"},
      {"feature past the context rows", Mutated([](Model& m) {
         m.bin_mappers.clear();  // the context's 2 x 4 bytes then give the feature count
         // 8 context bytes over 2 rows give 4 features, so indices 0 to 3 are valid and 4 is the
         // first one past them.
         Token(m, 1).split_feature[0] = 4;
       }),
       "split feature 4 outside the model's 4 features"},
      // Arrays shorter (or longer) than the block's shape needs.
      {"leaf_value", Mutated([](Model& m) { Block(m).leaf_value.pop_back(); }),
       "block leaf_value holds 9 values, expected 10"},
      {"query", Mutated([](Model& m) { Block(m).query.pop_back(); }),
       "block query holds 17 values, expected 18"},
      {"query of the other mode", Mutated([](Model& m) { Block(m).attention_mode = "score_tree"; }),
       "block query holds 18 values, expected 12"},
      {"key", Mutated([](Model& m) { Block(m).key.resize(31); }),
       "block key holds 31 values, expected 30"},
      {"token_bias", Mutated([](Model& m) { Block(m).token_bias.pop_back(); }),
       "block token_bias holds 3 values, expected 4"},
      {"self_query", Mutated([](Model& m) { Block(m).self_query.pop_back(); }),
       "block self_query holds 29 values, expected 0 or 30"},
      {"self_key missing", Mutated([](Model& m) { Block(m).self_key.clear(); }),
       "block self_key holds 0 values but self_query holds 30"},
      {"pair_bias", Mutated([](Model& m) { Block(m).pair_bias.pop_back(); }),
       "block pair_bias holds 7 values, expected 8"},
      {"pair_bias missing", Mutated([](Model& m) { Block(m).pair_bias.clear(); }),
       "block pair_bias holds 0 values, expected 8"},
      {"token_mask", Mutated([](Model& m) { Block(m).token_mask.pop_back(); }),
       "block token_mask holds 1 entries, expected 0 or 2"},
      // The tier-3 context.
      {"context bytes", Mutated([](Model& m) { m.context_bins.pop_back(); }),
       "context holds 7 bytes, expected context_rows x features = 2 x 4"},
      {"negative context rows", Mutated([](Model& m) { m.context_rows = -1; }),
       "context_rows -1 is negative"},
      {"context bytes without rows", Mutated([](Model& m) { m.context_rows = 0; }),
       "context holds 8 bytes but no rows"},
      {"context rows without bytes", Mutated([](Model& m) {
         // Without mappers or split features nothing states how wide a row is, so the loader has
         // to refuse the row count because no bytes back it, not because a product fails to match.
         m.bin_mappers.clear();
         m.blocks.clear();  // no split features to give the feature count away
         m.context_rows = 0x7FFFFFFF;
         m.context_bins.clear();
       }),
       "context_rows 2147483647 but the context holds no bytes"},
      {"context not whole rows", Mutated([](Model& m) {
         // With the mappers kept, the same missing byte gives the "2 x 4" message of the "context
         // bytes" case. Without them only divisibility is left to test: 7 bytes over 2 rows leave
         // a remainder of 1.
         m.bin_mappers.clear();
         m.context_bins.pop_back();
       }),
       "context holds 7 bytes, not a multiple of context_rows 2"},
      // Values that pass every size check but would predict NaN or infinity.
      {"NaN leaf value", Mutated([](Model& m) { Block(m).leaf_value[3] = NAN; }),
       "block leaf_value 3 is not finite"},
      {"infinite key", Mutated([](Model& m) { Block(m).key[0] = -INFINITY; }),
       "block key 0 is not finite"},
      {"NaN pair bias", Mutated([](Model& m) { Block(m).pair_bias[7] = NAN; }),
       "block pair_bias 7 is not finite"},
      {"NaN head weight", Mutated([](Model& m) { Block(m).rho_a[1] = NAN; }),
       "block rho_a 1 is not finite"},
      {"infinite row_tau", Mutated([](Model& m) { Block(m).row_tau = INFINITY; }),
       "block row_tau 0 is not finite"},
      {"NaN initial score", Mutated([](Model& m) { m.init_score[1] = NAN; }),
       "initial score 1 is not finite"},
      {"infinite learning rate", Mutated([](Model& m) { m.config.learning_rate = INFINITY; }),
       "Model header: learning_rate is not finite ('inf')"},
      // Text that is not UTF-8: the header's strings and the column names.
      {"header string", Mutated([](Model& m) { m.config.objective = "bin\xFF"; }),
       "model header is not valid UTF-8 text (byte 17)"},
      {"overlong form", Mutated([](Model& m) { m.config.objective = "\xC0\xAF"; }),
       "model header is not valid UTF-8 text (byte 14)"},
      {"cut sequence", Mutated([](Model& m) { m.config.objective = "\xE2\x82"; }),
       "model header is not valid UTF-8 text (byte 14)"},
      {"feature name", Mutated([](Model& m) {
         // Four names for four features satisfy the count check, so the third name's bytes are the
         // only fault.
         m.columns.features = {"a", "b", "\xED\xA0\x80", "d"};
       }),
       "feature name is not valid UTF-8 text (byte 0)"},
      {"label name", Mutated([](Model& m) { m.columns.label = "\x80"; }),
       "label column name is not valid UTF-8 text (byte 0)"},
      {"feature name count", Mutated([](Model& m) {
         // Both names are valid text, so only their number is wrong.
         m.columns.features = {"a", "b"};
       }),
       "2 feature names for a model of 4 features"},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    // Built outside the try block, so an IOError thrown while making the image fails the test
    // instead of passing for a rejection by the loader.
    const Image image = c.make();
    try {
      Serializer::LoadFromBuffer(image.data(), image.size());
      // A non-fatal failure, so the remaining cases still run. SCOPED_TRACE adds the case name to
      // the report.
      ADD_FAILURE() << "loaded";
    } catch (const IOError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Loads the image and classifies the outcome; a loaded model must pass the oracle.
enum class Outcome { kLoaded, kRejected };

// Only IOError counts as a rejection. Any other exception, such as a failed allocation after a
// huge count, escapes and fails the test.
Outcome LoadOrReject(const Image& image) {
  try {
    const Model model = Serializer::LoadFromBuffer(image.data(), image.size());
    // An empty string means the oracle found no access out of range. A finding is recorded as a
    // failure, but the image still counts as loaded and the sweep goes on.
    const std::string access = FindOutOfRangeAccess(model);
    EXPECT_EQ(access, "");
    return Outcome::kLoaded;
  } catch (const IOError&) {
  }
  return Outcome::kRejected;
}

// Unlike the table, this sweep does not say which outcome a given change should have. It requires
// only that each image is either refused with IOError or yields a model that passes the oracle.
TEST(ModelCheckTest, EveryByteChangeAndTruncationIsLoadedSafelyOrRejected) {
  const std::vector<std::pair<const char*, Image>> images = {
      {"small", Serializer::SaveToBuffer(SmallModel())},
      {"two blocks", Serializer::SaveToBuffer(TwoBlockModel())},
      {"version 2", LegacyImage(TwoBlockModel(), 2)},
  };
  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    int loaded = 0, rejected = 0;
    // The last four bytes hold the checksum. They are left out because Reseal rewrites them after
    // each change.
    const std::size_t payload = image.size() - 4;
    // The first four bytes are never altered. Each `at` serves twice: as the position of the
    // changed byte, and after the inner loop as the length of a shortened payload.
    for (std::size_t at = 4; at < payload; ++at) {
      const std::uint8_t b = image[at];
      // Flipping the lowest bit gives an off-by-one value, flipping the highest gives a large jump
      // or a sign change, and 0x00 and 0xFF are the extremes. A byte of 0x05 becomes 0x04, 0x85,
      // 0x00 and 0xFF.
      for (const std::uint8_t v : {std::uint8_t(b ^ 0x01), std::uint8_t(b ^ 0x80),
                                   std::uint8_t(0x00), std::uint8_t(0xFF)}) {
        // A byte that is already 0x00 or 0xFF would leave the image unchanged, and its certain
        // load would inflate the `loaded` count.
        if (v == b) continue;
        // A fresh copy each time, so exactly one payload byte differs from the valid image and
        // changes do not pile up.
        Image changed = image;
        changed[at] = v;
        Reseal(changed);
        (LoadOrReject(changed) == Outcome::kLoaded ? loaded : rejected)++;
      }
      (LoadOrReject(WithPayload(image, at)) == Outcome::kLoaded ? loaded : rejected)++;
    }
    // Both paths were exercised: value bytes load, structural bytes are caught.
    EXPECT_GT(loaded, 0);
    // Guards against a sweep that proves nothing: with no rejections the loader's checks would not
    // have been exercised, and with no loads the oracle would never have run.
    EXPECT_GT(rejected, 0);
  }
}

}  // namespace
}  // namespace tarnlight
