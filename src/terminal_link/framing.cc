#include "terminal_link/framing.h"

namespace veltrano::link {

std::optional<std::string> LineBuffer::next() {
  const std::size_t end = data_.find('\n', start_ + scanned_);
  if (end == std::string::npos) {
    scanned_ = data_.size() - start_;
    if (scanned_ >= max_line_) throw LineTooLong();
    // Compact once the consumed prefix dominates, so memory stays within twice the longest line.
    if (start_ > 0 && start_ >= data_.size() / 2) {
      data_.erase(0, start_);
      start_ = 0;
    }
    return std::nullopt;
  }
  if (end - start_ + 1 > max_line_) throw LineTooLong();
  std::size_t stop = end;
  if (stop > start_ && data_[stop - 1] == '\r') --stop;
  std::string line = data_.substr(start_, stop - start_);
  start_ = end + 1;
  scanned_ = 0;
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  }
  return line;
}

}  // namespace veltrano::link
