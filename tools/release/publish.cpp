#include "publish.h"

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "base/text_kit.h"
#include "network/entry_digests.h"
#include "network/manifest_text.h"
#include "network/release_signature.h"
#include "signing.h"
#include "steps/zip_handles.h"
#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

// Checks shared by pack, launcher and rollback. They all run before anything is written, so a bad
// option leaves the release folder untouched.
void CheckCommon(const PublishOptions& options) {
  if (!IsPublishableVersion(options.version)) {
    throw ToolError("version \"" + options.version +
                    "\" is not publishable: use 1 to 64 letters, digits, '.', '_', '+' or '-'");
  }
  if (!options.base_url.starts_with("https://") && !options.base_url.starts_with("http://")) {
    throw ToolError("the base URL must start with https:// or http://: " + options.base_url);
  }
  if (options.private_key && !fs::is_regular_file(*options.private_key)) {
    throw ToolError("no private key at " + options.private_key->string());
  }
  if (options.expires && !options.private_key) {
    throw ToolError("--expires needs --key: only a signed release carries an expiry");
  }
  // The expiry is parsed here only to reject it early; SignedReleaseOf parses it again with the
  // time of signing.
  if (options.expires && !ParseExpiry(*options.expires, std::time(nullptr))) {
    throw ToolError("--expires needs a duration such as 30d, 12h, 90m or 45s, or a UTC time such as "
                    "2026-12-31T00:00:00Z: " + *options.expires);
  }
}

// The first line of a file as the launcher reads version.txt.
std::string FirstLineOf(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return FirstTextLine(std::string(std::istreambuf_iterator<char>(stream), {}));
}

// The sequence file of a manifest: "/core/ZelkRelease.txt" -> <release>/core/ZelkRelease.sequence.
fs::path SequenceFile(const fs::path& release_folder, std::string_view manifest_path) {
  // relative_path drops the leading '/', so the join stays under release_folder instead of
  // replacing it with an absolute path.
  return release_folder / fs::path(manifest_path).relative_path().replace_extension(".sequence");
}

// One above the last sequence of this manifest: the larger of its .sequence file and the
// sequence in the manifest's own line 3 (a folder published by hand or restored from a copy).
// The number is stored before it is used.
uint64_t TakeNextSequence(const fs::path& release_folder, std::string_view manifest_path) {
  uint64_t last = 0;
  const fs::path file = SequenceFile(release_folder, manifest_path);
  if (fs::exists(file)) {
    const std::optional<uint64_t> stored = ParseDecimal(FirstLineOf(file), kMaxDecimal18);
    // A present but unparsable .sequence file stops the publish instead of being counted as 0,
    // which could hand out a lower number again.
    if (!stored) throw ToolError(file.string() + " holds no sequence number; restore it or remove it");
    last = *stored;
  }
  const fs::path manifest = release_folder / fs::path(manifest_path).relative_path();
  if (fs::exists(manifest)) {
    std::ifstream stream(manifest, std::ios::binary);
    std::string line;
    for (int i = 0; i < 3 && std::getline(stream, line); ++i) {}
    // Drops a trailing CR so a manifest with CRLF line endings still parses.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const auto parsed = ParseSignatureLine(line)) last = std::max(last, parsed->release.sequence);
  }
  fs::create_directories(file.parent_path());
  WriteToolFile(file, std::to_string(last + 1) + "\n");
  return last + 1;
}

// The SHA-256 and size of every file entry of `archive`, read back from the archive itself, so
// that the list says what a launcher unpacks whatever wrote the archive.
std::vector<EntryDigest> DigestEntries(const fs::path& archive) {
  int error = 0;
  // ZipCloser closes the archive on every path out, including the throws below.
  const std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &error));
  if (!zip) throw ToolError("cannot open " + archive.string() + " to list its entries");
  std::vector<EntryDigest> digests;
  // One 64 KiB buffer is reused for every entry.
  std::vector<char> buffer(1 << 16);
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // ZIP_FL_ENC_RAW returns the name bytes as stored in the archive, without converting them.
    const char* name = zip_get_name(zip.get(), index, ZIP_FL_ENC_RAW);
    if (name == nullptr) throw ToolError("cannot read an entry name of " + archive.string());
    // Names ending in '/' are folder entries and get no digest.
    if (std::string_view(name).ends_with('/')) continue;
    const std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(zip.get(), index, 0));
    if (!file) throw ToolError("cannot read " + std::string(name) + " in " + archive.string());
    Sha256 digest;
    uint64_t size = 0;
    zip_int64_t read = 0;
    while ((read = zip_fread(file.get(), buffer.data(), buffer.size())) > 0) {
      digest.Add(buffer.data(), static_cast<size_t>(read));
      size += static_cast<uint64_t>(read);
    }
    // zip_fread gives 0 at the end and a negative value on failure; the loop stops on both, so
    // this tells them apart.
    if (read < 0) throw ToolError("cannot read " + std::string(name) + " in " + archive.string());
    digests.push_back({name, digest.FinishHex(), size});
  }
  return digests;
}

// Writes the entry digest list beside `archive` and gives the list's SHA-256.
std::string WriteEntryDigests(const fs::path& archive) {
  const std::optional<std::string> text = FormatEntryDigests(DigestEntries(archive));
  if (!text) {
    throw ToolError(archive.string() + " holds an entry name with a line break, which a signed " +
                    "release cannot list");
  }
  // The list is written beside the archive and the returned hash is of the same text, so what is
  // signed matches the file on disk.
  WriteToolFile(archive.string() + std::string(kEntryDigestsSuffix), *text);
  return Sha256HexOf(*text);
}

// The signature line's fields for `file`, published as the next release of the manifest; an
// application archive gets its entry digest list.
SignedRelease SignedReleaseOf(std::string_view manifest_path, const PublishOptions& options,
                              const fs::path& file) {
  SignedRelease release;
  release.sha256_hex = Sha256OfFile(file);
  release.length = fs::file_size(file);
  // Only the application manifest gets an entry digest list.
  if (manifest_path == kZelkManifestPath) release.entries_sha256_hex = WriteEntryDigests(file);
  if (options.expires) release.expires = ParseExpiry(*options.expires, std::time(nullptr));
  // The sequence is taken after hashing and listing, so a failure in those steps uses up no
  // number.
  release.sequence = TakeNextSequence(options.release_folder, manifest_path);
  return release;
}

std::string ManifestText(std::string_view manifest_path, const PublishOptions& options,
                         const std::string& url, const fs::path& file) {
  std::string text = options.version + "\n" + url + "\n";
  if (options.private_key) {
    const SignedRelease release = SignedReleaseOf(manifest_path, options, file);
    // The signed statement is built from the manifest path, the version and the release fields.
    const std::string signature = SignWithKeyFile(
        *options.private_key, ReleaseStatement(manifest_path, options.version, release));
    text += FormatSignatureLine(release, signature) + "\n";
  }
  return text;
}

Published WriteManifest(std::string_view manifest_path, const PublishOptions& options,
                        const std::string& relative_file) {
  Published published;
  // The file must already be in place here, because SignedReleaseOf hashes it when a key is given.
  published.file = options.release_folder / relative_file;
  published.url = JoinUrl(options.base_url, relative_file);
  published.manifest = options.release_folder / fs::path(manifest_path).relative_path();
  published.manifest_text = ManifestText(manifest_path, options, published.url, published.file);
  fs::create_directories(published.manifest.parent_path());
  // The manifest is written after the file it names and after the .sequence file.
  WriteToolFile(published.manifest, published.manifest_text);
  return published;
}

// One file or folder to store, with what is needed to restore its mode and modification time.
struct ArchiveEntry {
  fs::path path;       // on disk
  std::string name;    // in the archive, '/'-separated; folders end with '/'
  bool folder = false;
  mode_t mode = 0;     // permission bits
  time_t modified = 0;
};

std::vector<ArchiveEntry> CollectEntries(const fs::path& folder) {
  std::vector<ArchiveEntry> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    struct stat info {};
    // lstat does not follow links, so a link shows up as itself and is refused below rather than
    // archived as its target.
    if (lstat(path.c_str(), &info) != 0) throw ToolError("cannot read " + path.string());
    ArchiveEntry entry;
    entry.path = path;
    entry.name = fs::relative(path, folder).generic_string();
    // Keeps only the read, write and execute bits of owner, group and others; setuid, setgid and
    // sticky bits are dropped.
    entry.mode = info.st_mode & 0777;
    entry.modified = info.st_mtime;
    if (S_ISDIR(info.st_mode)) {
      entry.folder = true;
      entry.name += '/';
    } else if (!S_ISREG(info.st_mode)) {
      throw ToolError(path.string() + " is a symbolic link or special file; the launcher only "
                      "unpacks files and folders");
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.name < b.name; });
  return entries;
}

void SetEntryMode(zip_t* archive, zip_int64_t index, mode_t type, mode_t mode, time_t modified,
                  const std::string& name) {
  // With ZIP_OPSYS_UNIX the Unix type and mode sit in the top 16 bits: S_IFREG | 0755 becomes
  // 0100755 << 16.
  const zip_uint32_t attributes = static_cast<zip_uint32_t>(type | mode) << 16;
  if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                       ZIP_OPSYS_UNIX, attributes) != 0 ||
      zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), modified, 0) != 0) {
    throw ToolError("cannot store the mode of " + name + ": " + zip_strerror(archive));
  }
}

void WriteArchive(const fs::path& target, const std::vector<ArchiveEntry>& entries,
                  const std::optional<std::string>& added_version_file) {
  fs::create_directories(target.parent_path());
  // The archive is built under ".partial" and renamed at the end, so `target` only ever appears
  // complete.
  const fs::path temporary = target.string() + ".partial";
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(
      zip_open(temporary.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) throw ToolError("cannot create " + temporary.string());

  for (const ArchiveEntry& entry : entries) {
    zip_int64_t index = -1;
    if (entry.folder) {
      index = zip_dir_add(archive.get(), entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_file(archive.get(), entry.path.c_str(), 0, -1);
      if (source != nullptr) {
        index = zip_file_add(archive.get(), entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // When the add fails, the source still belongs to the caller and is freed here; once
        // added, the archive owns it.
        if (index < 0) zip_source_free(source);
      }
    }
    if (index < 0) throw ToolError("cannot add " + entry.name + ": " + zip_strerror(archive.get()));
    SetEntryMode(archive.get(), index, entry.folder ? S_IFDIR : S_IFREG, entry.mode, entry.modified,
                 entry.name);
  }
  if (added_version_file) {
    // The buffer is not copied, so added_version_file must stay alive until zip_close reads it,
    // which it does.
    zip_source_t* source = zip_source_buffer(archive.get(), added_version_file->data(),
                                             added_version_file->size(), 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive.get(), "version.txt", source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (source != nullptr) zip_source_free(source);
      throw ToolError(std::string("cannot add version.txt: ") + zip_strerror(archive.get()));
    }
    // The added version.txt has no file on disk, so it takes mode 0644 and the current time.
    SetEntryMode(archive.get(), index, S_IFREG, 0644, time(nullptr), "version.txt");
  }
  // zip_close reads the files and writes the archive; on success it also frees the handle.
  if (zip_close(archive.get()) != 0) {
    throw ToolError("cannot write " + temporary.string() + ": " + zip_strerror(archive.get()));
  }
  // zip_close already freed the handle on success, so ZipCloser must not close it again.
  archive.release();
  fs::rename(temporary, target);
}

}  // namespace

bool IsPublishableVersion(std::string_view version) {
  // Refuses an empty or over-long version and a leading '.', so ".." or ".hidden" never becomes
  // part of a file name.
  if (version.empty() || version.size() > 64 || version.front() == '.') return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '+' || c == '-';
  });
}

std::string JoinUrl(std::string_view base, std::string_view relative) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/" + std::string(relative);
}

Published PackApplication(const PublishOptions& options) {
  CheckCommon(options);
  const fs::path& folder = options.source;
  if (!fs::is_directory(folder)) throw ToolError(folder.string() + " is not a folder");
  // symlink_status means a link named Zelk.exe is refused, matching CollectEntries, which refuses
  // links.
  if (!fs::is_regular_file(fs::symlink_status(folder / "Zelk.exe"))) {
    throw ToolError(folder.string() + " holds no Zelk.exe: not an application folder");
  }
  std::optional<std::string> added_version_file;
  const fs::path version_file = folder / "version.txt";
  // A version.txt that exists, even as a link, is checked rather than replaced.
  if (fs::exists(fs::symlink_status(version_file))) {
    const std::string first_line = FirstLineOf(version_file);
    if (first_line != options.version) {
      throw ToolError(version_file.string() + " says \"" + first_line + "\", not \"" +
                      options.version + "\": the launcher would install the archive on every run");
    }
  } else {
    // The added file holds the version and a newline; WriteArchive stores it as version.txt.
    added_version_file = options.version + "\n";
  }

  const std::vector<ArchiveEntry> entries = CollectEntries(folder);
  // Version 1.2 gives "zelk/Zelk-1.2.zip"; publishing the same version again replaces that
  // archive.
  const std::string relative = "zelk/Zelk-" + options.version + ".zip";
  WriteArchive(options.release_folder / relative, entries, added_version_file);
  return WriteManifest(kZelkManifestPath, options, relative);
}

Published PublishLauncher(const PublishOptions& options) {
  CheckCommon(options);
  if (!fs::is_regular_file(options.source)) {
    throw ToolError(options.source.string() + " is not a launcher executable");
  }
  const std::string relative = "launcher/ZelkLauncher-" + options.version + ".exe";
  const fs::path target = options.release_folder / relative;
  fs::create_directories(target.parent_path());
  if (!CopyFileReplacing(options.source, target)) {
    throw ToolError("cannot write " + target.string() + ": " + std::strerror(errno));
  }
  return WriteManifest(kLauncherManifestPath, options, relative);
}

std::optional<int64_t> ParseExpiry(std::string_view text, int64_t now) {
  // A full UTC time is tried first; otherwise the text must be a count followed by one unit
  // letter.
  if (const std::optional<int64_t> time = ParseUtcTime(text)) return time;
  // At least one digit and a unit, and at most seven digits.
  if (text.size() < 2 || text.size() > 8) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 'd': unit = 86400; break;
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return std::nullopt;
  }
  // At most 100 years.
  const std::optional<uint64_t> count =
      ParseDecimal(text.substr(0, text.size() - 1), 100ULL * 366 * 86400 / unit);
  // A count of 0 is refused, so an expiry always lies after `now`.
  if (!count || *count == 0) return std::nullopt;
  return now + static_cast<int64_t>(*count) * unit;
}

Published RollBack(const PublishOptions& options, ReleaseTarget target) {
  CheckCommon(options);
  const bool application = target == ReleaseTarget::kApplication;
  // These are the same paths that PackApplication and PublishLauncher write, so only a version
  // they published can be found.
  const std::string relative = application ? "zelk/Zelk-" + options.version + ".zip"
                                           : "launcher/ZelkLauncher-" + options.version + ".exe";
  if (!fs::is_regular_file(options.release_folder / relative)) {
    throw ToolError("no " + relative + " in " + options.release_folder.string() +
                    ": only a version published here before can be rolled back to");
  }
  return WriteManifest(application ? kZelkManifestPath : kLauncherManifestPath, options, relative);
}
