/*
 * Passes the command line to gradientMain, whose result becomes the exit status.
 */
#include "gradient_command.h"

int main(int argc, char* argv[]) {
  return gradientMain(argc, argv);
}
