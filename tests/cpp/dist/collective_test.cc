// The collectives, in-process and over loopback TCP: reductions in rank order with the same
// bits on every rank, gathers and broadcasts, and clear failures when a peer dies or is absent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dist/local_collective.h"
#include "dist/tcp_collective.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

// A loopback socket bound to a port of the system's choice; *port receives the port.
int BoundSocket(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return fd;
}

// A loopback port nobody listens on right now.
int FreePort() {
  int port = 0;
  ::close(BoundSocket(&port));
  return port;
}

using Factory = std::function<std::vector<std::function<std::unique_ptr<Collective>()>>(int)>;

// Per rank, a function that makes that rank's collective (TCP ranks must be made on their own
// threads, since rank 0 waits for the others while it is constructed).
std::vector<std::function<std::unique_ptr<Collective>()>> LocalRanks(int size) {
  auto group = std::make_shared<LocalGroup>(size, 10.0);
  std::vector<std::function<std::unique_ptr<Collective>()>> makers;
  for (int r = 0; r < size; ++r) {
    makers.push_back([group, r] { return std::make_unique<LocalCollective>(group, r); });
  }
  return makers;
}

// Rank 0 is handed a socket already listening on the group's port, as the Dask estimators do,
// so no other process can take the port between its choice and the meeting.
std::vector<std::function<std::unique_ptr<Collective>()>> TcpRanks(int size) {
  int port = 0;
  const int listener = BoundSocket(&port);
  EXPECT_EQ(::listen(listener, size), 0);
  std::vector<std::function<std::unique_ptr<Collective>()>> makers;
  for (int r = 0; r < size; ++r) {
    makers.push_back([=] {
      return std::make_unique<TcpCollective>(r, size, "127.0.0.1", port, 10.0,
                                             r == 0 ? listener : -1);
    });
  }
  return makers;
}

// Runs body(rank's collective) on one thread per rank; rethrows nothing, records failures.
void RunRanks(const Factory& factory, int size, const std::function<void(Collective&)>& body) {
  auto makers = factory(size);
  std::vector<std::thread> threads;
  std::vector<std::string> errors(size);
  for (int r = 0; r < size; ++r) {
    threads.emplace_back([&, r] {
      try {
        std::unique_ptr<Collective> c = makers[r]();
        body(*c);
      } catch (const std::exception& e) {
        errors[r] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int r = 0; r < size; ++r) EXPECT_EQ(errors[r], "") << "rank " << r;
}

struct Transport {
  const char* name;
  Factory factory;
};

class CollectiveTest : public ::testing::TestWithParam<Transport> {};

TEST_P(CollectiveTest, ReducesInRankOrderWithTheSameBitsEverywhere) {
  for (int size : {1, 2, 3}) {
    // Values whose sum depends on the order of addition: 1e16 + 1 + -1e16 and so on.
    auto part = [](int r) {
      return std::vector<double>{r == 0 ? 1e16 : (r == 1 ? 1.0 : -1e16), 0.1 * (r + 1),
                                 std::ldexp(1.0, -60) * r};
    };
    std::vector<double> expected = part(0);
    for (int r = 1; r < size; ++r) {
      for (std::size_t j = 0; j < expected.size(); ++j) expected[j] += part(r)[j];
    }
    std::vector<std::vector<double>> got(size);
    std::vector<std::vector<std::int64_t>> ints(size), maxima(size);
    RunRanks(GetParam().factory, size, [&](Collective& c) {
      std::vector<double> v = part(c.rank());
      c.AllReduceSum(v.data(), v.size());
      got[c.rank()] = v;
      std::vector<std::int64_t> i = {c.rank() + 1, -7, std::int64_t{1} << 40};
      c.AllReduceSum(i.data(), i.size());
      ints[c.rank()] = i;
      std::vector<std::int64_t> m = {c.rank(), -c.rank()};
      c.AllReduceMax(m.data(), m.size());
      maxima[c.rank()] = m;
    });
    for (int r = 0; r < size; ++r) {
      ASSERT_EQ(got[r].size(), expected.size());
      for (std::size_t j = 0; j < expected.size(); ++j) {
        EXPECT_EQ(std::memcmp(&got[r][j], &expected[j], sizeof(double)), 0)
            << "size " << size << " rank " << r << " entry " << j;
      }
      EXPECT_EQ(ints[r], (std::vector<std::int64_t>{size * (size + 1) / 2, -7 * size,
                                                    (std::int64_t{1} << 40) * size}));
      EXPECT_EQ(maxima[r], (std::vector<std::int64_t>{size - 1, 0}));
    }
  }
}

TEST_P(CollectiveTest, GathersAndBroadcastsBytes) {
  const int size = 3;
  std::vector<std::vector<Bytes>> gathered(size);
  std::vector<Bytes> broadcast(size);
  RunRanks(GetParam().factory, size, [&](Collective& c) {
    // Parts of different lengths, one of them empty.
    Bytes mine(static_cast<std::size_t>(c.rank()) * 3, static_cast<std::uint8_t>(c.rank() + 1));
    gathered[c.rank()] = c.AllGather(mine);
    Bytes b = c.rank() == 0 ? Bytes{9, 8, 7} : Bytes{1};
    c.Broadcast(&b);
    broadcast[c.rank()] = b;
  });
  for (int r = 0; r < size; ++r) {
    ASSERT_EQ(gathered[r].size(), 3u);
    EXPECT_EQ(gathered[r][0], Bytes());
    EXPECT_EQ(gathered[r][1], Bytes(3, 2));
    EXPECT_EQ(gathered[r][2], Bytes(6, 3));
    EXPECT_EQ(broadcast[r], (Bytes{9, 8, 7}));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, CollectiveTest,
                         ::testing::Values(Transport{"local", LocalRanks},
                                           Transport{"tcp", TcpRanks}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TcpCollectiveTest, ADeadPeerFailsTheOthersNamingIt) {
  const int port = FreePort();
  std::string error0, error1;
  std::thread rank0([&] {
    try {
      TcpCollective c(0, 3, "127.0.0.1", port, 5.0);
      double v = 1.0;
      c.AllReduceSum(&v, 1);  // the first round succeeds
      c.AllReduceSum(&v, 1);  // rank 2 is gone by now
    } catch (const TrainError& e) {
      error0 = e.what();
    }
  });
  std::thread rank1([&] {
    try {
      TcpCollective c(1, 3, "127.0.0.1", port, 5.0);
      double v = 1.0;
      c.AllReduceSum(&v, 1);
      c.AllReduceSum(&v, 1);
    } catch (const TrainError& e) {
      error1 = e.what();
    }
  });
  {
    TcpCollective c(2, 3, "127.0.0.1", port, 5.0);
    double v = 1.0;
    c.AllReduceSum(&v, 1);
  }  // rank 2 closes its connection here, as a killed worker's kernel would
  const auto start = std::chrono::steady_clock::now();
  rank0.join();
  rank1.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(error0.find("rank 2"), std::string::npos) << error0;
  EXPECT_NE(error0.find("closed the connection"), std::string::npos) << error0;
  // Rank 1 learns of it from rank 0, whose failure closes its end.
  EXPECT_NE(error1.find("rank 0"), std::string::npos) << error1;
  EXPECT_LT(seconds, 4.0);  // through closed sockets, not through the timeout
}

TEST(TcpCollectiveTest, AnUnreachableOrSilentPeerFailsWithinTheTimeout) {
  const int port = FreePort();
  const auto start = std::chrono::steady_clock::now();
  // Nobody listens: rank 1 gives up connecting.
  try {
    TcpCollective c(1, 2, "127.0.0.1", port, 0.5);
    ADD_FAILURE() << "connected to nobody";
  } catch (const TrainError& e) {
    EXPECT_NE(
        std::string(e.what()).find("cannot reach rank 0 at 127.0.0.1:" + std::to_string(port)),
        std::string::npos)
        << e.what();
  }
  // Nobody connects: rank 0 gives up waiting and names the missing ranks.
  try {
    TcpCollective c(0, 3, "127.0.0.1", port, 0.5);
    ADD_FAILURE() << "a group formed without its members";
  } catch (const TrainError& e) {
    EXPECT_NE(std::string(e.what()).find("rank(s) 1, 2 did not connect"), std::string::npos)
        << e.what();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 3.0);
  // A connected peer that never answers: the receive times out.
  const int port2 = FreePort();
  std::string error;
  std::thread silent([&] {
    TcpCollective c(1, 2, "127.0.0.1", port2, 5.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  try {
    TcpCollective c(0, 2, "127.0.0.1", port2, 0.5);
    double v = 0.0;
    c.AllReduceSum(&v, 1);
  } catch (const TrainError& e) {
    error = e.what();
  }
  silent.join();
  EXPECT_NE(error.find("no reply from rank 1"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarnlight
