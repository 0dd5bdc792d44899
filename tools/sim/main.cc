#include <iostream>

#include "sim_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return veltrano::sim::run_sim_command(args, std::cout, std::cerr);
}
