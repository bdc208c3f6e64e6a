/*
 * Prints stored analytics records as two text tables. The first has one row per record, in the
 * given order. The second has one row per step, in the order steps first appear, with its record
 * count, failures and median duration. Each record goes through ParseBoundedRecord. Each cell goes
 * through Printable, which replaces control characters and cuts long text. Columns are padded by
 * code-point count, so the layout assumes each code point takes one column.
 */
#include "report.h"

#include "bulk_body.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace {

using nlohmann::json;

// The longest text a cell shows, in code points; a longer one is cut and ends with "...".
constexpr size_t kMaxCellWidth = 120;

// Control characters (C0, DEL and the C1 range, which some terminals obey in UTF-8) become '?'.
std::string Printable(const std::string& text) {
  std::string clean;
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). Once the count passes
    // kMaxCellWidth, the rest is dropped and "..." is added, so a cell shows at most 120 code
    // points plus the ellipsis.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80 && ++width > kMaxCellWidth) {
      clean += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    // A tab or newline inside a value would break the table row, so it becomes '?'.
    if (c < 0x20 || c == 0x7f) {
      clean += '?';
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F; the pair becomes one '?'
      // and the second byte is skipped.
      clean += '?';
      ++i;
    } else {
      clean += text[i];
    }
  }
  return clean;
}

// Code points, for padding.
size_t Width(const std::string& text) {
  // Uses the same lead-byte count as Printable, so a cleaned cell measures at most kMaxCellWidth +
  // 3.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

// A non-string value is dumped compactly, so the number 3 shows as "3"; a missing key shows
// `missing`.
std::string Text(const json& record, const char* key, const std::string& missing = "-") {
  const auto it = record.find(key);
  if (it == record.end()) return missing;
  // Invalid UTF-8 in a stored record is shown replaced, not thrown over.
  return Printable(it->is_string() ? it->get<std::string>()
                                   : it->dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

void PrintTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                std::ostream& out) {
  std::vector<size_t> widths(header.size());
  for (size_t c = 0; c < header.size(); ++c) widths[c] = Width(header[c]);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Width(row[c]));
  }
  auto print_row = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Each cell but the last is followed by padding that brings it to its column's widest cell,
      // plus two spaces; the last is not padded, so lines have no trailing spaces.
      if (c + 1 < row.size()) line += std::string(widths[c] - Width(row[c]) + 2, ' ');
    }
    out << line << '\n';
  };
  print_row(header);
  std::vector<std::string> rule;
  for (size_t width : widths) rule.push_back(std::string(width, '-'));
  print_row(rule);
  for (const auto& row : rows) print_row(row);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  // Callers must pass a non-empty vector. An even count averages the two middle values: {1, 4, 2,
  // 8} sorts to {1, 2, 4, 8} and gives 3.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct StepSummary {
  int records = 0;
  int failures = 0;
  std::vector<double> durations;
};

}  // namespace

void PrintReport(const std::vector<StoredRecord>& records, std::ostream& out) {
  if (records.empty()) {
    out << "No analytics records stored yet.\n";
    return;
  }
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> step_order;
  std::map<std::string, StepSummary> summaries;
  for (const StoredRecord& stored : records) {
    // Records reach the store through the server's bounds, but the store is a file anyone with
    // access may have written: a record beyond them is shown as unreadable, not parsed.
    const std::optional<json> parsed = ParseBoundedRecord(stored.record);
    if (!parsed) {
      rows.push_back({Printable(stored.received_at), "-", "(unreadable record)", "-", "-", "-"});
      // Unreadable records appear in the first table but are left out of the per-step summary.
      continue;
    }
    const json& record = *parsed;
    std::string step = Text(record, "step_type");
    // A leading "class " is stripped, so "class Foo" and "Foo" are counted as one step.
    if (step.starts_with("class ")) step.erase(0, 6);
    const auto duration = record.find("step_duration");
    const bool has_duration = duration != record.end() && duration->is_number();
    // The date falls back to the receive time when the record has none.
    rows.push_back({Text(record, "date", Printable(stored.received_at)),
                    Text(record, "installation_id"), step, Text(record, "final_state"),
                    Text(record, "result"),
                    has_duration ? Seconds(duration->get<double>()) : "-"});

    // Keeps first-seen order, since iterating the map would give steps sorted by name.
    if (!summaries.contains(step)) step_order.push_back(step);
    StepSummary& summary = summaries[step];
    ++summary.records;
    const auto result = record.find("result");
    // Any result other than the string "succeeded" counts as a failure, including non-string
    // values; a record with no result key does not.
    if (result != record.end() && *result != "succeeded") ++summary.failures;
    if (has_duration) summary.durations.push_back(duration->get<double>());
  }
  PrintTable({"Date", "Installation", "Step", "Final state", "Result", "Duration"}, rows, out);

  out << '\n';
  std::vector<std::vector<std::string>> summary_rows;
  for (const std::string& step : step_order) {
    const StepSummary& summary = summaries[step];
    summary_rows.push_back({step, std::to_string(summary.records), std::to_string(summary.failures),
                            summary.durations.empty() ? "-" : Seconds(Median(summary.durations))});
  }
  PrintTable({"Step", "Records", "Failures", "Median duration"}, summary_rows, out);
}
