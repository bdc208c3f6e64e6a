// Windows processes: a Toolhelp snapshot for the process list, OpenProcess and
// QueryFullProcessImageNameW for a process's executable, CreateProcessW for starting programs
// and the hidden command interpreter.
#include "platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/paths.h"
#include "platform/process_windows.h"
#include "platform/text.h"

namespace fs = std::filesystem;

namespace {

wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c; }

bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Full path of a process's executable: nothing when the process cannot be opened (another
// user's, a protected one), empty when it was opened but its path could not be read.
std::optional<std::wstring> ExecutablePath(DWORD process_id) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return std::nullopt;
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  const bool read = QueryFullProcessImageNameW(process, 0, path.data(), &size) != 0;
  CloseHandle(process);
  path.resize(read ? size : 0);
  return path;
}

}  // namespace

unsigned CountRunningInstances(std::string_view executable_name, bool own_path_only) {
  const std::wstring name = FromUtf8(executable_name);
  const std::wstring own_path = own_path_only ? GetLauncherPath().wstring() : std::wstring();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  unsigned count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (!EqualsIgnoringAsciiCase(entry.szExeFile, name)) continue;
    if (!own_path_only) {
      ++count;
      continue;
    }
    const std::optional<std::wstring> path = ExecutablePath(entry.th32ProcessID);
    // A process that cannot be opened counts; one whose path reads back counts when the path is
    // exactly the launcher's, case included.
    if (!path || (!path->empty() && *path == own_path)) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

std::wstring QuoteArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each one is doubled and the quote escaped.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

bool StartProcess(const fs::path& executable, const std::vector<std::string>& arguments,
                  const fs::path& working_folder) {
  // The executable names the program; the command line repeats it as argv[0], as a program
  // started from Explorer sees it.
  std::wstring command_line = QuoteArgument(executable.wstring());
  for (const auto& argument : arguments) command_line += L" " + QuoteArgument(FromUtf8(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      NORMAL_PRIORITY_CLASS, nullptr, working_folder.c_str(), &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

std::optional<std::string> QuoteForCommandInterpreter(const fs::path& path) {
  const std::string text = ToUtf8(path.wstring());
  if (text.empty() || text.find_first_of("\"%") != std::string::npos) return std::nullopt;
  return "\"" + text + "\"";
}

std::vector<std::string> CommandInterpreter(std::string text) {
  // %SystemRoot%\System32\cmd.exe, read here rather than searched for along PATH.
  wchar_t system_folder[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryW(system_folder, MAX_PATH);
  const fs::path folder = length > 0 && length < MAX_PATH ? fs::path(system_folder) : fs::path();
  return {ToUtf8((folder / L"cmd.exe").wstring()), "/D", "/V:OFF", "/S", "/C", std::move(text)};
}

bool StartCommandInterpreter(const std::vector<std::string>& command, const fs::path& working_folder) {
  if (command.size() < 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::wstring program = FromUtf8(command.front());
  std::wstring command_line = QuoteArgument(program);
  for (size_t i = 1; i + 1 < command.size(); ++i) command_line += L" " + QuoteArgument(FromUtf8(command[i]));
  // /S: cmd takes away the first and the last quote and runs what is between as it stands.
  command_line += L" \"" + FromUtf8(command.back()) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS, nullptr,
                      working_folder.empty() ? nullptr : working_folder.c_str(), &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

void LowerCurrentThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE); }
