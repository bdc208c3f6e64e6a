/*
 * On Linux argv already holds the arguments, copied here unchanged.
 */
#include "platform/command_line.h"

std::vector<std::string> ProcessArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
