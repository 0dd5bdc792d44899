#include "terminal_link/socket_io.h"

#include <span>

#include "common/error.h"

namespace veltrano::link::io {

std::unique_ptr<Socket> Socket::connect_loopback(int port, Deadline deadline) {
  try {
    return std::make_unique<Socket>(net::connect_loopback(port, deadline));
  } catch (const Error&) {
    return nullptr;
  }
}

Status Socket::read_some(std::string& out, std::size_t max, Deadline deadline) {
  // One buffer for the socket's life: a fresh 64 KiB string per read would be zero-filled every time.
  if (buffer_.size() < max) buffer_.resize(max);
  const net::IoResult r = shut_ ? net::IoResult{net::IoStatus::closed, 0}
                                : net::read_some(socket_, std::span<char>(buffer_.data(), max), deadline, &waker_);
  out.assign(buffer_.data(), r.status == net::IoStatus::ok ? r.bytes : 0);
  if (r.status == net::IoStatus::ok) return Status::Ok;
  if (r.status == net::IoStatus::timeout) return Status::Timeout;
  if (r.status == net::IoStatus::would_block && !shut_) {
    waker_.drain();
    return Status::Woken;
  }
  return Status::Closed;  // closed, failed, or woken by shutdown()
}

Status Socket::write_all(std::string_view bytes, Deadline deadline) {
  if (shut_) return Status::Closed;
  const net::IoResult r = net::write_all(socket_, bytes, deadline);
  if (r.status == net::IoStatus::ok) return Status::Ok;
  return r.status == net::IoStatus::timeout ? Status::Timeout : Status::Closed;
}

void Socket::shutdown() {
  shut_ = true;
  waker_.wake();
}

Listener::Listener(int port) : listener_(net::Listener::bind_loopback(port)) {}

std::unique_ptr<Socket> Listener::accept() {
  while (!woken_) {
    net::Socket s = listener_.accept(net::kNoDeadline, &waker_);
    if (s) return std::make_unique<Socket>(std::move(s));
  }
  return nullptr;
}

void Listener::wake() {
  woken_ = true;
  waker_.wake();
}

}  // namespace veltrano::link::io
