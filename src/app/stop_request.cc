#include "app/stop_request.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace veltrano {
namespace {

std::mutex stop_mutex;
std::condition_variable stop_changed;
bool stop_asked = false;
bool stop_done = false;

void mark_stop() {
  {
    std::lock_guard lock(stop_mutex);
    stop_asked = true;
  }
  stop_changed.notify_all();
}

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      mark_stop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The system ends the process once this returns (after 5 s at most): wait here for the orderly
      // shutdown, as a SIGTERM would get it.
      mark_stop();
      std::unique_lock lock(stop_mutex);
      stop_changed.wait_for(lock, std::chrono::milliseconds(4500), [] { return stop_done; });
      return TRUE;
    }
    default:
      return FALSE;
  }
}
#else
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
#endif

}  // namespace

void prepare_stop_requests() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
}

void wait_for_stop() {
#ifdef _WIN32
  std::unique_lock lock(stop_mutex);
  stop_changed.wait(lock, [] { return stop_asked; });
#else
  // A request from inside arrives as SIGTERM, so that one sigwait hears both kinds.
  {
    std::lock_guard lock(stop_mutex);
    if (stop_asked) return;
  }
  const sigset_t set = stop_signals();
  int signal_number = 0;
  sigwait(&set, &signal_number);
  mark_stop();
#endif
}

void request_stop() {
#ifdef _WIN32
  mark_stop();
#else
  {
    std::lock_guard lock(stop_mutex);
    if (stop_asked) return;
    stop_asked = true;
  }
  kill(getpid(), SIGTERM);
#endif
}

void stop_finished() {
  {
    std::lock_guard lock(stop_mutex);
    stop_done = true;
  }
  stop_changed.notify_all();
}

}  // namespace veltrano
