// Stands in for a browser in the Windows check: writes its arguments, one a line, to the file named by
// VELTRANO_RECORD_ARGUMENTS, then stays 3 s as a browser window would, and ends with status 0.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
  const char* file = std::getenv("VELTRANO_RECORD_ARGUMENTS");
  if (file == nullptr || *file == '\0') return 2;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    if (!out) return 3;
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return 0;
}
