#pragma once
// The simulator's state files on the real disk, with writes that fail on command as on a full disk: an
// append writes half of its text before it fails, a replacement leaves the file as it was.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/file_io.h"
#include "terminal_sim/state_file.h"

namespace veltrano::testing {

class FailingStateFiles final : public sim::StateFiles {
 public:
  // Writes fail once `writes_left` more have succeeded; a negative count never fails.
  void fail_after(int writes_left) { writes_left_ = writes_left; }
  void fail_now() { writes_left_ = 0; }
  void heal() { writes_left_ = -1; }
  int failures() const { return failures_; }
  // Replacements of a file of this name that succeeded (the state file rewritten whole, a new journal).
  int replaced(const std::string& name) const {
    auto it = replaced_.find(name);
    return it == replaced_.end() ? 0 : it->second;
  }

  void append(const std::filesystem::path& file, std::string_view text) override {
    if (fails()) {
      files::append_synced(file, text.substr(0, text.size() / 2), file.string());
      throw Error("Impossible d'ecrire " + file.string() + ": disque plein");
    }
    sim::StateFiles::append(file, text);
  }
  void replace(const std::filesystem::path& file, std::string_view text) override {
    if (fails()) throw Error("Impossible d'ecrire " + file.string() + ": disque plein");
    sim::StateFiles::replace(file, text);
    ++replaced_[file.filename().string()];
  }

 private:
  bool fails() {
    if (writes_left_ < 0) return false;
    if (writes_left_ > 0) {
      --writes_left_;
      return false;
    }
    ++failures_;
    return true;
  }
  int writes_left_ = -1;
  int failures_ = 0;
  std::map<std::string, int> replaced_;
};

}  // namespace veltrano::testing
