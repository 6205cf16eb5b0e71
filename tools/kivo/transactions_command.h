// kivo transactions INSTALLATION: the transactions that lie beside an installation, as discovery
// classifies them, for support staff and installers who need to see what is pending.
#pragma once

#include <string>
#include <vector>

namespace kivo::tools {

// The arguments after "transactions". Prints a table (or, with --json, the exact records) and
// returns 0 when every transaction is finished, 1 when one is not, 2 on a usage error.
int transactions_command(const std::vector<std::string>& args);

}  // namespace kivo::tools
