// Process entry of ZelkLauncher.exe.
#include "platform/command_line.h"
#include "shell/launcher.h"

// The process exit code is RunLauncher's, which runs the default step list from GetSteps.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments = ProcessArguments(argc, argv);
  const auto host = CreateWindowHost();
  const EmbeddedResources resources;
  return RunLauncher(arguments, *host, resources);
}
