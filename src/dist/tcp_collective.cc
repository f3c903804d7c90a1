// TcpCollective: POSIX sockets with poll-bounded waits. Messages are an 8-byte length and the
// payload; a connection opens with a handshake of a magic word, the rank and the group size.
#include "dist/tcp_collective.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// Connects the ranks in a star around rank 0 and moves length-prefixed messages along it. While
// joining, rank 0 accepts and checks a hello from each other rank, then sends each a one-byte
// message; the others retry connecting, introduce themselves and wait for that byte. Gathers and
// broadcasts then go through Send and Receive, which poll and loop until a whole buffer has moved.
// Messages carry no tag, so all ranks must run the same sequence of transfers. Integers travel in
// the machine's own byte order, which the ranks must share.
constexpr std::uint32_t kMagic = 0x54414C43;  // "TALC"
// Larger messages are refused: a length this large means the stream is out of step.
constexpr std::uint64_t kMaxMessage = std::uint64_t{1} << 40;

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline gives 0, which makes poll check once without blocking; a negative value
  // would make it wait forever. The upper cap keeps the count within int.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

Clock::time_point DeadlineAfter(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string Errno() { return std::strerror(errno); }

// Waits until fd is readable (or writable); false when the deadline passes first.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, MillisLeft(deadline));
    // An error or hang-up on the socket also counts as ready, so the caller's next send or recv is
    // what reports it.
    if (ready > 0) return true;
    if (ready == 0) return false;
    // After a signal the loop polls again with only the time still left. Other poll errors come
    // back as false, just like a timeout.
    if (errno != EINTR) return false;
  }
}

// Looks up IPv4 stream addresses only, which fits the sockaddr_in used when accepting. An empty
// host means all interfaces when passive and loopback otherwise. The caller must free the returned
// list.
addrinfo* Resolve(const std::string& host, int port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  const int rc =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &result);
  if (rc != 0) {
    throw TrainError("collective: cannot resolve " + host + ":" + service + ": " +
                     ::gai_strerror(rc));
  }
  return result;
}

// A socket bound to host:port and listening with room for `backlog` connections.
int Listen(const std::string& host, int port, int backlog) {
  addrinfo* address = Resolve(host, port, true);
  const int listener = ::socket(address->ai_family, address->ai_socktype, 0);
  if (listener < 0) {
    ::freeaddrinfo(address);
    throw TrainError("collective: socket: " + Errno());
  }
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(listener, address->ai_addr, address->ai_addrlen) != 0 ||
      ::listen(listener, backlog) != 0) {
    // The text is taken first because the cleanup calls may change errno.
    const std::string why = Errno();
    ::freeaddrinfo(address);
    ::close(listener);
    throw TrainError("collective: rank 0 cannot listen on " + host + ":" + std::to_string(port) +
                     ": " + why);
  }
  ::freeaddrinfo(address);
  return listener;
}

// Send writes the length and the payload separately; without this option the kernel could hold
// back a small payload until the length is acknowledged.
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

TcpCollective::TcpCollective(int rank, int size, const std::string& root_host, int root_port,
                             double timeout_seconds, int listener_fd)
    : rank_(rank),
      size_(size),
      timeout_seconds_(timeout_seconds),
      root_address_(root_host + ":" + std::to_string(root_port)) {
  // A listener handed over is this object's to close on every path, used or not.
  struct HandedListener {
    int fd;
    ~HandedListener() {
      if (fd >= 0) ::close(fd);
    }
  } handed{listener_fd};
  if (size < 1 || rank < 0 || rank >= size) {
    throw ConfigError("collective: rank " + std::to_string(rank) + " is outside a group of " +
                      std::to_string(size));
  }
  // Written as a negation so that NaN is refused too.
  if (!(timeout_seconds > 0.0)) throw ConfigError("collective: the timeout must be positive");
  // Rank 0 indexes its sockets by rank and leaves entry 0 at -1 once joining is over; any other
  // rank has a single entry, 0, for its link to rank 0. peers_ uses the same indexes.
  sockets_.assign(rank == 0 ? size : 1, -1);
  peers_.assign(sockets_.size(), std::string());
  if (size == 1) return;
  const Clock::time_point deadline = DeadlineAfter(timeout_seconds);
  try {
    if (rank == 0) {
      // The exchange leaves -1 in handed, so a listener in use is closed only by the code below
      // and not a second time by the destructor.
      const int listener =
          handed.fd >= 0 ? std::exchange(handed.fd, -1) : Listen(root_host, root_port, size);
      int joined = 0;
      // Only accepted hellos count towards joined, and one deadline covers the whole group rather
      // than each rank.
      while (joined < size - 1) {
        if (!WaitFor(listener, POLLIN, deadline)) {
          std::string missing;
          for (int r = 1; r < size; ++r) {
            if (sockets_[r] < 0) missing += (missing.empty() ? "" : ", ") + std::to_string(r);
          }
          ::close(listener);
          throw TrainError("collective: rank(s) " + missing + " did not connect to " +
                           root_address_ + " within " + std::to_string(timeout_seconds) + " s");
        }
        sockaddr_in from{};
        socklen_t from_size = sizeof(from);
        const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (fd < 0) continue;
        NoDelay(fd);
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        const std::string peer = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
        std::int32_t hello[3] = {0, 0, 0};
        // A connection that does not introduce itself properly is dropped, not fatal.
        sockets_[0] = fd;
        // ReceiveAll works on a peer index, so the unidentified connection borrows the unused
        // entry 0 until its hello is read.
        peers_[0] = peer;
        try {
          ReceiveAll(0, hello, sizeof(hello));
        } catch (const TrainError&) {
          ::close(fd);
          sockets_[0] = -1;
          continue;
        }
        sockets_[0] = -1;
        const int r = hello[1];
        // The range test on r must come before sockets_[r] is read. In a group of 4, r must be 1
        // to 3, and a second connection claiming a rank already joined is dropped.
        if (static_cast<std::uint32_t>(hello[0]) != kMagic || hello[2] != size || r < 1 ||
            r >= size || sockets_[r] >= 0) {
          ::close(fd);
          // The right magic word with another group size means a worker configured differently, so
          // joining fails at once instead of running into the timeout.
          if (static_cast<std::uint32_t>(hello[0]) == kMagic && hello[2] != size) {
            ::close(listener);
            throw TrainError("collective: rank " + std::to_string(r) + " at " + peer +
                             " expects a group of " + std::to_string(hello[2]) + ", not " +
                             std::to_string(size));
          }
          continue;
        }
        sockets_[r] = fd;
        peers_[r] = peer;
        ++joined;
      }
      ::close(listener);
      // Everyone is in: tell each rank so, so a rank never starts before the group is whole.
      for (int r = 1; r < size; ++r) Send(r, Bytes{1});
    } else {
      std::string last_error = "no attempt";
      // Retrying lets a worker start before rank 0 is listening. Each attempt resolves the host
      // again and uses a new socket.
      while (sockets_[0] < 0) {
        addrinfo* address = Resolve(root_host, root_port, false);
        const int fd = ::socket(address->ai_family, address->ai_socktype, 0);
        if (fd < 0) {
          ::freeaddrinfo(address);
          throw TrainError("collective: socket: " + Errno());
        }
        const int rc = ::connect(fd, address->ai_addr, address->ai_addrlen);
        ::freeaddrinfo(address);
        if (rc == 0) {
          NoDelay(fd);
          sockets_[0] = fd;
          peers_[0] = root_address_;
          break;
        }
        last_error = Errno();
        ::close(fd);
        if (MillisLeft(deadline) == 0) {
          throw TrainError("collective: rank " + std::to_string(rank) + " cannot reach rank 0 at " +
                           root_address_ + " within " + std::to_string(timeout_seconds) +
                           " s: " + last_error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      const std::int32_t hello[3] = {static_cast<std::int32_t>(kMagic), rank, size};
      SendAll(0, hello, sizeof(hello));
      // Blocks until rank 0 has accepted the whole group, and throws if rank 0 closed this
      // connection instead, as it does for a duplicate rank.
      Receive(0);  // rank 0's word that the group is whole
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the sockets opened so far are
    // closed here.
    CloseAll();
    throw;
  }
}

TcpCollective::~TcpCollective() { CloseAll(); }

// Resetting each entry to -1 makes a repeated call harmless.
void TcpCollective::CloseAll() {
  for (int& fd : sockets_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::string TcpCollective::PeerName(int peer) const {
  // On rank 0 the index is the peer's rank; elsewhere the only peer is rank 0.
  const int r = rank_ == 0 ? peer : 0;
  return "rank " + std::to_string(r) + " at " + peers_[peer];
}

void TcpCollective::SendAll(int peer, const void* data, std::size_t n) {
  // One deadline covers the whole buffer, so a peer that takes data in small pieces does not
  // extend it.
  const Clock::time_point deadline = DeadlineAfter(timeout_seconds_);
  const char* at = static_cast<const char*>(data);
  while (n > 0) {
    if (!WaitFor(sockets_[peer], POLLOUT, deadline)) {
      throw TrainError("collective: " + PeerName(peer) + " took no data for " +
                       std::to_string(timeout_seconds_) + " s");
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the process. send may take fewer than n bytes, hence the loop.
    const ssize_t sent = ::send(sockets_[peer], at, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw TrainError("collective: lost the connection to " + PeerName(peer) + ": " + Errno());
    }
    at += sent;
    n -= static_cast<std::size_t>(sent);
  }
}

void TcpCollective::ReceiveAll(int peer, void* data, std::size_t n) {
  const Clock::time_point deadline = DeadlineAfter(timeout_seconds_);
  char* at = static_cast<char*>(data);
  while (n > 0) {
    if (!WaitFor(sockets_[peer], POLLIN, deadline)) {
      throw TrainError("collective: no reply from " + PeerName(peer) + " within " +
                       std::to_string(timeout_seconds_) + " s");
    }
    const ssize_t got = ::recv(sockets_[peer], at, n, 0);
    // Zero from recv means the peer closed its end in an orderly way, so the rest of the message
    // cannot arrive.
    if (got == 0) {
      throw TrainError("collective: " + PeerName(peer) +
                       " closed the connection (its worker stopped or failed)");
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw TrainError("collective: lost the connection to " + PeerName(peer) + ": " + Errno());
    }
    at += got;
    n -= static_cast<std::size_t>(got);
  }
}

void TcpCollective::Send(int peer, const Bytes& bytes) {
  const std::uint64_t length = bytes.size();
  SendAll(peer, &length, sizeof(length));
  // An empty message is just its 8-byte length, and Receive likewise skips the payload when the
  // length is 0.
  if (length > 0) SendAll(peer, bytes.data(), bytes.size());
}

Bytes TcpCollective::Receive(int peer) {
  std::uint64_t length = 0;
  ReceiveAll(peer, &length, sizeof(length));
  // Tested before the buffer is allocated, because a length read from the middle of other data
  // could ask for an absurd size.
  if (length > kMaxMessage) {
    throw TrainError("collective: " + PeerName(peer) + " sent a message of " +
                     std::to_string(length) + " bytes: the streams are out of step");
  }
  Bytes bytes(length);
  if (length > 0) ReceiveAll(peer, bytes.data(), bytes.size());
  return bytes;
}

std::vector<Bytes> TcpCollective::GatherToRoot(const Bytes& bytes) {
  if (rank_ != 0) {
    Send(0, bytes);
    return {};
  }
  std::vector<Bytes> parts(size_);
  parts[0] = bytes;
  // Reading in rank order, not arrival order, puts each part at its rank's index.
  for (int r = 1; r < size_; ++r) parts[r] = Receive(r);
  return parts;
}

void TcpCollective::BroadcastFromRoot(Bytes* bytes) {
  if (rank_ == 0) {
    for (int r = 1; r < size_; ++r) Send(r, *bytes);
  } else {
    *bytes = Receive(0);
  }
}

}  // namespace tarnlight
