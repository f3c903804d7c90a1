// Collective: the reductions, gathers and broadcasts built from the two transfers an
// implementation provides.
#include "dist/collective.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// Builds sums, maxima, gathers and broadcasts over all ranks from one gather to rank 0 and one
// broadcast back. A reduction ships its array as raw bytes, rank 0 folds the parts into its own
// values, and the broadcast total overwrites the array on each rank. The transfers don't say which
// operation they belong to, so the ranks must make the same calls in the same order. A group of
// one skips the transfers.
template <typename T>
Bytes ToBytes(const T* values, std::size_t n) {
  Bytes bytes(n * sizeof(T));
  if (n > 0) std::memcpy(bytes.data(), values, bytes.size());
  return bytes;
}

template <typename T>
void FromBytes(const Bytes& bytes, T* values, std::size_t n) {
  // Checked before the copy, since a longer part would overrun values: for n = 3 doubles exactly
  // 24 bytes must arrive.
  if (bytes.size() != n * sizeof(T)) {
    throw TrainError("collective: a rank sent " + std::to_string(bytes.size()) + " bytes where " +
                     std::to_string(n * sizeof(T)) +
                     " were expected (the ranks disagree on what they reduce)");
  }
  if (n > 0) std::memcpy(values, bytes.data(), bytes.size());
}

}  // namespace

template <typename T, typename Combine>
void Collective::AllReduce(T* values, std::size_t n, Combine combine) {
  if (size() == 1) return;
  std::vector<Bytes> parts = GatherToRoot(ToBytes(values, n));
  Bytes total;
  if (rank() == 0) {
    // Rank 0's own values start the sum; the others follow in rank order.
    std::vector<T> part(n);
    // The fixed order matters because floating-point addition depends on it: 1e16, 1, -1e16 gives
    // 0 from left to right, but 1 if the outer two are added first.
    for (std::size_t r = 1; r < parts.size(); ++r) {
      FromBytes(parts[r], part.data(), n);
      for (std::size_t j = 0; j < n; ++j) values[j] = combine(values[j], part[j]);
    }
    total = ToBytes(values, n);
  }
  BroadcastFromRoot(&total);
  FromBytes(total, values, n);
}

void Collective::AllReduceSum(double* values, std::size_t n) {
  AllReduce(values, n, [](double a, double b) { return a + b; });
}

void Collective::AllReduceSum(std::int64_t* values, std::size_t n) {
  AllReduce(values, n, [](std::int64_t a, std::int64_t b) { return a + b; });
}

void Collective::AllReduceMax(std::int64_t* values, std::size_t n) {
  AllReduce(values, n, [](std::int64_t a, std::int64_t b) { return std::max(a, b); });
}

std::vector<Bytes> Collective::AllGather(const Bytes& bytes) {
  if (size() == 1) return {bytes};
  std::vector<Bytes> parts = GatherToRoot(bytes);
  // Rank 0 packs the parts as [count][size, bytes]... and every rank unpacks them.
  Bytes packed;
  if (rank() == 0) {
    for (const Bytes& part : parts) {
      const std::uint64_t length = part.size();
      const Bytes header = ToBytes(&length, 1);
      packed.insert(packed.end(), header.begin(), header.end());
      packed.insert(packed.end(), part.begin(), part.end());
    }
  }
  BroadcastFromRoot(&packed);
  std::vector<Bytes> out;
  std::size_t at = 0;
  // The loop runs to the end of the buffer and the parts are counted afterwards. Parts of 3 and 0
  // bytes pack to 8 + 3 + 8 = 19 bytes, so an empty part still yields an entry.
  while (at < packed.size()) {
    std::uint64_t length = 0;
    if (packed.size() - at < sizeof(length)) throw TrainError("collective: truncated gather");
    std::memcpy(&length, packed.data() + at, sizeof(length));
    at += sizeof(length);
    // Comparing with the bytes left, rather than computing at + length, keeps a huge length from
    // wrapping around.
    if (packed.size() - at < length) throw TrainError("collective: truncated gather");
    out.emplace_back(packed.begin() + at, packed.begin() + at + length);
    at += length;
  }
  if (static_cast<int>(out.size()) != size()) {
    throw TrainError("collective: gathered " + std::to_string(out.size()) + " parts from " +
                     std::to_string(size()) + " ranks");
  }
  return out;
}

void Collective::Broadcast(Bytes* bytes) {
  if (size() == 1) return;
  BroadcastFromRoot(bytes);
}

}  // namespace tarnlight
