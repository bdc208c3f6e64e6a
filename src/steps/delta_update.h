// An application update that downloads only what changed. The release archive's end record and
// central directory are read with range requests and compared with the install index of the
// tree in place; the entries whose name, CRC-32 or size differ are fetched (neighbouring ones in
// one range, all over one connection) into a copy of the archive that holds only the bytes read
// ("Zelk.new.zip", the rest a hole), and the one unpacker (steps/archive_unpack.h) unpacks them
// from it into the staging folder, checking each against its CRC-32 as a full install does. It
// then places every unchanged file there too (a hard link where the file system allows and the
// file has the mode the archive gives it, else a copy given that mode), and the tree is swapped
// in as a full install swaps in its own. Files the new archive no longer holds are not in the
// staging folder and so are gone after the swap: the tree is the one a full install of the
// archive leaves, modes included.
//
// A launcher that checks signed releases takes this path only for a release whose signature line
// holds and names a list of its entries' SHA-256 digests (network/entry_digests.h): the list is
// read from beside the archive and must have that digest, every fetched entry must have its
// listed digest, and every installed file kept must have it too (one that does not is fetched).
//
// The update falls back to the full download, saying why in the log, when the server ignores
// ranges, there is no index, the changed entries add up to more than half of the archive, a
// signed release lists no entry digests, or anything on the way fails. Everything read from the
// server is hostile input: nothing is ever written outside the staging folder and its copy of
// the archive.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "network/entry_digests.h"
#include "network/release_download.h"
#include "network/zip_directory.h"
#include "steps/archive_unpack.h"
#include "steps/install_index.h"

class RangeReader;
struct DeltaDirectory;

// One file or folder of the new archive and where it comes from.
struct DeltaFile {
  size_t entry = 0;                // index into the directory's entries
  std::filesystem::path relative;  // inside the application folder
  bool folder = false;
  bool fetch = false;              // fetched from the server; otherwise the installed file is kept
  IndexedFile installed;           // for a kept file: its size and time when it was compared
  std::string sha256_hex;          // a file's signed digest; empty when releases are not signed
};

struct DeltaPlan {
  std::vector<ZipEntry> entries;
  std::vector<DeltaFile> files;  // in directory order
  size_t fetch_count = 0;
  uint64_t fetch_bytes = 0;  // the spans of the entries to fetch
};

// Compares the new archive's `entries` with the tree in `application_folder` and its `index`.
// Nothing, with the reason, when an entry is one a full install would not place
// (ClassifyArchiveEntry: a name leading outside the folder, a symbolic link, encryption, a
// compression method libzip cannot read) or the archive gives one path twice or both as a file
// and as a folder.
std::optional<DeltaPlan> PlanDelta(std::vector<ZipEntry> entries,
                                   const std::filesystem::path& application_folder,
                                   const InstallIndex& index, std::string& reason);

// Gives every file of `plan` its digest from the signed list. False, with the reason, unless the
// list names exactly the archive's files, each with the size the directory gives.
bool AttachEntryDigests(DeltaPlan& plan, const std::map<std::string, EntryDigest>& digests,
                        std::string& reason);

// The byte ranges to request for the planned fetches: each entry's span, neighbours merged. Pairs
// of first byte and count, in the archive's order, each with the entries (indices into
// plan.files) it holds.
struct DeltaRange {
  uint64_t first = 0;
  uint64_t count = 0;
  std::vector<size_t> files;
};
std::vector<DeltaRange> MergeDeltaRanges(const DeltaPlan& plan);

class DeltaUpdate {
 public:
  DeltaUpdate(std::filesystem::path application_folder, spdlog::logger& logger)
      : application_folder_(std::move(application_folder)), logger_(logger) {}

  // On the download task: reads the release at `url`, checked by `verifier` (the one the full
  // download takes too), fetches the changed entries, publishing received / to fetch * 100 into
  // `percent`, and unpacks them into the staging folder; with a release key the release is then
  // accepted (ReleaseVerifier::Accept). True when the delta path holds; false after a log line
  // saying why, with no staging folder or copy of the archive left: take the full download then.
  // Its transfers and the unpack end once `stop` (the run's stop token) is stopped.
  bool Fetch(const std::string& url, ReleaseVerifier& verifier, std::atomic<int32_t>& percent,
             std::stop_token stop = {});
  // On the install task, after Fetch gave true: places the unchanged files through the unpacker,
  // which publishes its percentage into extract_percent, and swaps the tree in. True when the new
  // application is in place; on false the old one is, with the failure logged and in "result".
  // A stop of context.stop ends it before the next file.
  bool Install(ArchiveInstallContext context);

 private:
  // Writes the archive's `directory` and, read by `reader`, the changed entries into a copy of the
  // archive beside the staging folder (StagingArchiveFor), then unpacks them from it into the
  // staging folder and checks their signed digests; false with the reason.
  bool FetchIntoStaging(RangeReader& reader, const DeltaDirectory& directory,
                        std::atomic<int32_t>& percent, const std::stop_token& stop,
                        std::string& reason);
  bool FetchEntries(RangeReader& reader, std::fstream& copy, std::atomic<int32_t>& percent,
                    const std::stop_token& stop, std::string& reason);
  bool UnpackFetchedEntries(const std::stop_token& stop, std::string& reason);
  // Removes the staging folder and the copy of the archive.
  void Discard();
  // The signed entry list of the archive at `url`, at most `limit` bytes long; nothing, with the
  // reason, when it cannot be read or is not the one `release` names.
  std::optional<std::map<std::string, EntryDigest>> ReadEntryDigests(const std::string& url,
                                                                     const SignedRelease& release,
                                                                     uint64_t limit,
                                                                     std::string& reason,
                                                                     std::stop_token stop);

  std::filesystem::path application_folder_;
  spdlog::logger& logger_;
  DeltaPlan plan_;
  InstallIndex fetched_index_;  // the fetched files, as the unpack placed them
};
