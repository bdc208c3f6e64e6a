// The analytics dashboard of `zelk-release`: one self-contained HTML page drawn from the figures
// the record store computes (RecordStore::Summarize), its charts inline SVG drawn here, nothing
// loaded from anywhere else (no script, no font, no image). `serve` shows it to a client holding
// the publisher key; `report --html FILE` writes it to a file.
//
// What it shows, by the day of each record's "date" (else the day it was received), counting the
// records that are JSON objects within the bounds of bulk_body.h:
//   - runs per day: a run reports its first step once (the install step, or the uninstall step
//     of an uninstall run), so those records count the runs;
//   - installations seen: distinct "installation_id" values, in all and per day;
//   - each step's outcomes (succeeded, failed, never started) and its five most common "result"
//     texts (ties in text order), for the kMaxStepsShown step names with the most records;
//   - the application download and unpack durations ("download_time", "extraction_time" of the
//     update step, where one happened): median and 90th percentile per day;
//   - application and launcher version adoption: per day, the installations on each version at
//     the end of their last run that day (the application's new version after a successful
//     update, else the installed one; the launcher's own version). The kMaxVersionsShown versions
//     with the most records are shown each on its own, the others together as kOtherVersions.
//
// Every chart element carries its data for tools and tests: bars are
// <rect class="bar" data-series=".." data-label="<day or text>" data-value="<n>">, points are
// <circle class="point" data-series=".." data-label="<day>" data-value="<seconds>">.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Bounds that keep the page readable, and its size bounded, whatever names uploads make up.
inline constexpr size_t kMaxStepsShown = 50;
inline constexpr size_t kMaxVersionsShown = 20;
inline constexpr const char* kOtherVersions = "other versions";

struct DayValue {
  std::string day;  // "2024-05-01"
  double value = 0;
};

struct StepOutcomes {
  std::string step;  // without "class "
  int succeeded = 0;
  int failed = 0;
  int not_started = 0;  // no "result": the run ended before the step
  std::vector<std::pair<std::string, int>> top_results;  // at most 5, most common first
};

// The median is the mean of the middle two for an even count; the 90th percentile is the
// nearest rank, the ceil(0.9 * count)-th smallest.
struct DurationDay {
  std::string day;
  int count = 0;
  double median = 0;
  double p90 = 0;
};

// Per day, installations per version.
struct Adoption {
  std::vector<std::string> versions;  // in order of first appearance
  std::vector<std::pair<std::string, std::map<std::string, int>>> days;
};

struct DashboardData {
  size_t records = 0;
  size_t unreadable = 0;  // stored lines that are not JSON objects
  size_t runs = 0;
  size_t installations = 0;
  std::vector<std::string> days;  // every day with a record, ascending
  std::vector<DayValue> runs_per_day;
  std::vector<DayValue> installations_per_day;
  std::vector<StepOutcomes> steps;  // in order of first appearance
  size_t steps_not_shown = 0;       // step names past kMaxStepsShown
  std::vector<DurationDay> downloads;
  std::vector<DurationDay> unpacks;
  Adoption application_versions;
  Adoption launcher_versions;
};

// The page; `generated_at` is shown in its header.
std::string RenderDashboard(const DashboardData& data, const std::string& generated_at);

// Text for HTML element content and quoted attribute values.
std::string HtmlEscape(std::string_view text);
