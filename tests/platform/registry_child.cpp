// Writes registry keys for the registry tests from a separate process:
//   kivo_registry_child PARENT COUNT SIZE
// creates PARENT\kNNNNN for NNNNN from 0 to COUNT-1, each with a value "v" of SIZE bytes, and
// prints nothing. COUNT 0 writes until killed.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string parent = argv[1];
  long count = std::atol(argv[2]);
  std::string data(static_cast<std::size_t>(std::atol(argv[3])), 'x');
  try {
    for (long i = 0; count == 0 || i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "k%05ld", i);
      kivo::platform::RegistryKey::create(parent + "\\" + name).set_string("v", data);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
