#pragma once
// Loopback TCP sockets for the program's own servers and clients (the browser transport, the terminal
// link): every socket is non-blocking, every wait has a deadline, and a listener owns its port alone.
//
// - A listener binds 127.0.0.1 only and never shares its port: no SO_REUSEPORT; SO_REUSEADDR on POSIX
//   (it lets a restart bind while the last connection sits in TIME_WAIT, and never lets two listeners
//   share a port on Linux), SO_EXCLUSIVEADDRUSE and never SO_REUSEADDR on Windows (where SO_REUSEADDR
//   would let another program steal the port). A taken port is an Error with a French message.
// - Reads and writes never block: the *_some calls answer would_block, the calls with a deadline poll
//   until it passes. A peer that closes answers `closed`; a deadline that passes answers `timeout`.
// - Sockets are not inherited by spawned programs, and writing to a closed peer never raises SIGPIPE.
// - A Waker lets another thread end a poll early (to stop a serving loop, or hand it new work).
//
// Thread safety: one socket is used by one thread at a time; distinct sockets are independent. Waker::wake
// may be called from any thread. On Windows the socket library is started once, on first use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace veltrano::net {

class Waker;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The deadline `wait` from now; Deadline::max() waits without limit.
inline Deadline deadline_in(Clock::duration wait) { return Clock::now() + wait; }
inline constexpr Deadline kNoDeadline = Deadline::max();

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

enum class IoStatus {
  ok,           // `bytes` were moved (at least one)
  would_block,  // nothing to move now (only from the calls without a deadline)
  closed,       // the peer closed its side (reads), or the connection is gone (writes)
  timeout,      // the deadline passed first
  failed,       // any other failure of the connection; the socket is of no further use
};

struct IoResult {
  IoStatus status = IoStatus::failed;
  std::size_t bytes = 0;  // bytes moved, also when a write with a deadline stops early
};

// One connected TCP socket, closed when destroyed. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return handle_ != kNoSocket; }
  explicit operator bool() const { return valid(); }
  NativeSocket native() const { return handle_; }
  NativeSocket release();
  void close();

 private:
  NativeSocket handle_ = kNoSocket;
};

// A listening socket on 127.0.0.1, exclusive to this program. Move-only.
class Listener {
 public:
  Listener() = default;
  // Binds 127.0.0.1:port (0: a free port chosen by the system). Throws Error: "Le port N est deja utilise
  // sur 127.0.0.1" when another socket holds it, "Impossible d'ouvrir le port N sur 127.0.0.1: ..." for
  // any other failure.
  static Listener bind_loopback(int port, int backlog = 128);

  bool valid() const { return socket_.valid(); }
  NativeSocket native() const { return socket_.native(); }
  // The bound port (the chosen one after port 0).
  int port() const { return port_; }
  // The next waiting connection, non-blocking and with Nagle's delay off; an invalid Socket when none
  // waits (or when accepting failed: a dropped handshake is no failure of the listener). When the
  // process is out of handles, `out_of_handles` (if given) is set: the connection still waits, and the
  // listener stays readable, so a caller that polls it again at once would spin.
  Socket accept(bool* out_of_handles = nullptr);
  // Waits for a connection until the deadline (or until `waker` is woken); invalid Socket on either.
  Socket accept(Deadline deadline, const Waker* waker = nullptr);
  void close() { socket_.close(); }

 private:
  Socket socket_;
  int port_ = 0;
};

// Connects to 127.0.0.1:port by the deadline. Throws Error ("Connexion impossible a 127.0.0.1:N: ...")
// when refused or late.
Socket connect_loopback(int port, Deadline deadline);

// Single steps, never blocking.
IoResult read_some(Socket& socket, std::span<char> buffer);
IoResult write_some(Socket& socket, std::span<const char> data);

// Reads what is there, waiting for at least one byte until the deadline (or until `waker` is woken,
// which answers would_block).
IoResult read_some(Socket& socket, std::span<char> buffer, Deadline deadline, const Waker* waker = nullptr);
// Writes all of `data` unless the deadline passes or the connection fails (`bytes` says how far it got).
IoResult write_all(Socket& socket, std::string_view data, Deadline deadline);

// Half-closes the sending side: the peer reads `closed` once it has read what was sent.
void shutdown_send(Socket& socket);

// One entry of a poll: the handle, what to wait for, and (after `poll`) what is ready. A hang-up or an
// error shows as `readable` (the next read tells which) and as `failed`.
struct PollItem {
  NativeSocket handle = kNoSocket;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;
  bool writable = false;
  bool failed = false;
};

// Waits until an item is ready or the deadline passes; answers how many items are ready (0: timeout).
// Entries with handle kNoSocket are skipped. Resumes by itself when a signal interrupts the wait.
// When the system refuses the poll (out of memory, more entries than the process may hold handles),
// it waits kPollFailurePause (or until the deadline, when sooner) and answers -1 with nothing ready:
// a loop around a failing poll then turns at that pace, never at full speed.
int poll(std::span<PollItem> items, Deadline deadline);
inline constexpr std::chrono::milliseconds kPollFailurePause{50};

// One spare handle kept open, so that a server out of handles can still accept a waiting connection
// in order to close it (it would otherwise stay in the listener's queue, and keep the listener ready).
// POSIX only: Windows sockets have no small per-process limit, and there `release` answers false.
class HandleReserve {
 public:
  HandleReserve();
  HandleReserve(const HandleReserve&) = delete;
  HandleReserve& operator=(const HandleReserve&) = delete;
  ~HandleReserve();

  // Frees the spare handle for one use; false when none is held.
  bool release();
  // Takes a spare handle again (harmless when one is held; may fail while handles are short).
  void refill();

 private:
  int handle_ = -1;
};

// Wakes a poll from another thread: put `item()` in the poll; `wake()` makes it readable until
// `drain()`. Wakes coalesce: several wake() before a drain() are one.
class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();

  void wake() const;
  void drain() const;
  NativeSocket handle() const { return read_end_; }
  PollItem item() const { return PollItem{read_end_, true, false}; }

 private:
  NativeSocket read_end_ = kNoSocket;
  NativeSocket write_end_ = kNoSocket;
};

}  // namespace veltrano::net
