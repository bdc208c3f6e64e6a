// The process's command line as the launcher reads it.
#pragma once

#include <string>
#include <vector>

// The arguments as UTF-8 text, the program first. Linux: `argv` as it is. Windows: the wide
// command line (GetCommandLineW) split by CommandLineToArgvW, since `argv` holds the ANSI code
// page's text there; empty when it cannot be split, which ParseCommandLine refuses.
std::vector<std::string> ProcessArguments(int argc, char** argv);
