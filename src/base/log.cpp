/*
 * Builds the launcher's shared log: one process-wide list holding a rotating file sink and a
 * fan-out sink, and loggers created on that list.
 */
#include "base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <cstdio>

#include "platform/paths.h"

namespace {
constexpr size_t kMaxLogSize = 5 * 1024 * 1024;
constexpr size_t kRotatedFiles = 2;
}  // namespace

spdlog::sink_ptr CreateLogFileSink(const std::filesystem::path& path) {
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path.string(), kMaxLogSize,
                                                                        kRotatedFiles, false);
    file->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%+", spdlog::pattern_time_type::local, "\r\n"));
    return file;
  } catch (const spdlog::spdlog_ex& error) {
    std::fprintf(stderr, "Cannot open the log file %s: %s\n", path.string().c_str(),
                 error.what());
    // The sink's constructor throws spdlog_ex when the file cannot be opened. The null sink lets
    // every logger go on without checks.
    return std::make_shared<spdlog::sinks::null_sink_mt>();
  }
}

namespace {
std::shared_ptr<spdlog::sinks::dist_sink_mt> Listeners() {
  // A function-local static, so the sink in the list and the one LogListeners returns are the same
  // object.
  static const auto listeners = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return listeners;
}
}  // namespace

const std::vector<spdlog::sink_ptr>& GetLogSinks() {
  static std::vector<spdlog::sink_ptr> sinks;
  // The list is filled on the first call only; later calls return the same two sinks.
  if (sinks.empty()) {
    sinks.push_back(CreateLogFileSink(GetLauncherFolder() / "zelk_launcher.txt"));
    sinks.push_back(Listeners());
  }
  return sinks;
}

spdlog::sinks::dist_sink_mt& LogListeners() { return *Listeners(); }

Logger CreateLogger(std::string name) {
  const auto& sinks = GetLogSinks();
  auto logger = std::make_unique<spdlog::logger>(std::move(name), sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::debug);
  // With the level at debug, every message that is logged is also flushed at once.
  logger->flush_on(spdlog::level::debug);
  return logger;
}
