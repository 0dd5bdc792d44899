// A file read in pieces keeps read_regular_file's refusals: only a regular file, never past the cap,
// whether the file was too big when opened or grew past the cap while it was read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/file_read.h"
#include "support/temp_folder.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

std::string read_all(RegularFileReader& in, size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  while (const size_t n = in.read(buf.data(), buf.size())) out.append(buf, 0, n);
  return out;
}

TEST(RegularFileReader, ReadsInPiecesAndRefusesAsTheWholeRead) {
  testing::TempFolder dir{"veltrano-file-read"};
  const fs::path file = dir.path() / "a.csv";
  std::ofstream(file, std::ios::binary) << std::string(100, 'x') << "end";
  {
    RegularFileReader in(file, 103, "l'export");
    EXPECT_EQ(in.size_at_open(), 103u);
    EXPECT_EQ(read_all(in, 7), std::string(100, 'x') + "end");
  }
  const auto refusal = [](const fs::path& path, size_t cap, const std::function<void()>& grow) -> std::string {
    try {
      RegularFileReader in(path, cap, "l'export");
      grow();
      read_all(in, 16);
    } catch (const Error& e) {
      return e.what();
    }
    return "accepted";
  };
  EXPECT_EQ(refusal(file, 102, [] {}), "Impossible de lire l'export: fichier trop gros (plus de 102 octets)");
  EXPECT_EQ(refusal(file, 110, [&] { std::ofstream(file, std::ios::app) << std::string(20, 'y'); }),
            "Impossible de lire l'export: fichier trop gros (plus de 110 octets)");
  EXPECT_EQ(refusal(dir.path(), 110, [] {}), "Impossible de lire l'export: ce n'est pas un fichier ordinaire");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(refusal(dir.path() / "fifo", 110, [] {}), "Impossible de lire l'export: ce n'est pas un fichier ordinaire");
  EXPECT_EQ(refusal(dir.path() / "none", 110, [] {}), "Impossible de lire l'export: fichier ou dossier introuvable");
}

}  // namespace
}  // namespace veltrano
