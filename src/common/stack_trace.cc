#include "common/stack_trace.h"

#include <algorithm>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__GLIBC__)
#include <execinfo.h>
#endif

namespace veltrano {

std::size_t capture_stack_into(void** frames, std::size_t capacity, std::size_t skip) {
#if defined(_WIN32)
  // This function's own frame is skipped as well.
  // The function takes at most 62 frames on older Windows versions.
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(capacity, 62));
  return RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1), wanted, frames, nullptr);
#elif defined(__GLIBC__)
  void* all[kMaxStackFrames + 16];
  const std::size_t wanted = std::min(capacity + skip + 1, sizeof all / sizeof all[0]);
  const int got = ::backtrace(all, static_cast<int>(wanted));
  const std::size_t first = std::min(static_cast<std::size_t>(got), skip + 1);
  const std::size_t count = std::min(capacity, static_cast<std::size_t>(got) - first);
  std::copy(all + first, all + first + count, frames);
  return count;
#else
  (void)frames;
  (void)capacity;
  (void)skip;
  return 0;
#endif
}

StackTrace capture_stack(std::size_t skip) {
  StackTrace trace;
  trace.frames.resize(kMaxStackFrames);
  trace.frames.resize(capture_stack_into(trace.frames.data(), kMaxStackFrames, skip + 1));
  return trace;
}

}  // namespace veltrano
