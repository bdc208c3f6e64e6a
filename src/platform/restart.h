// Replacing the running launcher with a downloaded copy and starting the copy, once this run has
// ended: the file in use cannot be replaced from inside on every platform, so a detached helper
// waits for the launcher to go and then swaps and restarts it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The helper as a program and its arguments: it waits 4 seconds, puts `download` in place of
// `launcher` and starts `launcher` with "-updated" (and "-skipautoproxy"), each command running
// whatever the one before did. Linux: a constant shell script whose arguments are the paths.
// Windows: the hidden command interpreter with the paths between double quotes; empty for a
// path it cannot carry (see QuoteForCommandInterpreter).
std::vector<std::string> RestartCommand(const std::filesystem::path& download,
                                        const std::filesystem::path& launcher,
                                        bool skip_auto_proxy);

// Starts RestartCommand's helper detached, in `working_folder`. True once it runs; false with the
// cause for GetLastErrorText otherwise (an empty command among them).
bool StartRestartCommand(const std::vector<std::string>& command,
                         const std::filesystem::path& working_folder);
