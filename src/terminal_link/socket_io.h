#pragma once
// The link's use of the socket layer (net/socket.h): a listener that another thread can stop, and a
// stream whose shutdown, from any thread, ends a read that waits on it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <atomic>
#include <memory>

#include "net/socket.h"

namespace veltrano::link::io {

using Deadline = net::Deadline;

// Woken: interrupt() ended the wait; the connection is still open.
enum class Status { Ok, Timeout, Closed, Woken };

// A connected stream over net::Socket, with a waker so that shutdown() from another thread ends a read.
class Socket {
 public:
  explicit Socket(net::Socket socket) : socket_(std::move(socket)) {}
  Socket(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A connection to 127.0.0.1:port, or nullptr when nobody listens or the deadline passes.
  static std::unique_ptr<Socket> connect_loopback(int port, Deadline deadline);

  // Replaces `out` with what arrived (at most `max` bytes), waiting until the deadline for something.
  Status read_some(std::string& out, std::size_t max, Deadline deadline);
  Status write_all(std::string_view bytes, Deadline deadline);
  // Ends the connection for both sides: a read waiting on another thread returns Closed, and so does
  // every later call. The socket itself is closed by the destructor alone, so no other thread ever
  // sees its handle reused.
  void shutdown();
  // Ends a read waiting on another thread with Woken, leaving the connection open.
  void interrupt() { waker_.wake(); }

 private:
  net::Socket socket_;
  net::Waker waker_;
  std::atomic<bool> shut_{false};
  std::vector<char> buffer_;
};

class Listener {
 public:
  // Listens on 127.0.0.1:port (0: a free port). Throws veltrano::Error with a French text when the port
  // is taken, also by a program that asked to share it.
  explicit Listener(int port);
  int port() const { return listener_.port(); }
  // The next connection; nullptr once wake() was called.
  std::unique_ptr<Socket> accept();
  // Makes a waiting accept, and every later one, return nullptr.
  void wake();

 private:
  net::Listener listener_;
  net::Waker waker_;
  std::atomic<bool> woken_{false};
};

}  // namespace veltrano::link::io
