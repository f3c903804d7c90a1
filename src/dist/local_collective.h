// A collective between threads of one process, for tests and for checking that a split run
// adds up to the whole: every rank is a thread holding a LocalCollective on one shared group.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "dist/collective.h"

namespace tarnlight {

// The meeting point of `size` threads. Exchange waits for every rank, at most timeout_seconds,
// then throws TrainError naming the ranks that did not arrive.
class LocalGroup {
 public:
  LocalGroup(int size, double timeout_seconds);
  // Every rank's bytes in rank order, once every rank has handed in its own.
  std::vector<Bytes> Exchange(int rank, Bytes bytes);
  int size() const { return size_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int size_;
  double timeout_seconds_;
  int arrived_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<Bytes> slots_;
  std::vector<bool> present_;
  std::vector<Bytes> result_;
};

class LocalCollective : public Collective {
 public:
  LocalCollective(std::shared_ptr<LocalGroup> group, int rank)
      : group_(std::move(group)), rank_(rank) {}
  int rank() const override { return rank_; }
  int size() const override { return group_->size(); }

 protected:
  std::vector<Bytes> GatherToRoot(const Bytes& bytes) override;
  void BroadcastFromRoot(Bytes* bytes) override;

 private:
  std::shared_ptr<LocalGroup> group_;
  int rank_;
};

}  // namespace tarnlight
