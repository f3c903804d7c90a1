// Model files end to end: round trips of hand-built models, the header text, the checksum, the
// frame errors (magic, checksum, version, files), record sizes and the older versions.
#include "io/serializer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/model_header.h"
#include "model_fixtures.h"
#include "tarnlight/errors.h"
#include "tarnlight/log.h"

namespace tarnlight {
namespace {

using testing_io::LegacyImage;
using testing_io::LoadError;
using testing_io::PatchU32;
using testing_io::Reseal;
using testing_io::TwoBlockModel;
using testing_io::WithHeader;
using testing_io::WithPayload;

using Image = std::vector<std::uint8_t>;

std::string TempPath(const std::string& name) { return ::testing::TempDir() + name; }

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

void ExpectTreeEq(const Tree& a, const Tree& b) {
  EXPECT_EQ(a.num_leaves, b.num_leaves);
  EXPECT_EQ(a.split_feature, b.split_feature);
  EXPECT_EQ(a.threshold_bin, b.threshold_bin);
  EXPECT_EQ(a.default_left, b.default_left);
  EXPECT_EQ(a.left_child, b.left_child);
  EXPECT_EQ(a.right_child, b.right_child);
  EXPECT_EQ(a.is_categorical, b.is_categorical);
  EXPECT_EQ(a.category_mask, b.category_mask);
}

// Every field of the block; legacy files compare with their own defaults substituted first.
void ExpectBlockEq(const AttentiveBlock& a, const AttentiveBlock& b) {
  ASSERT_EQ(a.token_trees.size(), b.token_trees.size());
  for (std::size_t t = 0; t < a.token_trees.size(); ++t)
    ExpectTreeEq(a.token_trees[t], b.token_trees[t]);
  ExpectTreeEq(a.gate_tree, b.gate_tree);
  EXPECT_EQ(a.num_tokens, b.num_tokens);
  EXPECT_EQ(a.num_heads, b.num_heads);
  EXPECT_EQ(a.num_outputs, b.num_outputs);
  EXPECT_EQ(a.d_attn, b.d_attn);
  EXPECT_EQ(a.attention_mode, b.attention_mode);
  EXPECT_EQ(a.tier, b.tier);
  EXPECT_EQ(a.leaf_value, b.leaf_value);
  EXPECT_EQ(a.token_leaves, b.token_leaves);
  EXPECT_EQ(a.query, b.query);
  EXPECT_EQ(a.gate_leaves, b.gate_leaves);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.self_query, b.self_query);
  EXPECT_EQ(a.self_key, b.self_key);
  EXPECT_EQ(a.token_bias, b.token_bias);
  EXPECT_EQ(a.pair_bias, b.pair_bias);
  EXPECT_EQ(a.rho, b.rho);
  EXPECT_EQ(a.rho_a, b.rho_a);
  EXPECT_EQ(a.token_mask, b.token_mask);
  EXPECT_EQ(a.cross_gamma, b.cross_gamma);
  EXPECT_EQ(a.row_tau, b.row_tau);
}

void ExpectMappersEq(const std::vector<BinMapper>& a, const std::vector<BinMapper>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].feature_type, b[i].feature_type);
    EXPECT_EQ(a[i].upper_bounds, b[i].upper_bounds);
    EXPECT_EQ(a[i].category_to_bin, b[i].category_to_bin);
    EXPECT_EQ(a[i].max_category, b[i].max_category);
  }
}

TEST(SerializerTest, RoundTripKeepsEveryFieldAndOnlyTheHeaderKeys) {
  const Model saved = TwoBlockModel();
  const std::string path = TempPath("round_trip.tarn");
  Serializer::Save(saved, path);
  const Model loaded = Serializer::Load(path);

  EXPECT_EQ(loaded.num_outputs, 2);
  EXPECT_EQ(loaded.init_score, saved.init_score);
  ASSERT_EQ(loaded.blocks.size(), 2u);
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    ExpectBlockEq(loaded.blocks[b], saved.blocks[b]);
  }
  ExpectMappersEq(loaded.bin_mappers, saved.bin_mappers);
  EXPECT_EQ(loaded.context_rows, 3);
  EXPECT_EQ(loaded.context_bins, saved.context_bins);

  const Config& c = loaded.config;
  EXPECT_EQ(c.objective, "multiclass");
  EXPECT_EQ(c.num_class, 2);
  EXPECT_EQ(c.tier, 3);
  EXPECT_EQ(c.num_tokens, 3);
  EXPECT_EQ(c.num_heads, 2);
  EXPECT_EQ(c.d_attn, 3);
  EXPECT_EQ(c.attention_mode, "qk_leaf");
  EXPECT_EQ(c.eta_attn, 0.25);
  EXPECT_EQ(c.learning_rate, 0.1);
  const Config defaults;
  EXPECT_EQ(c.num_threads, defaults.num_threads);
  EXPECT_EQ(c.seed, defaults.seed);
  EXPECT_EQ(c.token_num_leaves, defaults.token_num_leaves);
  EXPECT_EQ(c.row_tau, defaults.row_tau);

  // Saving what was loaded reproduces the file byte for byte.
  EXPECT_EQ(Serializer::SaveToBuffer(loaded), Serializer::SaveToBuffer(saved));
}

TEST(SerializerTest, SaveAndLoadLogOneLineEach) {
  const Model model = TwoBlockModel();
  const std::string path = TempPath("logged.tarn");
  const std::size_t bytes = Serializer::SaveToBuffer(model).size();
  ::testing::internal::CaptureStderr();
  Serializer::Save(model, path);
  Serializer::Load(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[TARNLIGHT INFO]  Model saved to " + path + " (" + std::to_string(bytes) +
                " bytes)\n[TARNLIGHT INFO]  Model loaded from " + path + ", 2 blocks\n");
}

TEST(SerializerTest, HeaderTextAndRealFormatting) {
  Config config;
  config.objective = "binary";
  config.learning_rate = 0.123456789;
  config.eta_attn = 1e-05;
  EXPECT_EQ(BoostedHeaderText(config),
            "{\"objective\":\"binary\",\"num_class\":1,\"tier\":2,\"num_tokens\":8,"
            "\"num_heads\":2,\"d_attn\":4,\"attention_mode\":\"qk_leaf\",\"eta_attn\":1e-05,"
            "\"learning_rate\":0.123456789}");

  // Every real reads back as the same double, so the loaded model scores as the saved one.
  Model model = TwoBlockModel();
  model.config = config;
  for (const double rate : {0.123456789, 0.1, 1.0 / 3.0, 2.0e-7}) {
    model.config.learning_rate = rate;
    const Image image = Serializer::SaveToBuffer(model);
    const Model loaded = Serializer::LoadFromBuffer(image.data(), image.size());
    EXPECT_EQ(loaded.config.learning_rate, rate);
    EXPECT_EQ(loaded.config.eta_attn, 1e-05);
  }
  // Files written with six significant digits read as they always did.
  EXPECT_EQ(ConfigFromBoostedHeader("{\"objective\":\"binary\",\"learning_rate\":0.123457}")
                .learning_rate,
            0.123457);
}

TEST(SerializerTest, HeaderFieldsAbsentOrUnconvertible) {
  const Image image = Serializer::SaveToBuffer(TwoBlockModel());
  // Absent numeric keys read as 0, absent strings as empty; blanks around a number are skipped.
  const Image sparse = WithHeader(image, "{\"tier\": 3 ,\"objective\":\"huber\"}");
  const Model loaded = Serializer::LoadFromBuffer(sparse.data(), sparse.size());
  EXPECT_EQ(loaded.config.tier, 3);
  EXPECT_EQ(loaded.config.objective, "huber");
  EXPECT_EQ(loaded.config.num_class, 0);
  EXPECT_EQ(loaded.config.learning_rate, 0.0);
  EXPECT_EQ(loaded.config.attention_mode, "");

  // A number that does not convert, trailing characters included, is a model file error that
  // names the key and the value.
  const std::pair<const char*, const char*> bad[] = {
      {"{\"num_class\":x2}", "Model header: num_class: 'x2' is not an integer"},
      {"{\"tier\":3x}", "Model header: tier: '3x' is not an integer"},
      {"{\"num_heads\":99999999999}",
       "Model header: num_heads: '99999999999' is out of range for a 32-bit integer"},
      {"{\"eta_attn\":1e999}", "Model header: eta_attn: '1e999' is out of range for a double"},
      {"{\"learning_rate\":}", "Model header: learning_rate: '' is not a number"},
  };
  for (const auto& [header, message] : bad) {
    const Image broken = WithHeader(image, header);
    try {
      Serializer::LoadFromBuffer(broken.data(), broken.size());
      ADD_FAILURE() << header;
    } catch (const IOError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(SerializerTest, SaveRefusesWhatTheFormatCannotCarry) {
  const std::string path = TempPath("refused.tarn");
  std::remove(path.c_str());
  for (const std::string bad : {"a,b", "a}b", "a\"b"}) {
    Model model = TwoBlockModel();
    model.config.objective = bad;
    EXPECT_THROW(Serializer::Save(model, path), IOError) << bad;
    model = TwoBlockModel();
    model.config.attention_mode = bad;
    EXPECT_THROW(Serializer::Save(model, path), IOError) << bad;
  }
  Model heads = TwoBlockModel();
  heads.blocks[0].num_heads = 5;  // rho holds four values
  EXPECT_THROW(Serializer::Save(heads, path), IOError);
  Model tokens = TwoBlockModel();
  tokens.blocks[1].num_tokens = 3;  // but two token trees
  EXPECT_THROW(Serializer::Save(tokens, path), IOError);
  Model nodes = TwoBlockModel();
  nodes.blocks[0].gate_tree.num_leaves = 9;  // node arrays for four leaves
  EXPECT_THROW(Serializer::Save(nodes, path), IOError);
  EXPECT_FALSE(FileExists(path));
}

TEST(SerializerTest, Checksum) {
  EXPECT_EQ(Serializer::CRC32("", 0), 0u);
  EXPECT_EQ(Serializer::CRC32("abc", 3), 0x87554568u);
}

TEST(SerializerTest, FrameErrors) {
  const Image image = Serializer::SaveToBuffer(TwoBlockModel());
  const std::string crc = "Model file CRC mismatch (corrupted or truncated)";
  const std::string magic = "Invalid model file (bad magic)";

  Image last = image;
  last.back() ^= 0x01;
  EXPECT_EQ(LoadError(last), crc);
  Image body = image;
  body[image.size() / 2] ^= 0x80;
  EXPECT_EQ(LoadError(body), crc);
  for (const std::size_t size :
       {image.size() - 1, image.size() - 4, image.size() / 2, std::size_t{12}, std::size_t{8}}) {
    EXPECT_EQ(LoadError(Image(image.begin(), image.begin() + size)), crc) << size;
  }
  for (const std::size_t size : {std::size_t{7}, std::size_t{0}}) {
    EXPECT_EQ(LoadError(Image(image.begin(), image.begin() + size)), magic) << size;
  }
  Image wrong_magic = image;
  wrong_magic[0] = 'X';
  Reseal(wrong_magic);
  EXPECT_EQ(LoadError(wrong_magic), magic);

  for (const std::uint32_t version : {6u, 1u, 0xFFFFFFFFu}) {
    Image v = image;
    PatchU32(v, 4, version);
    Reseal(v);
    EXPECT_EQ(LoadError(v),
              "Model version mismatch: got " + std::to_string(version) + " (supported: 2..5)");
  }
  Image v4 = image;
  PatchU32(v4, 4, 4);
  Reseal(v4);
  EXPECT_EQ(LoadError(v4), "v4 model: unknown engine_tag (expected 1 = ICL)");

  // An image cut right after the version, resealed: not even the header's length is there.
  EXPECT_EQ(LoadError(WithPayload(image, 8)), "Model file read out of bounds (data ends early)");
}

TEST(SerializerTest, FileErrors) {
  const std::string missing = TempPath("no_such_model.tarn");
  try {
    Serializer::Load(missing);
    ADD_FAILURE() << "loaded a missing file";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open model file: " + missing);
  }
  // A directory opens for reading on Linux but is not a model file.
  EXPECT_THROW(Serializer::Load(::testing::TempDir()), IOError);

  const std::string unwritable = TempPath("no_such_dir/model.tarn");
  try {
    Serializer::Save(TwoBlockModel(), unwritable);
    ADD_FAILURE() << "saved into a missing directory";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file for writing: " + unwritable);
  }
  EXPECT_FALSE(FileExists(unwritable));

  // The file on disk is exactly the in-memory image.
  const std::string path = TempPath("image.tarn");
  const Model model = TwoBlockModel();
  Serializer::Save(model, path);
  std::ifstream in(path, std::ios::binary);
  const Image on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(on_disk, Serializer::SaveToBuffer(model));
}

// The column names travel in an optional section after the bin mappers: a model without names
// keeps the older image byte for byte (so older readers and golden images are unaffected),
// and a model with names gets them back.
TEST(SerializerTest, ColumnNamesAreAnOptionalTrailingSection) {
  Model model = TwoBlockModel();
  const Image plain = Serializer::SaveToBuffer(model);
  EXPECT_TRUE(Serializer::LoadFromBuffer(plain.data(), plain.size()).columns.features.empty());

  model.columns.features = {"age", "x\xC3\xA9", "", "d e", "f"};  // any UTF-8, even empty
  model.columns.label = "label";
  model.columns.features.resize(model.bin_mappers.size(), "g");
  const Image named = Serializer::SaveToBuffer(model);
  // The same bytes up to the checksum, then the section: 'N', the label, the count, the names.
  ASSERT_GT(named.size(), plain.size());
  EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 4, named.begin()));
  EXPECT_EQ(named[plain.size() - 4], 'N');
  const Model loaded = Serializer::LoadFromBuffer(named.data(), named.size());
  EXPECT_EQ(loaded.columns.features, model.columns.features);
  EXPECT_EQ(loaded.columns.label, "label");
}

// Saving replaces the target only with a whole image: a save that fails part way through the
// write, or at the rename, leaves the old file as it was and no temporary file behind.
TEST(SerializerTest, FailedSaveLeavesTheOldFile) {
  const std::string folder = TempPath("atomic_save/");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string path = folder + "model.tarn";
  const Model small = TwoBlockModel();
  Serializer::Save(small, path);
  const Image old_image = Serializer::SaveToBuffer(small);
  auto on_disk = [&] {
    std::ifstream in(path, std::ios::binary);
    return Image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  auto folder_entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };

  // A file size limit below the new image makes the write fail part way (EFBIG).
  Model big = small;
  for (int i = 0; i < 50; ++i) big.blocks.push_back(small.blocks[0]);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  rlimit limit = saved_limit;
  limit.rlim_cur = old_image.size() + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string message;
  try {
    Serializer::Save(big, path);
  } catch (const IOError& e) {
    message = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved_limit);
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(message.rfind("Cannot write model file: " + path + " (write: ", 0), 0u) << message;
  EXPECT_EQ(on_disk(), old_image);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"model.tarn"});

  // The rename fails when the target is a folder that holds a file; the folder stays.
  const std::string occupied = folder + "occupied";
  std::filesystem::create_directories(occupied + "/inner");
  EXPECT_THROW(Serializer::Save(small, occupied), IOError);
  EXPECT_TRUE(std::filesystem::is_directory(occupied + "/inner"));
  auto names = folder_entries();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"model.tarn", "occupied"}));

  // A successful save replaces the file whole.
  Serializer::Save(big, path);
  EXPECT_EQ(on_disk(), Serializer::SaveToBuffer(big));
  std::filesystem::remove_all(folder);
}

TEST(SerializerTest, TreeRecordSizesAndRoundTrip) {
  for (const int leaves : {1, 2, 5, 64}) {
    SCOPED_TRACE(leaves);
    const Tree tree = testing_io::MakeTree(leaves, 7, 2, /*categorical=*/true);
    Image out;
    Serializer::WriteTree(out, tree);
    EXPECT_EQ(out.size(), 4u + (leaves - 1) * 23u);
    ByteReader in(out.data(), out.size());
    ExpectTreeEq(Serializer::ReadTree(in, 5), tree);
    EXPECT_EQ(in.Remaining(), 0u);
  }
  // A tree without masks writes zero halves and reads back zero masks.
  Tree bare = testing_io::MakeTree(3, 4, 0);
  bare.category_mask.clear();
  Image out;
  Serializer::WriteTree(out, bare);
  ByteReader in(out.data(), out.size());
  EXPECT_EQ(Serializer::ReadTree(in, 5).category_mask, std::vector<std::uint64_t>(2, 0));
}

TEST(SerializerTest, EmptyArraysAndHeadlessBlocks) {
  Image out;
  Serializer::WriteFloat32Array(out, {}, 7);
  EXPECT_EQ(out, (Image{7, 0, 0, 0, 0}));

  // H = 0: no rho / rho_a in the file; the query, key and bias arrays are empty too.
  testing_io::BlockShape shape;
  shape.heads = 0;
  shape.tier = 1;
  Model model;
  model.blocks = {testing_io::MakeBlock(shape, 3, 0)};
  const Image image = Serializer::SaveToBuffer(model);
  shape.heads = 1;
  Model one_head;
  one_head.blocks = {testing_io::MakeBlock(shape, 3, 0)};
  one_head.blocks[0].query.clear();  // keep the arrays equal so only rho / rho_a differ
  one_head.blocks[0].key.clear();
  one_head.blocks[0].token_bias.clear();
  EXPECT_EQ(Serializer::SaveToBuffer(one_head).size(), image.size() + 8);
  const Model loaded = Serializer::LoadFromBuffer(image.data(), image.size());
  ExpectBlockEq(loaded.blocks[0], model.blocks[0]);
}

TEST(SerializerTest, OlderVersionsLoadWithDefaults) {
  const Model model = TwoBlockModel();
  for (const std::uint32_t version : {3u, 2u}) {
    SCOPED_TRACE(version);
    const Image image = LegacyImage(model, version);
    const Model loaded = Serializer::LoadFromBuffer(image.data(), image.size());
    EXPECT_EQ(loaded.num_outputs, model.num_outputs);
    EXPECT_EQ(loaded.init_score, model.init_score);
    EXPECT_EQ(loaded.context_rows, 0);
    EXPECT_TRUE(loaded.context_bins.empty());
    ExpectMappersEq(loaded.bin_mappers, model.bin_mappers);
    EXPECT_EQ(loaded.config.tier, 3);
    ASSERT_EQ(loaded.blocks.size(), model.blocks.size());
    for (std::size_t b = 0; b < model.blocks.size(); ++b) {
      AttentiveBlock expected = model.blocks[b];
      expected.cross_gamma = 0.0f;
      expected.row_tau = 1.0f;
      if (version == 2) expected.token_mask.clear();
      ExpectBlockEq(loaded.blocks[b], expected);
    }
  }
}

TEST(SerializerTest, BinMapperSectionIsNotReadFromTheChecksum) {
  // An image without the optional section whose checksum starts with the section's tag byte:
  // the section test must stop where the checksum begins.
  Model model = TwoBlockModel();
  model.bin_mappers.clear();
  model.context_rows = 0;
  model.context_bins.clear();
  Image image;
  for (int i = 0; i < 4096; ++i) {
    model.init_score[0] = i;
    const Image full = Serializer::SaveToBuffer(model);
    image = WithPayload(full, full.size() - 4 - 5);  // drop 'B' and the mapper count
    if (image[image.size() - 4] == 0x42) break;
  }
  ASSERT_EQ(image[image.size() - 4], 0x42);
  const Model loaded = Serializer::LoadFromBuffer(image.data(), image.size());
  EXPECT_TRUE(loaded.bin_mappers.empty());
  EXPECT_EQ(loaded.blocks.size(), 2u);
}

}  // namespace
}  // namespace tarnlight
