// The parts of the socket layer that are the same on every platform: the waits with a deadline are
// single non-blocking steps separated by polls, so a slow or silent peer costs a poll, never a thread.
#include "net/socket.h"

#include <utility>

namespace veltrano::net {

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

NativeSocket Socket::release() { return std::exchange(handle_, kNoSocket); }

namespace {

// Waits for `socket` (and the waker, when given). Answers false when the deadline passed or the waker
// was woken first.
bool wait_for(const Socket& socket, bool write, Deadline deadline, const Waker* waker) {
  PollItem items[2];
  items[0].handle = socket.native();
  items[0].want_read = !write;
  items[0].want_write = write;
  if (waker != nullptr) items[1] = waker->item();
  if (poll(items, deadline) <= 0) return false;
  if (waker != nullptr && items[1].readable) return items[0].readable || items[0].writable;
  return true;
}

}  // namespace

IoResult read_some(Socket& socket, std::span<char> buffer, Deadline deadline, const Waker* waker) {
  while (true) {
    const IoResult result = read_some(socket, buffer);
    if (result.status != IoStatus::would_block) return result;
    if (Clock::now() >= deadline || !wait_for(socket, false, deadline, waker)) {
      return IoResult{Clock::now() >= deadline ? IoStatus::timeout : IoStatus::would_block, 0};
    }
  }
}

IoResult write_all(Socket& socket, std::string_view data, Deadline deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    const IoResult step = write_some(socket, std::span<const char>(data.data() + done, data.size() - done));
    if (step.status == IoStatus::ok) {
      done += step.bytes;
      continue;
    }
    if (step.status != IoStatus::would_block) return IoResult{step.status, done};
    if (Clock::now() >= deadline || !wait_for(socket, true, deadline, nullptr)) return IoResult{IoStatus::timeout, done};
  }
  return IoResult{IoStatus::ok, done};
}

Socket Listener::accept(Deadline deadline, const Waker* waker) {
  while (true) {
    if (Socket socket = accept()) return socket;
    // A listener that polls ready yet has nothing to accept must not turn the wait into a spin.
    if (Clock::now() >= deadline || !wait_for(socket_, false, deadline, waker)) return Socket();
  }
}

}  // namespace veltrano::net
