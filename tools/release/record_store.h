// The analytics records received by `zelk-release serve`, in an SQLite database
// (<data>/analytics.sqlite3). Each upload is one transaction, committed before the server
// answers, so a record that was acknowledged is on disk, and a rejected or interrupted upload
// leaves nothing behind.
//
// Beside each record as it arrived, the store keeps the few fields the dashboard counts (its day,
// installation, step, result, durations and version), taken from the record once when it is
// stored, and indexes over them, so that the dashboard's figures are SQL aggregates whose cost
// grows with the records, not with the square of their distinct step names or versions. Rows an
// older version stored without those fields get them when the store is opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct DashboardData;

struct StoredRecord {
  int64_t id = 0;
  int64_t upload = 0;        // records of one request share it
  std::string received_at;   // UTC, "2024-05-01T12:00:00.123Z"
  std::string record;        // the JSON line as it arrived
};

class RecordStore {
 public:
  // Opens or creates the database and gives older rows their dashboard fields; throws ToolError
  // when it cannot.
  explicit RecordStore(const std::filesystem::path& file);
  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Stores every line of one upload with the receive time `received_at`, all or nothing; false
  // (and nothing stored) when the database refuses. Safe from several threads.
  bool StoreUpload(const std::vector<std::string>& records, const std::string& received_at);
  // Every record in the order they arrived.
  std::vector<StoredRecord> ReadAll();
  // How many records are stored.
  int64_t Count();
  // The dashboard's figures over every stored record (dashboard.h says what they are). Throws
  // ToolError when the database cannot be read.
  DashboardData Summarize();

 private:
  std::mutex mutex_;
  sqlite3* database_ = nullptr;
};

// The current time as StoredRecord::received_at writes it.
std::string UtcNowText();
