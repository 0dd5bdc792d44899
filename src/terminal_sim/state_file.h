#pragma once
// The simulator's files in the user's data folder: the state file (accounts, prices, Market Watch), kept
// whole through restarts, and the control file of the veltrano-sim command. The state's own reading and
// writing are members of the simulator's state (terminal_state.h), defined in state_file.cc.
#include <filesystem>
#include <string>

namespace veltrano::sim {

// Replaces `file` with `text` through a temporary file and a rename, readable by its owner only.
void write_atomically(const std::filesystem::path& file, const std::string& text);
// "20260101T120000Z" for the epoch instant `t`, naming a damaged file set aside.
std::string utc_stamp(double t);

}  // namespace veltrano::sim
