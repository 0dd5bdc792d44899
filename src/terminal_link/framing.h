#pragma once
// Cuts a byte stream into lines, each at most kMaxLineBytes with its line feed, so that a peer that never
// ends a line cannot make the buffer grow without bound.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "terminal_link/protocol.h"

namespace veltrano::link {

class LineTooLong : public Error {
 public:
  LineTooLong() : Error("Ligne du lien terminal trop longue (plus de 16 Mio)") {}
};

class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}
  void append(std::string_view bytes) { data_.append(bytes); }
  // The next complete line without its line feed (and without a carriage return before it), or nullopt
  // when none is complete yet. Throws LineTooLong once a line, or the unfinished part of one, passes the
  // limit.
  std::optional<std::string> next();
  bool empty() const { return start_ == data_.size(); }
  // What is left after the lines taken so far, leaving the buffer empty.
  std::string take_rest() {
    std::string rest = data_.substr(start_);
    data_.clear();
    start_ = 0;
    scanned_ = 0;
    return rest;
  }

 private:
  std::size_t max_line_;
  std::string data_;
  std::size_t start_ = 0;  // where the unread part begins
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no line feed
};

}  // namespace veltrano::link
