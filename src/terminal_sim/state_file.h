#pragma once
// The simulator's files in the user's data folder: the state (accounts, prices, Market Watch) kept through
// restarts, and the control file of the veltrano-sim command. The state's own reading and writing are
// members of the simulator's state (terminal_state.h), defined in state_file.cc.
//
// The state is a snapshot (simulator-state.json, rewritten whole through a temporary file and a rename)
// and a journal (simulator-state.journal) of the changes made since, one line each: the hash of the
// record, a space, the record (JSON), a newline. A change appends one line; when the journal outgrows
// twice the snapshot (and at a clean stop) the snapshot is rewritten and a new journal begins. The
// journal's first line names the snapshot generation it follows, so a journal left over from before a
// rewrite is recognised and ignored.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace veltrano::sim {

// The file operations of the state store. Each either completes (its content is on the disk) or throws
// veltrano::Error; a test replaces them to make a write fail on command.
class StateFiles {
 public:
  virtual ~StateFiles() = default;
  // Appends `text` to `file` and flushes it to the disk.
  virtual void append(const std::filesystem::path& file, std::string_view text);
  // Replaces `file` with `text` in one atomic step (temporary file beside it, flush, rename); a failure
  // leaves `file` as it was and no temporary file behind.
  virtual void replace(const std::filesystem::path& file, std::string_view text);
  // Cuts `file` back to `size` bytes, undoing an append that failed half-way.
  virtual void truncate(const std::filesystem::path& file, std::uintmax_t size);
};

// Replaces `file` with `text` through a temporary file and a rename, readable by its owner only.
void write_atomically(const std::filesystem::path& file, std::string_view text);
// "20260101T120000Z" for the epoch instant `t`, naming a damaged file set aside.
std::string utc_stamp(double t);
// The journal's check of one record: 16 hexadecimal digits of its 64-bit FNV-1a hash.
std::string record_hash(std::string_view record);

}  // namespace veltrano::sim
