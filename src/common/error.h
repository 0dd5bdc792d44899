#pragma once
// The one exception type of the system: an operation that computes a value and is refused throws it,
// carrying the French message meant for the user. The dispatcher turns an uncaught one into a failed
// call with that message. Each one keeps the stack where it was made, which the crash report writes
// when a failure ends the start-up.
#include <memory>
#include <stdexcept>
#include <string>

#include "common/stack_trace.h"

namespace veltrano {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message)
      : std::runtime_error(message), stack_(std::make_shared<const StackTrace>(capture_stack(1))) {}

  // Where the failure was made, most recent call first (shared by the copies a throw makes).
  const StackTrace& stack() const { return *stack_; }

 private:
  std::shared_ptr<const StackTrace> stack_;
};

// A value that breaks a record's invariant (an incoherent candle, a setting out of range).
class InvalidValue : public Error {
 public:
  using Error::Error;
};

}  // namespace veltrano
