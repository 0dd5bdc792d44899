#pragma once
// The veltrano-sim command: flips the simulated terminal's switches through its control file, which a
// running simulator picks up within a second, and shows the demo accounts of the state file.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace veltrano::sim {

// Runs the command with its arguments (without the program name); answers the exit code. `reset_wait`
// is how long reset-account waits for a running simulator to take its request before doing it itself.
int run_sim_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                    std::chrono::milliseconds reset_wait = std::chrono::milliseconds(3000));

}  // namespace veltrano::sim
