/*
 * Hands the arguments after the program name to KestrelMain and exits with its result.
 */
#include <string>
#include <vector>

#include "kestrelhost/host.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  return quillon::kestrelhost::KestrelMain(args);
}
