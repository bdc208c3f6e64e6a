/*
 * Builds a patched file from three mappings and checks it at each stage. MakeTarget maps the old
 * file and the patch read-only, checks their sizes and the patch's SHA-256 against the list entry,
 * creates the target at the listed new size, applies the patch into its mapping, checks the
 * result's SHA-256 and only then syncs it. WritePatchedFile removes the target after any failure.
 */
#include "steps/patched_file.h"

#include <system_error>

#include "network/file_patch.h"
#include "network/release_signature.h"
#include "platform/mapped_file.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

bool MakeTarget(const fs::path& old_file, const fs::path& patch_file, const FilePatch& patch,
                const fs::path& target, std::string& error) {
  MappedFile old_bytes;
  if (!old_bytes.OpenForReading(old_file)) {
    error = "cannot read " + old_file.string() + ": " + GetLastErrorText();
    return false;
  }
  // Only the old file's size is checked here; its content is checked through the SHA-256 of the
  // result.
  if (old_bytes.bytes().size() != patch.old_size) {
    error = old_file.string() + " is not the patch's base: it holds " +
            std::to_string(old_bytes.bytes().size()) + " bytes, not " + std::to_string(patch.old_size);
    return false;
  }
  MappedFile patch_bytes;
  if (!patch_bytes.OpenForReading(patch_file)) {
    error = "cannot read " + patch_file.string() + ": " + GetLastErrorText();
    return false;
  }
  // The size is compared first, and since || stops at the first true, the hash is computed only
  // for a patch of the listed size.
  if (patch_bytes.bytes().size() != patch.patch_size ||
      Sha256HexOf(patch_bytes.bytes()) != patch.patch_sha256_hex) {
    error = "the patch " + patch_file.string() + " is not the listed one";
    return false;
  }
  // Where new_size can exceed SIZE_MAX, as a 64-bit size on a 32-bit build, the cast below would
  // truncate it, so such a file is refused.
  if (patch.new_size > SIZE_MAX) {
    error = "the patched file is too large to map";
    return false;
  }
  MappedFile new_bytes;
  if (!new_bytes.CreateForWriting(target, static_cast<size_t>(patch.new_size))) {
    error = "cannot write " + target.string() + ": " + GetLastErrorText();
    return false;
  }
  if (!ApplyFilePatch(old_bytes.bytes(), patch_bytes.bytes(), new_bytes.writable_bytes(), error)) {
    return false;
  }
  // A wrong result fails before the sync and is then removed by WritePatchedFile.
  if (Sha256HexOf(new_bytes.bytes()) != patch.new_sha256_hex) {
    error = "the patched file is not the listed file (was " +
            old_file.string() + " changed?)";
    return false;
  }
  if (!new_bytes.SyncAndClose()) {
    error = "cannot write " + target.string() + ": " + GetLastErrorText();
    return false;
  }
  return true;
}

}  // namespace

bool WritePatchedFile(const fs::path& old_file, const fs::path& patch_file, const FilePatch& patch,
                      const fs::path& target, std::string& error) {
  if (MakeTarget(old_file, patch_file, patch, target, error)) return true;
  // Removal errors are ignored: the target does not exist when the failure came before it was
  // created, and the reason already in error is kept.
  std::error_code ignored;
  fs::remove(target, ignored);
  return false;
}
