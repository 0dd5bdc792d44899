// The socket layer on Windows (winsock 2): the library is started once for the program, listeners take
// their port with SO_EXCLUSIVEADDRUSE (SO_REUSEADDR there would let another program bind the same port),
// and the waker is a UDP socket sent to itself, since WSAPoll waits on sockets only.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "net/socket.h"

namespace veltrano::net {

namespace {

void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw Error("Reseau indisponible (WSAStartup)");
  });
}

std::string reason(int code) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = text != nullptr ? text : "erreur " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A new socket, non-blocking and not inherited by spawned programs.
SOCKET new_socket(int type, int protocol) {
  start_winsock();
  SOCKET handle = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET) return handle;
  u_long on = 1;
  ioctlsocket(handle, FIONBIO, &on);
  return handle;
}

void no_delay(SOCKET handle) {
  BOOL on = TRUE;
  setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

int timeout_ms(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int clamp_size(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

void Socket::close() {
  if (handle_ != kNoSocket) ::closesocket(static_cast<SOCKET>(std::exchange(handle_, kNoSocket)));
}

Listener Listener::bind_loopback(int port, int backlog) {
  const std::string where = "le port " + std::to_string(port) + " sur 127.0.0.1";
  if (port < 0 || port > 65535) throw Error("Impossible d'ouvrir " + where + ": port invalide");
  Socket socket(new_socket(SOCK_STREAM, IPPROTO_TCP));
  if (!socket) throw Error("Impossible d'ouvrir " + where + ": " + reason(WSAGetLastError()));
  BOOL on = TRUE;
  if (setsockopt(socket.native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) !=
      0) {
    throw Error("Impossible d'ouvrir " + where + ": " + reason(WSAGetLastError()));
  }
  sockaddr_in address = loopback_address(port);
  if (::bind(socket.native(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.native(), backlog) != 0) {
    const int code = WSAGetLastError();
    if (code == WSAEADDRINUSE || code == WSAEACCES) {
      throw Error("Le port " + std::to_string(port) + " est deja utilise sur 127.0.0.1");
    }
    throw Error("Impossible d'ouvrir " + where + ": " + reason(code));
  }
  int length = sizeof address;
  if (getsockname(socket.native(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw Error("Impossible d'ouvrir " + where + ": " + reason(WSAGetLastError()));
  }
  Listener listener;
  listener.socket_ = std::move(socket);
  listener.port_ = ntohs(address.sin_port);
  return listener;
}

Socket Listener::accept(bool* out_of_handles) {
  if (out_of_handles != nullptr) *out_of_handles = false;
  if (!socket_) return Socket();
  const SOCKET handle = ::accept(socket_.native(), nullptr, nullptr);
  if (handle == INVALID_SOCKET) {
    const int code = WSAGetLastError();
    if (out_of_handles != nullptr) *out_of_handles = code == WSAEMFILE || code == WSAENOBUFS;
    return Socket();
  }
  // An accepted socket inherits the listener's non-blocking mode; set it anyway, it costs nothing.
  u_long on = 1;
  ioctlsocket(handle, FIONBIO, &on);
  SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  no_delay(handle);
  return Socket(handle);
}

Socket connect_loopback(int port, Deadline deadline) {
  const std::string where = "Connexion impossible a 127.0.0.1:" + std::to_string(port) + ": ";
  Socket socket(new_socket(SOCK_STREAM, IPPROTO_TCP));
  if (!socket) throw Error(where + reason(WSAGetLastError()));
  const sockaddr_in address = loopback_address(port);
  if (::connect(socket.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) throw Error(where + reason(code));
    // WSAPoll of Windows 10 before 2004 does not report a refused connection: the deadline then ends it.
    PollItem item{socket.native(), false, true};
    if (poll(std::span<PollItem>(&item, 1), deadline) <= 0) throw Error(where + "delai depasse");
    int error = 0;
    int length = sizeof error;
    if (getsockopt(socket.native(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
      error = WSAGetLastError();
    }
    if (error != 0) throw Error(where + reason(error));
  }
  no_delay(socket.native());
  return socket;
}

IoResult read_some(Socket& socket, std::span<char> buffer) {
  if (!socket) return IoResult{IoStatus::failed, 0};
  if (buffer.empty()) return IoResult{IoStatus::ok, 0};
  const int n = ::recv(socket.native(), buffer.data(), clamp_size(buffer.size()), 0);
  if (n > 0) return IoResult{IoStatus::ok, static_cast<std::size_t>(n)};
  if (n == 0) return IoResult{IoStatus::closed, 0};
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return IoResult{IoStatus::would_block, 0};
  if (code == WSAECONNRESET || code == WSAECONNABORTED) return IoResult{IoStatus::closed, 0};
  return IoResult{IoStatus::failed, 0};
}

IoResult write_some(Socket& socket, std::span<const char> data) {
  if (!socket) return IoResult{IoStatus::failed, 0};
  if (data.empty()) return IoResult{IoStatus::ok, 0};
  const int n = ::send(socket.native(), data.data(), clamp_size(data.size()), 0);
  if (n > 0) return IoResult{IoStatus::ok, static_cast<std::size_t>(n)};
  if (n == 0) return IoResult{IoStatus::would_block, 0};
  const int code = WSAGetLastError();
  if (code == WSAEWOULDBLOCK) return IoResult{IoStatus::would_block, 0};
  if (code == WSAECONNRESET || code == WSAECONNABORTED || code == WSAESHUTDOWN) return IoResult{IoStatus::closed, 0};
  return IoResult{IoStatus::failed, 0};
}

void shutdown_send(Socket& socket) {
  if (socket) ::shutdown(socket.native(), SD_SEND);
}

int poll(std::span<PollItem> items, Deadline deadline) {
  thread_local std::vector<WSAPOLLFD> fds;
  fds.clear();
  bool any = false;
  for (const PollItem& item : items) {
    SHORT events = 0;
    if (item.want_read) events |= POLLRDNORM;
    if (item.want_write) events |= POLLWRNORM;
    // WSAPoll skips a negative descriptor like poll does; INVALID_SOCKET is ~0.
    WSAPOLLFD fd{};
    fd.fd = item.handle == kNoSocket ? INVALID_SOCKET : static_cast<SOCKET>(item.handle);
    fd.events = events;
    fds.push_back(fd);
    any = any || item.handle != kNoSocket;
  }
  if (!any) {
    // WSAPoll refuses an empty set: sleep out the wait instead.
    const int ms = timeout_ms(deadline);
    Sleep(ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    return 0;
  }
  if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms(deadline)) == SOCKET_ERROR) {
    for (PollItem& item : items) item.readable = item.writable = item.failed = false;
    const auto left = deadline == kNoDeadline ? Clock::duration(kPollFailurePause) : deadline - Clock::now();
    if (left > Clock::duration::zero()) {
      Sleep(static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(
                                   std::min<Clock::duration>(left, kPollFailurePause)).count()));
    }
    return -1;
  }
  int count = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SHORT got = fds[i].revents;
    const bool failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    items[i].readable = (got & POLLRDNORM) != 0 || (failed && items[i].want_read);
    items[i].writable = (got & POLLWRNORM) != 0 || (failed && items[i].want_write);
    items[i].failed = failed;
    if (items[i].readable || items[i].writable || failed) ++count;
  }
  return count;
}

HandleReserve::HandleReserve() = default;
HandleReserve::~HandleReserve() = default;
bool HandleReserve::release() { return false; }
void HandleReserve::refill() {}

Waker::Waker() {
  Socket socket(new_socket(SOCK_DGRAM, IPPROTO_UDP));
  sockaddr_in address = loopback_address(0);
  int length = sizeof address;
  if (!socket || ::bind(socket.native(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket.native(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(socket.native(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw Error("Impossible de creer un signal de reveil: " + reason(WSAGetLastError()));
  }
  read_end_ = write_end_ = socket.release();
}

Waker::~Waker() { ::closesocket(static_cast<SOCKET>(read_end_)); }

void Waker::wake() const {
  const char byte = 1;
  ::send(static_cast<SOCKET>(write_end_), &byte, 1, 0);
}

void Waker::drain() const {
  char bytes[64];
  while (::recv(static_cast<SOCKET>(read_end_), bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace veltrano::net
