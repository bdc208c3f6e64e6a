// Where an installed launcher keeps what it owns, and the texts that name them: the launcher
// folder "ZelkGoLauncher" in "Programs" of the user's data folder holds ZelkLauncher.exe, the
// installed_zelk marker and the application folder Zelk with its Zelk.exe. The steps and the
// tests take these names from here.
#pragma once

#include <filesystem>

inline constexpr const char* kInstallBaseFolderName = "Programs";
inline constexpr const char* kLauncherFolderName = "ZelkGoLauncher";
inline constexpr const char* kLauncherExecutableName = "ZelkLauncher.exe";
// Written empty by the install step; a launcher folder without it is a downloaded copy.
inline constexpr const char* kInstalledMarkerName = "installed_zelk";
inline constexpr const char* kApplicationFolderName = "Zelk";
inline constexpr const char* kApplicationExecutableName = "Zelk.exe";

// The refusal while the application runs, shown by the update and by the uninstall.
inline constexpr const char* kApplicationRunningText =
    "Zelk is already running. Exit application and retry";

// True when `folder` is an installed launcher folder: it holds an entry named installed_zelk (a
// folder or a dangling link counts too). False for an empty path, which names no folder.
bool IsInstalledLauncherFolder(const std::filesystem::path& folder);
