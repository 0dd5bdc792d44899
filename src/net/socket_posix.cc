// The socket layer on POSIX systems (Linux first): sockets are made non-blocking and close-on-exec at
// creation, and MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "net/socket.h"

namespace veltrano::net {

namespace {

std::string reason(int code) { return std::strerror(code); }

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void no_delay(NativeSocket handle) {
  int on = 1;
  // Answers go out in one write; waiting for an acknowledgement before the last piece only adds delay.
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int timeout_ms(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that a wait never ends just before its deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

}  // namespace

void Socket::close() {
  if (handle_ != kNoSocket) ::close(std::exchange(handle_, kNoSocket));
}

Listener Listener::bind_loopback(int port, int backlog) {
  const std::string where = "le port " + std::to_string(port) + " sur 127.0.0.1";
  if (port < 0 || port > 65535) throw Error("Impossible d'ouvrir " + where + ": port invalide");
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) throw Error("Impossible d'ouvrir " + where + ": " + reason(errno));
  // Lets a restart bind while the previous run's connections sit in TIME_WAIT. On Linux it never lets
  // a second listener in: binding a port that a listening socket holds fails whatever the options.
  int on = 1;
  if (setsockopt(socket.native(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw Error("Impossible d'ouvrir " + where + ": " + reason(errno));
  }
  sockaddr_in address = loopback_address(port);
  if (::bind(socket.native(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int code = errno;
    if (code == EADDRINUSE) throw Error("Le port " + std::to_string(port) + " est deja utilise sur 127.0.0.1");
    throw Error("Impossible d'ouvrir " + where + ": " + reason(code));
  }
  if (::listen(socket.native(), backlog) != 0) {
    const int code = errno;
    if (code == EADDRINUSE) throw Error("Le port " + std::to_string(port) + " est deja utilise sur 127.0.0.1");
    throw Error("Impossible d'ouvrir " + where + ": " + reason(code));
  }
  socklen_t length = sizeof address;
  if (getsockname(socket.native(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw Error("Impossible d'ouvrir " + where + ": " + reason(errno));
  }
  Listener listener;
  listener.socket_ = std::move(socket);
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

Socket Listener::accept(bool* out_of_handles) {
  if (out_of_handles != nullptr) *out_of_handles = false;
  if (!socket_) return Socket();
  while (true) {
    const int handle = ::accept4(socket_.native(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (handle >= 0) {
      no_delay(handle);
      return Socket(handle);
    }
    if (errno == EINTR) continue;
    if (out_of_handles != nullptr) {
      *out_of_handles = errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    }
    return Socket();
  }
}

HandleReserve::HandleReserve() { refill(); }

HandleReserve::~HandleReserve() {
  if (handle_ >= 0) ::close(handle_);
}

bool HandleReserve::release() {
  if (handle_ < 0) return false;
  ::close(std::exchange(handle_, -1));
  return true;
}

void HandleReserve::refill() {
  if (handle_ < 0) handle_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Socket connect_loopback(int port, Deadline deadline) {
  const std::string where = "Connexion impossible a 127.0.0.1:" + std::to_string(port) + ": ";
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) throw Error(where + reason(errno));
  const sockaddr_in address = loopback_address(port);
  if (::connect(socket.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) throw Error(where + reason(errno));
    PollItem item{socket.native(), false, true};
    if (poll(std::span<PollItem>(&item, 1), deadline) <= 0) throw Error(where + "delai depasse");
    int code = 0;
    socklen_t length = sizeof code;
    if (getsockopt(socket.native(), SOL_SOCKET, SO_ERROR, &code, &length) != 0) code = errno;
    if (code != 0) throw Error(where + reason(code));
  }
  no_delay(socket.native());
  return socket;
}

IoResult read_some(Socket& socket, std::span<char> buffer) {
  if (!socket) return IoResult{IoStatus::failed, 0};
  if (buffer.empty()) return IoResult{IoStatus::ok, 0};
  while (true) {
    const ssize_t n = ::recv(socket.native(), buffer.data(), buffer.size(), 0);
    if (n > 0) return IoResult{IoStatus::ok, static_cast<std::size_t>(n)};
    if (n == 0) return IoResult{IoStatus::closed, 0};
    if (errno == EINTR) continue;
    if (would_block(errno)) return IoResult{IoStatus::would_block, 0};
    if (errno == ECONNRESET) return IoResult{IoStatus::closed, 0};
    return IoResult{IoStatus::failed, 0};
  }
}

IoResult write_some(Socket& socket, std::span<const char> data) {
  if (!socket) return IoResult{IoStatus::failed, 0};
  if (data.empty()) return IoResult{IoStatus::ok, 0};
  while (true) {
    const ssize_t n = ::send(socket.native(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return IoResult{n > 0 ? IoStatus::ok : IoStatus::would_block, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (would_block(errno)) return IoResult{IoStatus::would_block, 0};
    if (errno == EPIPE || errno == ECONNRESET) return IoResult{IoStatus::closed, 0};
    return IoResult{IoStatus::failed, 0};
  }
}

void shutdown_send(Socket& socket) {
  if (socket) ::shutdown(socket.native(), SHUT_WR);
}

int poll(std::span<PollItem> items, Deadline deadline) {
  thread_local std::vector<pollfd> fds;
  fds.clear();
  for (const PollItem& item : items) {
    short events = 0;
    if (item.want_read) events |= POLLIN;
    if (item.want_write) events |= POLLOUT;
    // A negative descriptor is skipped by poll itself.
    fds.push_back(pollfd{item.handle, events, 0});
  }
  while (::poll(fds.data(), fds.size(), timeout_ms(deadline)) < 0) {
    if (errno == EINTR) continue;
    for (PollItem& item : items) item.readable = item.writable = item.failed = false;
    const auto left = deadline == kNoDeadline ? Clock::duration(kPollFailurePause) : deadline - Clock::now();
    if (left > Clock::duration::zero()) std::this_thread::sleep_for(std::min<Clock::duration>(left, kPollFailurePause));
    return -1;
  }
  int count = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const short got = fds[i].revents;
    const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    items[i].readable = (got & POLLIN) != 0 || (failed && items[i].want_read);
    items[i].writable = (got & POLLOUT) != 0 || (failed && items[i].want_write);
    items[i].failed = failed;
    if (items[i].readable || items[i].writable || failed) ++count;
  }
  return count;
}

Waker::Waker() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) throw Error("Impossible de creer un signal de reveil: " + reason(errno));
  read_end_ = ends[0];
  write_end_ = ends[1];
}

Waker::~Waker() {
  ::close(read_end_);
  ::close(write_end_);
}

void Waker::wake() const {
  const char byte = 1;
  // A full pipe already wakes the poll: a failed write loses nothing.
  [[maybe_unused]] const ssize_t written = ::write(write_end_, &byte, 1);
}

void Waker::drain() const {
  char bytes[64];
  while (::read(read_end_, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace veltrano::net
