// GTK starts once per process: the window and the error box of the window module both go through
// start_gtk, and GTK's "gtk_disable_setlocale() must be called before gtk_init()" warning never shows.
#ifdef VELTRANO_WINDOW_MODULE_FILE
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/error_box.h"
#include "app/window_module.h"

namespace veltrano::testing {
namespace {

// What a child process writes on standard error while it runs `body`.
template <class Body>
std::string child_errors(Body body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], 2);
    ::close(pipe_fds[0]);
    body();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

TEST(GtkStart, StartingTwiceAndThenTheErrorBoxGiveNoLocaleWarning) {
  const std::string errors = child_errors([] {
    // No display: GTK's start fails, yet it counts as started, as it does with a display.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::string why;
    const WindowModule* module = load_window_module(VELTRANO_WINDOW_MODULE_FILE, &why);
    if (module == nullptr) {
      ::write(2, why.data(), why.size());
      return;
    }
    (void)module->available();
    (void)module->available();
    if (!module->show_error_box("Titre", "Texte")) show_error_box(ErrorBoxMessage{"Titre", "Texte"});
  });
  EXPECT_EQ(errors.find("gtk_disable_setlocale"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Texte"), std::string::npos) << "the box fell back to standard error";
}

}  // namespace
}  // namespace veltrano::testing
#endif
