// veltrano-mql-translate --dialect mql5|mql4 --class NAME SOURCE OUTPUT: the build step that turns an
// Expert Advisor into the C++ class its tests run. A refused construct stops the build with its line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "translator/translate.h"

int main(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "--dialect" || std::string(argv[3]) != "--class") {
    std::cerr << "usage: veltrano-mql-translate --dialect mql5|mql4 --class NAME SOURCE OUTPUT\n";
    return 2;
  }
  const std::string dialect = argv[2];
  if (dialect != "mql5" && dialect != "mql4") {
    std::cerr << "veltrano-mql-translate: dialecte inconnu " << dialect << "\n";
    return 2;
  }
  std::ifstream in(argv[5], std::ios::binary);
  if (!in) {
    std::cerr << "veltrano-mql-translate: lecture impossible de " << argv[5] << "\n";
    return 1;
  }
  const std::string source((std::istreambuf_iterator<char>(in)), {});
  const auto result = veltrano::mql::translate(
      source, dialect == "mql5" ? veltrano::mql::Dialect::Mql5 : veltrano::mql::Dialect::Mql4, argv[5], argv[4]);
  if (!result.ok) {
    std::cerr << result.error << "\n";
    return 1;
  }
  const std::string temporary = std::string(argv[6]) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << result.code;
    if (!out) {
      std::cerr << "veltrano-mql-translate: ecriture impossible de " << temporary << "\n";
      return 1;
    }
  }
  return std::rename(temporary.c_str(), argv[6]) == 0 ? 0 : 1;
}
