/*
 * Collects every message that reaches the shared listener sinks into an in-memory list while a
 * LogCapture lives. The constructor adds one Sink to LogListeners() and the destructor removes it,
 * so capture starts and ends with the object. Each query copies the whole list under the sink's
 * mutex and filters the copy, so a test can read while other threads still log.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>
#include <ostream>

#include "base/log.h"

// spdlog's base_sink takes mutex_ around sink_it_ and flush_ itself, so sink_it_ appends without
// locking; lines() and Clear() are called from outside that path and lock the same mutex_.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const auto level = spdlog::level::to_string_view(message.level);
    // Keeps the logger name, the level text and the raw payload, so LogLine::Text builds its own
    // "[logger] [level] message" rather than the sink's pattern.
    lines_.push_back({std::string(message.logger_name.data(), message.logger_name.size()),
                      std::string(level.data(), level.size()),
                      std::string(message.payload.data(), message.payload.size())});
  }
  // Nothing to write out: the lines live only in memory.
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { LogListeners().add_sink(sink_); }

LogCapture::~LogCapture() { LogListeners().remove_sink(sink_); }

std::vector<LogLine> LogCapture::lines() const { return sink_->lines(); }

std::vector<LogLine> LogCapture::lines(std::string_view logger) const {
  std::vector<LogLine> selected;
  // The loop works on a copy, so matching lines can be moved out of it.
  for (auto& line : sink_->lines()) {
    if (line.logger == logger) selected.push_back(std::move(line));
  }
  return selected;
}

bool LogCapture::Contains(std::string_view text) const {
  const auto all = sink_->lines();
  return std::any_of(all.begin(), all.end(), [&](const LogLine& line) {
    return line.message.find(text) != std::string::npos;
  });
}

// A negative `from` starts at 0. Unlike Contains, this matches against Text(), so Find("[info]")
// finds the first info line.
int LogCapture::Find(std::string_view text, int from) const {
  const auto all = sink_->lines();
  for (int i = std::max(from, 0); i < static_cast<int>(all.size()); ++i) {
    if (all[i].Text().find(text) != std::string::npos) return i;
  }
  return -1;
}

void LogCapture::Clear() { sink_->Clear(); }

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << "[" << line.logger << "] [" << line.level << "] \"" << line.message << "\"";
}
