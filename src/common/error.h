#pragma once
// The one exception type of the system: an operation that computes a value and is refused throws it,
// carrying the French message meant for the user. The dispatcher turns an uncaught one into a failed
// call with that message.
#include <stdexcept>
#include <string>

namespace veltrano {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// A value that breaks a record's invariant (an incoherent candle, a setting out of range).
class InvalidValue : public Error {
 public:
  using Error::Error;
};

}  // namespace veltrano
