#include "gradient_command.h"

int main(int argc, char* argv[]) {
  if (selectsGradientCommand(argc, argv)) {
    return runGradientCommand();
  }
  printUsage(argc > 0 ? argv[0] : nullptr);
  return 1;
}
