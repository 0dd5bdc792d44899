#pragma once
// The chain of calls at the moment a failure is raised, as return addresses, most recent first. It is
// taken where the failure is thrown, since by the time a handler runs the stack has unwound; the crash
// report turns the addresses into names (crash_report.cc).
#include <cstddef>
#include <vector>

namespace veltrano {

struct StackTrace {
  std::vector<void*> frames;  // most recent first
};

inline constexpr std::size_t kMaxStackFrames = 64;

// The caller's stack, leaving out `skip` frames above it. Empty where the platform offers no way.
StackTrace capture_stack(std::size_t skip = 0);

// Fills `frames` (room for `capacity`) without allocating, for callers that must not allocate; answers
// how many were written.
std::size_t capture_stack_into(void** frames, std::size_t capacity, std::size_t skip);

}  // namespace veltrano
