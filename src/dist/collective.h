// The collective that data-parallel training sums its statistics through: every worker holds
// some rows, and each sum that one process would take over all rows is taken locally and then
// added up over the workers. Rank 0 is the hub: it receives every rank's part, adds the parts in
// rank order and sends the total back, so every rank holds the same bits and a run depends only
// on how the rows are split, never on which message arrived first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnlight {

using Bytes = std::vector<std::uint8_t>;

class Collective {
 public:
  virtual ~Collective() = default;

  virtual int rank() const = 0;
  virtual int size() const = 0;

  // values[j] <- sum over ranks r of values_r[j], added as ((v_0 + v_1) + v_2) + ... on rank 0
  // and sent to every rank. Throws TrainError naming the peer when one fails.
  void AllReduceSum(double* values, std::size_t n);
  void AllReduceSum(std::int64_t* values, std::size_t n);
  // values[j] <- the largest values_r[j] over the ranks.
  void AllReduceMax(std::int64_t* values, std::size_t n);
  // Every rank's bytes, in rank order, on every rank.
  std::vector<Bytes> AllGather(const Bytes& bytes);
  // Rank 0's bytes on every rank (the argument of the other ranks is replaced).
  void Broadcast(Bytes* bytes);

 protected:
  // The two transfers everything above is made of. GatherToRoot returns every rank's bytes in
  // rank order on rank 0 and an empty list elsewhere; BroadcastFromRoot replaces *bytes on
  // ranks other than 0 with rank 0's.
  virtual std::vector<Bytes> GatherToRoot(const Bytes& bytes) = 0;
  virtual void BroadcastFromRoot(Bytes* bytes) = 0;

 private:
  template <typename T, typename Combine>
  void AllReduce(T* values, std::size_t n, Combine combine);
};

}  // namespace tarnlight
