// The support commands of the kivo tool that describe installations without changing anything.
#pragma once

#include <string>
#include <vector>

namespace kivo::tools {

// info INSTALLATION [--json] [--version V] [--build-id ID] [--source]: the installation overview
// of the program in INSTALLATION (a directory or a program file in one). Returns the exit status:
// 0 when everything could be read, 1 when the overview says part of it could not, 2 on a usage error.
int info_command(const std::vector<std::string>& args);

// installations [--json]: the current user's registered installations. Returns the exit status.
int installations_command(const std::vector<std::string>& args);

}  // namespace kivo::tools
