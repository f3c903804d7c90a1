// A collective between processes over TCP on a star: rank 0 listens, every other rank connects
// to it. Each transfer waits at most the timeout for its peer; a peer that closes its end or
// goes quiet for longer fails the transfer with a TrainError naming the rank and its address,
// so a dead worker ends training everywhere instead of hanging it.
#pragma once

#include <string>
#include <vector>

#include "dist/collective.h"

namespace tarnlight {

class TcpCollective : public Collective {
 public:
  // Rank 0 listens on root_host:root_port and waits for the others; the others connect to it,
  // retrying until the timeout. Every wait (connecting, accepting, one message) is bounded by
  // timeout_seconds. Throws TrainError when a rank cannot be reached in time.
  // listener_fd >= 0 gives rank 0 a socket that is already bound and listening on root_port
  // (the collective takes it over and closes it): a port chosen by binding to port 0 and kept
  // open until the group meets cannot be taken by another process in between.
  TcpCollective(int rank, int size, const std::string& root_host, int root_port,
                double timeout_seconds, int listener_fd = -1);
  ~TcpCollective() override;
  TcpCollective(const TcpCollective&) = delete;
  TcpCollective& operator=(const TcpCollective&) = delete;

  int rank() const override { return rank_; }
  int size() const override { return size_; }

 protected:
  std::vector<Bytes> GatherToRoot(const Bytes& bytes) override;
  void BroadcastFromRoot(Bytes* bytes) override;

 private:
  // Sends / receives one length-prefixed message to / from peer slot p (on rank 0 the slot of
  // rank p, elsewhere slot 0 is rank 0).
  void Send(int peer, const Bytes& bytes);
  Bytes Receive(int peer);
  void SendAll(int peer, const void* data, std::size_t n);
  void ReceiveAll(int peer, void* data, std::size_t n);
  std::string PeerName(int peer) const;
  void CloseAll();

  int rank_;
  int size_;
  double timeout_seconds_;
  std::string root_address_;
  std::vector<int> sockets_;        // rank 0: one per rank (its own unused); others: [0]
  std::vector<std::string> peers_;  // the address each socket's peer connected from
};

}  // namespace tarnlight
