// What the Windows files of this folder share when they start programs: command lines quoted by
// the rules that CommandLineToArgvW and the C runtime read them with, and the hidden command
// interpreter that runs the delayed removal and the swap-and-restart. Included by *_windows.cpp
// files only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One argument as CommandLineToArgvW reads it back: bare when it has no blank or quote, else in
// double quotes with the backslashes before a quote (or before the closing quote) doubled:
// `C:\a b\` -> `"C:\a b\\"`, `say "hi"` -> `"say \"hi\""`.
std::wstring QuoteArgument(std::wstring_view argument);

// `path` in double quotes for a command of cmd.exe, or nothing for a path that cmd would not
// read as one path: a double quote (which no Windows file name holds) or a percent sign, which
// cmd expands as a variable even between quotes and has no escape for on its command line.
std::optional<std::string> QuoteForCommandInterpreter(const std::filesystem::path& path);

// The command interpreter's program and switches for a command run once, hidden: no AutoRun
// commands (/D), no delayed expansion (/V:OFF), and the text after /C taken as it stands (/S):
// {"C:\Windows\System32\cmd.exe", "/D", "/V:OFF", "/S", "/C", text}.
std::vector<std::string> CommandInterpreter(std::string text);

// Starts `command` (CommandInterpreter's) without a window (CREATE_NO_WINDOW |
// NORMAL_PRIORITY_CLASS), inheriting no handles, in `working_folder`. The last element goes
// between the outer quotes that /S removes; the others are quoted as arguments. True once the
// interpreter runs; false with GetLastError set otherwise. Nothing waits for it.
bool StartCommandInterpreter(const std::vector<std::string>& command,
                             const std::filesystem::path& working_folder);
