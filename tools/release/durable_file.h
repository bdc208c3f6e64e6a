// Writing the release tool's own files (keys, manifests, the release sequence) so that a crash,
// a power cut or a full disk leaves either the old file or the whole new one, never an empty or
// cut one: a temporary file beside it, written, flushed to disk, renamed over it, and the folder
// flushed so the rename itself lasts.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

// Throws ToolError (and leaves no temporary file) when any part fails. The file has `mode` from
// its creation on.
void WriteFileDurably(const std::filesystem::path& file, std::string_view content, mode_t mode = 0644);
