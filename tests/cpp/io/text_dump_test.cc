// The text dump: its lines for models with and without blocks, and its open failure.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "io/serializer.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

// A file that cannot be opened reads as an empty string, so a dump that was never written shows up
// as a failed comparison and not as an exception.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TextDumpTest, Lines) {
  const std::string path = ::testing::TempDir() + "dump.txt";
  Model empty;
  empty.num_outputs = 3;
  Serializer::SaveText(empty, path);
  EXPECT_EQ(ReadFile(path), "Tarnlight model dump\nBlocks: 0\nC: 3\n");

  // The output count is left unset here, so the "C: 1" line below also pins the default of one
  // output.
  Model two;
  // The block carries no trees; the three fields set here are the ones its line in the dump
  // prints.
  AttentiveBlock block;
  block.num_tokens = 8;
  block.num_heads = 2;
  block.gate_leaves = 31;
  two.blocks = {block, block};
  Serializer::SaveText(two, path);  // replaces the earlier dump
  EXPECT_EQ(ReadFile(path),
            "Tarnlight model dump\nBlocks: 2\nC: 1\n"
            "Block P=8 H=2 gate_leaves=31\nBlock P=8 H=2 gate_leaves=31\n");
}

TEST(TextDumpTest, UnwritablePath) {
  const std::string path = ::testing::TempDir() + "no_such_dir/dump.txt";
  try {
    Serializer::SaveText(Model(), path);
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file: " + path);
  }
  EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace
}  // namespace tarnlight
