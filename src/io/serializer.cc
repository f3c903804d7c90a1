// The frame of model files (magic, version, header, body, bin-mapper section, checksum) and the
// file operations around it: Save assembles the whole image before opening the file, Load reads
// the file in one call and parses the image in memory.
#include "io/serializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "icl/icl_saved.h"
#include "io/model_body.h"
#include "io/model_check.h"
#include "io/model_header.h"
#include "io/tier5_file.h"
#include "tarnlight/errors.h"
#include "tarnlight/log.h"

namespace tarnlight {

namespace {

constexpr char kMagic[4] = {'T', 'A', 'R', 'N'};
constexpr std::size_t kFrameBytes = 8;     // magic and version
constexpr std::size_t kChecksumBytes = 4;  // the trailing U32

std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Magic and version, then the header text: the start of every image.
std::vector<std::uint8_t> ImageStart(std::uint32_t version, const std::string& header) {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  WriteU32(out, version);
  WriteStr(out, header);
  return out;
}

// The bin-mapper and column-name sections and the checksum: the end of every image.
std::vector<std::uint8_t> FinishImage(std::vector<std::uint8_t> out,
                                      const std::vector<BinMapper>& mappers,
                                      const ColumnNames& columns) {
  WriteBinMapperSection(out, mappers);
  WriteColumnNamesSection(out, columns);
  WriteU32(out, Serializer::CRC32(out.data(), out.size()));
  return out;
}

// The reason of the last failed system call, for messages.
std::string SystemReason() { return std::strerror(errno); }

// Opens a new file beside `path` (same folder, so that the final rename stays on one file
// system) named .<name>.tmp-<pid>-<n>; returns its descriptor and sets *temp_path.
int CreateTempBeside(const std::string& path, std::string* temp_path) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temp_path = folder + "." + name + ".tmp-" + std::to_string(getpid()) + "-" +
                 std::to_string(counter.fetch_add(1));
    // 0666 less the umask: the mode a plain fopen would have given the model file.
    const int fd = open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes the image to a temporary file beside `path`, flushes it to the disk and renames it
// over `path`, so that `path` always holds either its old content or the complete new image:
// a failed or interrupted save never leaves a truncated model behind. On any failure the
// temporary file is removed and IOError names the step that failed.
void WriteImage(const std::vector<std::uint8_t>& image, const std::string& path) {
  std::string temp;
  const int fd = CreateTempBeside(path, &temp);
  if (fd < 0) throw IOError("Cannot open file for writing: " + path);
  const auto fail = [&](const char* step) {
    const std::string reason = SystemReason();
    unlink(temp.c_str());
    throw IOError("Cannot write model file: " + path + " (" + step + ": " + reason + ")");
  };
  std::size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      close(fd);
      fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) {
    close(fd);
    fail("fsync");
  }
  if (close(fd) != 0) fail("close");
  if (std::rename(temp.c_str(), path.c_str()) != 0) fail("rename");
}

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::vector<std::uint8_t> Serializer::SaveToBuffer(const Model& model) {
  std::vector<std::uint8_t> out = ImageStart(kModelVersion, BoostedHeaderText(model.config));
  WriteBoostedBody(out, model);
  return FinishImage(std::move(out), model.bin_mappers, model.columns);
}

std::vector<std::uint8_t> Serializer::SaveToBuffer(const Tier5Model& model) {
  std::vector<std::uint8_t> out = ImageStart(kTier5ModelVersion, Tier5HeaderText(model));
  WriteTier5Body(out, model);
  return FinishImage(std::move(out), model.bin_mappers, model.columns);
}

void Serializer::Save(const Model& model, const std::string& path) {
  const std::vector<std::uint8_t> image = SaveToBuffer(model);
  WriteImage(image, path);
  Log(LogLevel::INFO, "Model saved to %s (%zu bytes)", path.c_str(), image.size());
}

void Serializer::Save(const Tier5Model& model, const std::string& path) {
  const std::vector<std::uint8_t> image = SaveToBuffer(model);
  WriteImage(image, path);
  Log(LogLevel::INFO, "ICL model saved to %s (%zu bytes)", path.c_str(), image.size());
}

ModelFile Serializer::Read(const std::uint8_t* data, std::size_t size) {
  if (size < kFrameBytes || std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    throw IOError("Invalid model file (bad magic)");
  }
  const std::size_t payload = size - kChecksumBytes;
  if (LoadU32(data + payload) != CRC32(data, payload)) {
    throw IOError("Model file CRC mismatch (corrupted or truncated)");
  }
  const std::uint32_t version = LoadU32(data + 4);
  if (version < kOldestModelVersion || version > kModelVersion) {
    throw IOError("Model version mismatch: got " + std::to_string(version) + " (supported: " +
                  std::to_string(kOldestModelVersion) + ".." + std::to_string(kModelVersion) + ")");
  }

  // Everything after the version and before the checksum.
  ByteReader in(data + kFrameBytes, payload > kFrameBytes ? payload - kFrameBytes : 0);
  const std::string header = in.ReadStr();
  CheckUtf8("model header", header);
  if (version == kTier5ModelVersion) return ReadTier5Model(in, header);

  Model model;
  model.config = ConfigFromBoostedHeader(header);
  ReadBoostedBody(in, version, model);
  ReadBinMapperSection(in, model.bin_mappers);
  ReadColumnNamesSection(in, model.bin_mappers.size(), model.columns);
  CheckModelFeatures(model);
  return model;
}

ModelFile Serializer::LoadFile(const std::string& path) {
  File file(std::fopen(path.c_str(), "rb"), &std::fclose);
  struct stat info;
  // A directory opens for reading on Linux; treat it, like any non-regular file, as unopenable.
  if (!file || fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw IOError("Cannot open model file: " + path);
  }
  std::vector<std::uint8_t> image(static_cast<std::size_t>(info.st_size));
  if (std::fread(image.data(), 1, image.size(), file.get()) != image.size()) {
    throw IOError("Cannot read model file: " + path);
  }
  file.reset();
  ModelFile loaded = Read(image.data(), image.size());
  std::visit(Overloaded{[&](const Model& model) {
                          Log(LogLevel::INFO, "Model loaded from %s, %u blocks", path.c_str(),
                              static_cast<unsigned>(model.blocks.size()));
                        },
                        [&](const Tier5Model& model) {
                          Log(LogLevel::INFO,
                              "ICL model loaded from %s (%u params, context=%d rows)", path.c_str(),
                              static_cast<unsigned>(model.saved->model.weights.size()),
                              model.saved->context.num_rows);
                        }},
             loaded);
  return loaded;
}

namespace {

Model Boosted(ModelFile loaded) {
  if (Model* model = std::get_if<Model>(&loaded)) return std::move(*model);
  throw IOError("The model file holds a tier-5 model, not boosted blocks");
}

}  // namespace

Model Serializer::Load(const std::string& path) { return Boosted(LoadFile(path)); }

Model Serializer::LoadFromBuffer(const std::uint8_t* data, std::size_t size) {
  return Boosted(Read(data, size));
}

}  // namespace tarnlight
