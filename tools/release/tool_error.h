// The release tool's one error: a message for the person who ran it. Every command turns it into
// "zelk-release: <message>" on standard error and exit code 1.
#pragma once

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/files.h"

class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message) : std::runtime_error(message) {}
};

// The tool's files (keys, manifests, the release sequence, pages) are written by the launcher's
// durable write (WriteFileDurably); a failure is "cannot write <file>: <the system's text>".
inline void WriteToolFile(const std::filesystem::path& file, std::string_view content,
                          unsigned mode = 0644) {
  if (!WriteFileDurably(file, content, mode)) {
    throw ToolError("cannot write " + file.string() + ": " + std::strerror(errno));
  }
}
