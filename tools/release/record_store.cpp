#include "record_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>

#include "base/text_kit.h"
#include "bulk_body.h"
#include "dashboard.h"
#include "tool_error.h"

namespace {

using nlohmann::json;

constexpr const char* kSchema = R"(
  PRAGMA journal_mode = WAL;
  PRAGMA synchronous = FULL;
  CREATE TABLE IF NOT EXISTS records (
    id INTEGER PRIMARY KEY,
    upload INTEGER NOT NULL,
    received_at TEXT NOT NULL,
    record TEXT NOT NULL
  );
)";

// The dashboard's fields of a record, added to a store made by an older version when missing.
// readable: NULL until the fields are taken, then 1, or 0 for a record that is not a JSON object
// within the bounds of bulk_body.h (all its other fields NULL).
constexpr const char* kFieldColumns[][2] = {
    {"readable", "INTEGER"}, {"day", "TEXT"},           {"installation", "TEXT"},
    {"step", "TEXT"},        {"result", "TEXT"},        {"download_time", "REAL"},
    {"extraction_time", "REAL"}, {"version", "TEXT"},
};

constexpr const char* kIndexes = R"(
  CREATE INDEX IF NOT EXISTS records_by_day ON records (readable, day, installation);
  CREATE INDEX IF NOT EXISTS records_by_step ON records (step, result);
  CREATE INDEX IF NOT EXISTS records_by_step_day ON records (step, day, installation, version);
  CREATE INDEX IF NOT EXISTS records_by_download_time ON records (step, day, download_time)
    WHERE download_time IS NOT NULL;
  CREATE INDEX IF NOT EXISTS records_by_extraction_time ON records (step, day, extraction_time)
    WHERE extraction_time IS NOT NULL;
)";

// Rows given their fields per transaction when a store is opened.
constexpr int kFillBatch = 10'000;

// Finalises a statement whatever happens.
struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

// A column read as text whatever was stored in it; NULL reads as empty.
std::string ColumnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                         : std::string();
}

// The dashboard's view of one stored record.
struct RecordFields {
  bool readable = false;
  std::string day;           // "2024-05-01" of its "date", else of its receive time, else "unknown"
  std::string installation;  // "installation_id", empty when missing
  std::string step;          // "step_type" without "class ", "(no step)" when missing
  std::optional<std::string> result;  // the "result" text (other JSON as JSON), none: never started
  std::optional<double> download_time;    // the update step's, when above 0
  std::optional<double> extraction_time;
  std::optional<std::string> version;  // the update step's application version at the end of the
                                       // run, the self-update step's launcher version
};

// "2024-05-01" from "2024-05-01T12:00:00Z"; empty when the text does not start with a date.
std::string DayOf(std::string_view date) {
  if (date.size() < 10) return {};
  for (size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return {};
  }
  return std::string(date.substr(0, 10));
}

std::string StringField(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> PositiveNumberField(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number() || it->get<double>() <= 0) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> NonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

RecordFields FieldsOf(std::string_view text, std::string_view received_at) {
  RecordFields fields;
  const std::optional<json> record = ParseBoundedRecord(text);
  if (!record) return fields;
  fields.readable = true;
  fields.day = DayOf(StringField(*record, "date"));
  if (fields.day.empty()) fields.day = DayOf(received_at);
  if (fields.day.empty()) fields.day = "unknown";
  fields.installation = StringField(*record, "installation_id");
  fields.step = StringField(*record, "step_type");
  if (fields.step.starts_with("class ")) fields.step.erase(0, 6);
  if (fields.step.empty()) fields.step = "(no step)";
  const auto result = record->find("result");
  if (result != record->end()) {
    fields.result = result->is_string() ? result->get<std::string>()
                                        : result->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (fields.step == "UpdateZelkStep") {
    fields.download_time = PositiveNumberField(*record, "download_time");
    fields.extraction_time = PositiveNumberField(*record, "extraction_time");
    const std::string available = StringField(*record, "new_version");
    const bool updated = fields.result == "succeeded" && !available.empty();
    fields.version = NonEmpty(updated ? available : StringField(*record, "old_version"));
  } else if (fields.step == "SelfUpdateStep") {
    fields.version = NonEmpty(StringField(*record, "old_version"));
  }
  return fields;
}

bool BindText(sqlite3_stmt* statement, int index, const std::optional<std::string>& text) {
  return (text ? sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                                   SQLITE_TRANSIENT)
               : sqlite3_bind_null(statement, index)) == SQLITE_OK;
}

bool BindNumber(sqlite3_stmt* statement, int index, const std::optional<double>& number) {
  return (number ? sqlite3_bind_double(statement, index, *number) : sqlite3_bind_null(statement, index)) ==
         SQLITE_OK;
}

// Binds the fields to the eight parameters from `first` on, in the order of kFieldColumns.
bool BindFields(sqlite3_stmt* statement, int first, const RecordFields& fields) {
  if (!fields.readable) {
    bool bound = sqlite3_bind_int(statement, first, 0) == SQLITE_OK;
    for (int i = 1; i < 8; ++i) bound = bound && sqlite3_bind_null(statement, first + i) == SQLITE_OK;
    return bound;
  }
  return sqlite3_bind_int(statement, first, 1) == SQLITE_OK &&
         BindText(statement, first + 1, fields.day) && BindText(statement, first + 2, fields.installation) &&
         BindText(statement, first + 3, fields.step) && BindText(statement, first + 4, fields.result) &&
         BindNumber(statement, first + 5, fields.download_time) &&
         BindNumber(statement, first + 6, fields.extraction_time) &&
         BindText(statement, first + 7, fields.version);
}


std::string ErrorText(sqlite3* database) { return sqlite3_errmsg(database); }

// Runs `sql` with `texts` bound to ?1, ?2, ... and calls `row` for each row of its result; throws
// ToolError when SQLite fails.
void ForEachRow(sqlite3* database, const std::string& sql, std::initializer_list<std::string_view> texts,
                const std::function<void(sqlite3_stmt*)>& row) {
  Statement statement;
  if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement.handle, nullptr) != SQLITE_OK) {
    throw ToolError("cannot read the records: " + ErrorText(database));
  }
  int index = 0;
  for (const std::string_view text : texts) {
    sqlite3_bind_text(statement.handle, ++index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  int result;
  while ((result = sqlite3_step(statement.handle)) == SQLITE_ROW) row(statement.handle);
  if (result != SQLITE_DONE) throw ToolError("cannot read the records: " + ErrorText(database));
}

int64_t SingleNumber(sqlite3* database, const char* sql) {
  int64_t number = 0;
  ForEachRow(database, sql, {}, [&](sqlite3_stmt* row) { number = sqlite3_column_int64(row, 0); });
  return number;
}

// Adds the field columns a store made by an older version lacks.
bool AddFieldColumns(sqlite3* database) {
  std::vector<std::string> present;
  ForEachRow(database, "PRAGMA table_info(records)", {},
             [&](sqlite3_stmt* row) { present.push_back(ColumnText(row, 1)); });
  for (const auto& [name, type] : kFieldColumns) {
    if (std::find(present.begin(), present.end(), name) != present.end()) continue;
    const std::string add = std::string("ALTER TABLE records ADD COLUMN ") + name + " " + type;
    if (sqlite3_exec(database, add.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  }
  return true;
}

// Gives every row without its fields (stored by an older version) its fields, a batch per
// transaction; false when SQLite fails.
bool FillFields(sqlite3* database) {
  for (;;) {
    std::vector<std::pair<int64_t, RecordFields>> batch;
    ForEachRow(database,
               "SELECT id, received_at, record FROM records WHERE readable IS NULL LIMIT " +
                   std::to_string(kFillBatch),
               {},
               [&](sqlite3_stmt* row) {
                 batch.emplace_back(sqlite3_column_int64(row, 0),
                                    FieldsOf(ColumnText(row, 2), ColumnText(row, 1)));
               });
    if (batch.empty()) return true;
    if (sqlite3_exec(database, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    bool filled = true;
    {
      Statement update;
      filled = sqlite3_prepare_v2(database,
                                  "UPDATE records SET readable = ?1, day = ?2, installation = ?3, step = ?4, "
                                  "result = ?5, download_time = ?6, extraction_time = ?7, version = ?8 "
                                  "WHERE id = ?9",
                                  -1, &update.handle, nullptr) == SQLITE_OK;
      for (const auto& [id, fields] : batch) {
        if (!filled) break;
        filled = BindFields(update.handle, 1, fields) && sqlite3_bind_int64(update.handle, 9, id) == SQLITE_OK &&
                 sqlite3_step(update.handle) == SQLITE_DONE;
        sqlite3_reset(update.handle);
      }
    }
    if (!filled || sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
}

// Per day, the median and 90th percentile of `column` over the update step's records that have
// it. Its index hands the values over sorted by day and value, so one day's values are held at a
// time and the ranks are read off them.
std::vector<DurationDay> DurationsPerDay(sqlite3* database, const std::string& column) {
  std::vector<DurationDay> days;
  std::string day;
  std::vector<double> values;
  const auto end_day = [&] {
    if (values.empty()) return;
    const size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    days.push_back({day, static_cast<int>(n), median, values[(9 * n + 9) / 10 - 1]});  // rank ceil(0.9 n)
    values.clear();
  };
  ForEachRow(database,
             "SELECT day, " + column + " FROM records WHERE step = 'UpdateZelkStep' AND " + column +
                 " IS NOT NULL ORDER BY day, " + column,
             {}, [&](sqlite3_stmt* row) {
               std::string row_day = ColumnText(row, 0);
               if (row_day != day) {
                 end_day();
                 day = std::move(row_day);
               }
               values.push_back(sqlite3_column_double(row, 1));
             });
  end_day();
  return days;
}

// Per day, the version each installation ended its last run of the day on, as `step` reports
// it: the kMaxVersionsShown versions with the most records each on its own, the rest together.
Adoption VersionsPerDay(sqlite3* database, std::string_view step) {
  std::vector<std::pair<int64_t, std::string>> shown;  // first record, version
  ForEachRow(database,
             "SELECT MIN(id), version, COUNT(*) AS n FROM records WHERE step = ?1 AND version IS NOT NULL "
             "GROUP BY version ORDER BY n DESC, MIN(id) LIMIT " + std::to_string(kMaxVersionsShown),
             {step}, [&](sqlite3_stmt* row) { shown.emplace_back(sqlite3_column_int64(row, 0), ColumnText(row, 1)); });
  std::sort(shown.begin(), shown.end());
  Adoption adoption;
  for (const auto& [first, version] : shown) adoption.versions.push_back(version);
  bool others = false;
  // The inner query takes each (day, installation)'s version from its last record: SQLite reads
  // a bare column from the row that MAX() chose.
  ForEachRow(database,
             "SELECT day, version, COUNT(*) FROM "
             "  (SELECT day, installation, version, MAX(id) FROM records "
             "   WHERE step = ?1 AND version IS NOT NULL GROUP BY day, installation) "
             "GROUP BY day, version ORDER BY day",
             {step}, [&](sqlite3_stmt* row) {
               const std::string day = ColumnText(row, 0);
               std::string version = ColumnText(row, 1);
               if (std::find(adoption.versions.begin(), adoption.versions.end(), version) ==
                   adoption.versions.end()) {
                 version = kOtherVersions;
                 others = true;
               }
               if (adoption.days.empty() || adoption.days.back().first != day) adoption.days.push_back({day, {}});
               adoption.days.back().second[version] += sqlite3_column_int(row, 2);
             });
  if (others) adoption.versions.push_back(kOtherVersions);
  return adoption;
}

}  // namespace

std::string UtcNowText() {
  return FormatUtcTimeMilliseconds(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
}

RecordStore::RecordStore(const std::filesystem::path& file) {
  if (sqlite3_open_v2(file.c_str(), &database_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string message = database_ != nullptr ? sqlite3_errmsg(database_) : "out of memory";
    sqlite3_close(database_);
    throw ToolError("cannot open the database " + file.string() + ": " + message);
  }
  sqlite3_busy_timeout(database_, 5000);
  char* error = nullptr;
  bool prepared = sqlite3_exec(database_, kSchema, nullptr, nullptr, &error) == SQLITE_OK;
  try {
    prepared = prepared && AddFieldColumns(database_) &&
               sqlite3_exec(database_, kIndexes, nullptr, nullptr, &error) == SQLITE_OK && FillFields(database_);
  } catch (const ToolError&) {
    prepared = false;
  }
  if (!prepared) {
    const std::string message = error != nullptr ? error : sqlite3_errmsg(database_);
    sqlite3_free(error);
    sqlite3_close(database_);
    throw ToolError("cannot prepare the database " + file.string() + ": " + message);
  }
}

RecordStore::~RecordStore() { sqlite3_close(database_); }

bool RecordStore::StoreUpload(const std::vector<std::string>& records,
                              const std::string& received_at) {
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes the write lock at once, so the upload number below stays ours.
  if (sqlite3_exec(database_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  bool stored = false;
  {
    Statement next;
    Statement insert;
    // The last row's upload, found through the primary key: no scan of the table per upload.
    if (sqlite3_prepare_v2(database_,
                           "SELECT COALESCE((SELECT upload FROM records ORDER BY id DESC LIMIT 1), 0) + 1", -1,
                           &next.handle, nullptr) == SQLITE_OK &&
        sqlite3_step(next.handle) == SQLITE_ROW &&
        sqlite3_prepare_v2(database_,
                           "INSERT INTO records (upload, received_at, record, readable, day, installation, "
                           "step, result, download_time, extraction_time, version) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert.handle, nullptr) == SQLITE_OK) {
      const int64_t upload = sqlite3_column_int64(next.handle, 0);
      stored = true;
      for (const std::string& record : records) {
        stored = sqlite3_bind_int64(insert.handle, 1, upload) == SQLITE_OK &&
                 sqlite3_bind_text(insert.handle, 2, received_at.c_str(), -1, SQLITE_TRANSIENT) ==
                     SQLITE_OK &&
                 sqlite3_bind_text(insert.handle, 3, record.data(), static_cast<int>(record.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK &&
                 BindFields(insert.handle, 4, FieldsOf(record, received_at)) &&
                 sqlite3_step(insert.handle) == SQLITE_DONE;
        sqlite3_reset(insert.handle);
        if (!stored) break;
      }
    }
  }
  if (stored && sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

std::vector<StoredRecord> RecordStore::ReadAll() {
  std::lock_guard lock(mutex_);
  std::vector<StoredRecord> records;
  ForEachRow(database_, "SELECT id, upload, received_at, record FROM records ORDER BY id", {},
             [&](sqlite3_stmt* row) {
               records.push_back({sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1),
                                  ColumnText(row, 2), ColumnText(row, 3)});
             });
  return records;
}

int64_t RecordStore::Count() {
  std::lock_guard lock(mutex_);
  return SingleNumber(database_, "SELECT COUNT(*) FROM records");
}

DashboardData RecordStore::Summarize() {
  std::lock_guard lock(mutex_);
  // One read transaction: every figure is of the same records, whatever uploads meanwhile.
  if (sqlite3_exec(database_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw ToolError("cannot read the records: " + ErrorText(database_));
  }
  struct EndRead {
    sqlite3* database;
    ~EndRead() { sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr); }
  } end_read{database_};

  DashboardData data;
  data.records = static_cast<size_t>(SingleNumber(database_, "SELECT COUNT(*) FROM records"));
  data.unreadable = static_cast<size_t>(SingleNumber(database_, "SELECT COUNT(*) FROM records WHERE readable = 0"));
  data.installations = static_cast<size_t>(
      SingleNumber(database_, "SELECT COUNT(DISTINCT installation) FROM records WHERE readable = 1"));

  std::map<std::string, double> runs;
  ForEachRow(database_,
             "SELECT day, COUNT(*) FROM records WHERE step IN ('InstallStep', 'UninstallZelkStep') GROUP BY day",
             {}, [&](sqlite3_stmt* row) {
               runs[ColumnText(row, 0)] = sqlite3_column_double(row, 1);
               data.runs += static_cast<size_t>(sqlite3_column_int64(row, 1));
             });
  ForEachRow(database_,
             "SELECT day, COUNT(DISTINCT installation) FROM records WHERE readable = 1 GROUP BY day ORDER BY day",
             {}, [&](sqlite3_stmt* row) {
               const std::string day = ColumnText(row, 0);
               data.days.push_back(day);
               data.runs_per_day.push_back({day, runs[day]});
               data.installations_per_day.push_back({day, sqlite3_column_double(row, 1)});
             });

  // The steps with the most records, shown in the order they first came.
  std::vector<std::pair<int64_t, StepOutcomes>> steps;
  ForEachRow(database_,
             "SELECT step, MIN(id), SUM(result = 'succeeded'), SUM(result <> 'succeeded'), "
             "       SUM(result IS NULL), COUNT(*) AS n "
             "FROM records WHERE step IS NOT NULL GROUP BY step ORDER BY n DESC, MIN(id) LIMIT " +
                 std::to_string(kMaxStepsShown),
             {}, [&](sqlite3_stmt* row) {
               StepOutcomes outcome;
               outcome.step = ColumnText(row, 0);
               outcome.succeeded = sqlite3_column_int(row, 2);
               outcome.failed = sqlite3_column_int(row, 3);
               outcome.not_started = sqlite3_column_int(row, 4);
               steps.emplace_back(sqlite3_column_int64(row, 1), std::move(outcome));
             });
  std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& step : steps) {
    auto& outcome = step.second;
    ForEachRow(database_,
               "SELECT result, COUNT(*) AS n FROM records WHERE step = ?1 AND result IS NOT NULL "
               "GROUP BY result ORDER BY n DESC, result LIMIT 5",
               {outcome.step}, [&](sqlite3_stmt* row) {
                 outcome.top_results.emplace_back(ColumnText(row, 0), sqlite3_column_int(row, 1));
               });
    data.steps.push_back(std::move(outcome));
  }
  data.steps_not_shown =
      static_cast<size_t>(SingleNumber(database_, "SELECT COUNT(DISTINCT step) FROM records")) - data.steps.size();

  data.downloads = DurationsPerDay(database_, "download_time");
  data.unpacks = DurationsPerDay(database_, "extraction_time");
  data.application_versions = VersionsPerDay(database_, "UpdateZelkStep");
  data.launcher_versions = VersionsPerDay(database_, "SelfUpdateStep");
  return data;
}
