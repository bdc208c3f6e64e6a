/*
 * Replaces a file so that it holds either the old content or all of the new. The content goes to a
 * ".partial" file beside it, which is flushed, closed and renamed over the target, and then the
 * folder is flushed.
 */
#include "durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

std::string ErrorText() { return std::strerror(errno); }

}  // namespace

void WriteFileDurably(const fs::path& file, std::string_view content, mode_t mode) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const fs::path temporary = file.string() + ".partial";
  // Removes a temporary left by an earlier failed run, so the exclusive create below can succeed.
  unlink(temporary.c_str());
  // O_EXCL makes open fail if the name exists again by now, a symbolic link included, instead of
  // writing through it; mode applies from creation on.
  const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (descriptor < 0) throw ToolError("cannot create " + temporary.string() + ": " + ErrorText());
  std::string problem;
  // Short writes continue where they stopped; an interrupted write is retried.
  for (size_t done = 0; done < content.size() && problem.empty();) {
    const ssize_t written = write(descriptor, content.data() + done, content.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno != EINTR) {
      problem = "cannot write " + temporary.string() + ": " + ErrorText();
    }
  }
  // The data reaches the disk before the rename makes the name point at it.
  if (problem.empty() && fsync(descriptor) != 0) problem = "cannot flush " + temporary.string() + ": " + ErrorText();
  if (close(descriptor) != 0 && problem.empty()) problem = "cannot write " + temporary.string() + ": " + ErrorText();
  if (problem.empty() && rename(temporary.c_str(), file.c_str()) != 0) {
    problem = "cannot replace " + file.string() + ": " + ErrorText();
  }
  // Every failure removes the temporary before throwing; the target is replaced only by a
  // successful rename.
  if (!problem.empty()) {
    unlink(temporary.c_str());
    throw ToolError(problem);
  }
  // Errors here raise nothing: the rename has already put the new file in place.
  const int folder_descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_descriptor >= 0) {
    fsync(folder_descriptor);
    close(folder_descriptor);
  }
}
