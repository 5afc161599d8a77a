#include "src/main/wallet/wallet_command.h"

#include <cstdio>

namespace tallowmar::main {

int run_wallet_command(const WalletCommandArgs&) {
  std::fprintf(stderr, "Error: the wallet subcommand is not available in this build\n");
  return 1;
}

}  // namespace tallowmar::main
