#pragma once
// How the user asks the program to stop when it has no window of its own to close: SIGINT or SIGTERM
// off Windows; Ctrl+C, Ctrl+Break, closing the console or logging off on Windows (a console control
// handler); and, on every platform, request_stop() from inside the program (the page's "Quitter", the
// end of the browser the program started).
namespace veltrano {

// Call once, before any other thread starts: off Windows it blocks the two signals in every thread, so
// that they wait for wait_for_stop(); on Windows it installs the console control handler.
void prepare_stop_requests();

// Blocks until a stop has been asked for (at once if it already was).
void wait_for_stop();

// Asks for the stop; any thread, any number of times.
void request_stop();

// Tells a console control handler still waiting (Windows' close and log-off events end the process as
// soon as their handler returns) that the program has shut down in order.
void stop_finished();

}  // namespace veltrano
