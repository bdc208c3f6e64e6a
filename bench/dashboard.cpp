// The analytics dashboard over a large store: the figures (RecordStore::Summarize) and the page,
// as `serve` answers /_dashboard, over
//   1. 250,000, 500,000 and 1,000,000 records of launchers' runs (four records a run, 5,000
//      installations over 90 days, a new application version every ten days);
//   2. 1,000,000 records whose step names (40,000) and versions (250,000) are made up, as a
//      hostile holder of the upload key would send them.
// Each time is the best of three. Targets: 2 s at 1 million records in both shapes, and the time
// per record at 1 million no more than 1.5 times that at 250,000 (no faster than linear growth).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bulk_body.h"
#include "dashboard.h"
#include "record_store.h"
#include "support/temp_folder.h"
#include "table.h"

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr const char* kFailures[] = {"Update failed: Could not download", "Update failed: Could not unpack",
                                     "Could not start Zelk", "Install failed: No space left"};

// Record `index` of the launchers' runs.
std::string RunRecord(size_t index) {
  const size_t run = index / 4;
  const size_t day = run % 90;
  char date[32];
  std::snprintf(date, sizeof date, "2026-%02zu-%02zuT10:00:00Z", 1 + day / 30, 1 + day % 30);
  json record{{"date", date}, {"environment", "Zelk Go"}, {"installation_id", "install-" + std::to_string(run % 5000)},
              {"step_duration", 0.5}};
  const bool fails = run % 17 == 0;
  switch (index % 4) {
    case 0:
      record["step_type"] = "class InstallStep";
      record["result"] = "succeeded";
      break;
    case 1:
      record["step_type"] = "class SelfUpdateStep";
      record["old_version"] = run % 3 == 0 ? "6" : "5";
      record["result"] = "succeeded";
      break;
    case 2:
      record["step_type"] = "class UpdateZelkStep";
      record["old_version"] = "1." + std::to_string(day / 10);
      record["new_version"] = "1." + std::to_string(day / 10 + 1);
      record["download_time"] = 1.0 + static_cast<double>(run % 50) / 10;
      record["extraction_time"] = 0.5 + static_cast<double>(run % 20) / 10;
      record["result"] = fails ? kFailures[run % 2] : "succeeded";
      break;
    default:
      record["step_type"] = "class LaunchZelkStep";
      record["result"] = fails ? kFailures[2 + run % 2] : "succeeded";
  }
  return record.dump();
}

// Record `index` of a flood of made-up names.
std::string HostileRecord(size_t index) {
  json record{{"installation_id", "i" + std::to_string(index)}, {"date", "2026-01-01T00:00:00Z"},
              {"result", "r" + std::to_string(index % 1000)}};
  if (index % 4 == 0) {
    record["step_type"] = "class SelfUpdateStep";
    record["old_version"] = "v" + std::to_string(index);
  } else {
    record["step_type"] = "class S" + std::to_string(index % 40'000);
  }
  return record.dump();
}

// Stores records [from, to) in uploads of the largest size allowed.
void Fill(RecordStore& store, size_t from, size_t to, const std::function<std::string(size_t)>& make) {
  std::vector<std::string> upload;
  for (size_t i = from; i < to; ++i) {
    upload.push_back(make(i));
    if (upload.size() == kMaxRecordsPerUpload || i + 1 == to) {
      if (!store.StoreUpload(upload, "2026-01-01T00:00:00.000Z")) std::fprintf(stderr, "cannot store\n");
      upload.clear();
    }
  }
}

// The best of three: the figures and the page, in seconds.
double TimeDashboard(RecordStore& store, size_t& page_bytes) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const DashboardData data = store.Summarize();
    page_bytes = RenderDashboard(data, "now").size();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  TempFolder folder;
  RecordStore runs(folder / "runs.sqlite3");
  double per_record_first = 0, last = 0;
  size_t stored = 0;
  for (const size_t count : {250'000u, 500'000u, 1'000'000u}) {
    Fill(runs, stored, count, RunRecord);
    stored = count;
    size_t page_bytes = 0;
    last = TimeDashboard(runs, page_bytes);
    const double per_record = last / static_cast<double>(count) * 1e6;
    if (per_record_first == 0) per_record_first = per_record;
    std::printf("dashboard over %zu launchers' records: %.3f s (%.2f us a record, page %zu KiB)\n", count, last,
                per_record, page_bytes / 1024);
  }
  const double growth = last / 1e6 * 1e6 / per_record_first;

  RecordStore hostile(folder / "hostile.sqlite3");
  Fill(hostile, 0, 1'000'000, HostileRecord);
  size_t page_bytes = 0;
  const double flood = TimeDashboard(hostile, page_bytes);
  std::printf("dashboard over 1000000 records of made-up steps and versions: %.3f s (page %zu KiB)\n", flood,
              page_bytes / 1024);
  std::printf("time per record at 1 million / at 250,000: %.2f (target: at most 1.5)\n", growth);

  TableRow("dashboard, 1M launchers' records (s)", Format("%.3f", last), "", "", "< 2", last < 2);
  TableRow("dashboard, 1M made-up names (s)", Format("%.3f", flood), "", "", "< 2", flood < 2);
  TableRow("dashboard time per record, 1M / 250k", Format("%.2f", growth), "", "", "<= 1.5", growth <= 1.5);
  return last < 2 && flood < 2 && growth <= 1.5 ? 0 : 1;
}
