// The data folder of `zelk-release serve` holds the upload and publisher keys, the TLS keys and
// every user's records: only its owner may open anything in it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Creates `folder` (0700) when it is missing. Otherwise takes every permission of the group and
// of others off it and everything in it: folders become 0700, files 0600. Links are left as they
// are and not followed, so nothing outside the folder changes. Returns one line per mode it
// changed, for the log:
//   "Tightened /data/analytics.sqlite3 from 0644 to 0600"
// Throws ToolError when the folder cannot be made or a mode cannot be changed.
std::vector<std::string> MakeFolderPrivate(const std::filesystem::path& folder);
