/*
 * Turns the summarized analytics figures into one self-contained HTML page, its charts inline SVG
 * built by string concatenation. RenderDashboard writes the header and totals, then hands label
 * lists and Series vectors to StackedBarChart or PointChart, and each step's results to
 * HorizontalBars. Both chart kinds share the fixed 760 by 240 frame of the k constants. They open
 * with ChartOpen, draw Axes against a top value rounded by NiceCeiling, and give each label i a
 * slot of equal width across the plot. Every text taken from the data passes through HtmlEscape
 * before it enters markup or an attribute.
 */
#include "dashboard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Series colors, picked by series index through Color, so a series gets the same color in its
// chart and in the legend.
constexpr const char* kPalette[] = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2",
                                    "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac"};

// Wraps around past the last entry, so the eleventh series shares the first one's color.
std::string Color(size_t index) { return kPalette[index % std::size(kPalette)]; }

// Whole numbers print without decimals (3 gives "3"), others with two (2.5 gives "2.50"); the 1e15
// bound sends huge or infinite values to the two-decimal form, and NaN takes that path too because
// it never equals its floor.
std::string Number(double value) {
  char text[32];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%.2f", value);
  }
  return text;
}

// Always one decimal, e.g. 79.8 or 80.0, for SVG positions and sizes.
std::string Coordinate(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A round upper bound for an axis: 1, 2, 5, 10, 20, 50, ...
double NiceCeiling(double value) {
  // A zero or negative maximum (all values missing or zero) still gives a positive top, so the
  // scales computed from it never divide by zero.
  if (value <= 0) return 1;
  // The power of ten at or below the value: for 37, log10 is about 1.57, magnitude is 10 and the
  // loop returns 50; for 0.3 magnitude is 0.1 and the result is 0.5; an exact 100 returns itself.
  const double magnitude = std::pow(10.0, std::floor(std::log10(value)));
  for (double step : {1.0, 2.0, 5.0, 10.0}) {
    if (value <= step * magnitude) return step * magnitude;
  }
  return 10 * magnitude;
}

// One chart series; values is indexed by label position, so it needs at least as many entries as
// the chart has labels.
struct Series {
  std::string name;
  std::vector<double> values;  // one per label; NaN for none
};

// The SVG frame and the margins around the plot, in pixels: the plot spans x 48 to 724 (676 px)
// and y 14 to 194 (180 px).
constexpr double kWidth = 760, kHeight = 240, kLeft = 48, kRight = 36, kTop = 14, kBottom = 46;
// Room for one x label ("2024-05-01" at 11 px) and a gap.
constexpr double kLabelWidth = 76;

// viewBox and size are equal, so one SVG unit is one pixel and the constants above are pixel
// positions.
std::string ChartOpen(const std::string& id, const std::string& title) {
  return "<svg class=\"chart\" id=\"" + HtmlEscape(id) + "\" role=\"img\" aria-label=\"" +
         HtmlEscape(title) + "\" viewBox=\"0 0 " + Number(kWidth) + " " + Number(kHeight) +
         "\" width=\"" + Number(kWidth) + "\" height=\"" + Number(kHeight) + "\">\n";
}

// The y axis with its top value, the baseline and the x labels (every one that has room).
std::string Axes(const std::vector<std::string>& labels, double top, const std::string& unit) {
  std::string svg;
  const double base = kHeight - kBottom;
  svg += "<line class=\"axis\" x1=\"" + Number(kLeft) + "\" y1=\"" + Number(base) + "\" x2=\"" +
         Number(kWidth - kRight) + "\" y2=\"" + Number(base) + "\"/>\n";
  svg += "<line class=\"axis\" x1=\"" + Number(kLeft) + "\" y1=\"" + Number(kTop) + "\" x2=\"" +
         Number(kLeft) + "\" y2=\"" + Number(base) + "\"/>\n";
  // Only the top value and zero are labelled on the y axis; the unit is appended to the top label
  // alone.
  svg += "<text class=\"y-label\" x=\"" + Number(kLeft - 6) + "\" y=\"" + Number(kTop + 4) +
         "\" text-anchor=\"end\">" + HtmlEscape(Number(top) + unit) + "</text>\n";
  svg += "<text class=\"y-label\" x=\"" + Number(kLeft - 6) + "\" y=\"" + Number(base + 4) +
         "\" text-anchor=\"end\">0</text>\n";
  // Each label owns an equal share of the plot width; with no labels there is still one slot, so
  // nothing divides by zero.
  const double slot = (kWidth - kLeft - kRight) / std::max<size_t>(1, labels.size());
  // Draws every n-th label so neighbours do not overlap: with 30 labels a slot is about 22.5 px,
  // ceil(76 / 22.5) is 4, and labels 0, 4, 8, ... are drawn; up to 8 labels every one is drawn.
  const auto every = static_cast<size_t>(std::max(1.0, std::ceil(kLabelWidth / slot)));
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i % every != 0) continue;
    // The slot's centre, the same x at which PointChart places its points and on which
    // StackedBarChart centres its bars.
    const double x = kLeft + slot * (static_cast<double>(i) + 0.5);
    svg += "<text class=\"x-label\" x=\"" + Coordinate(x) + "\" y=\"" + Number(base + 16) +
           "\" text-anchor=\"middle\">" + HtmlEscape(labels[i]) + "</text>\n";
  }
  return svg;
}

std::string Legend(const std::vector<Series>& series) {
  // A chart with a single series gets no legend.
  if (series.size() < 2) return {};
  std::string html = "<p class=\"legend\">";
  for (size_t s = 0; s < series.size(); ++s) {
    html += "<span><i style=\"background:" + Color(s) + "\"></i>" + HtmlEscape(series[s].name) +
            "</span>";
  }
  return html + "</p>\n";
}

// Bars per label, the series stacked.
std::string StackedBarChart(const std::string& id, const std::string& title,
                            const std::vector<std::string>& labels, const std::vector<Series>& series) {
  // The axis top is the highest per-label total over all series, missing values counted as zero.
  double top = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    double sum = 0;
    for (const auto& s : series) sum += std::isnan(s.values[i]) ? 0 : s.values[i];
    top = std::max(top, sum);
  }
  top = NiceCeiling(top);
  std::string svg = ChartOpen(id, title) + Axes(labels, top, "");
  const double base = kHeight - kBottom;
  // Pixels per unit: the plot is 180 px tall, so a top of 50 gives 3.6 px per unit.
  const double scale = (base - kTop) / top;
  const double slot = (kWidth - kLeft - kRight) / std::max<size_t>(1, labels.size());
  // Bars fill 70 % of their slot, centred in it by the (slot - bar) / 2 offset, and are never
  // narrower than 1 px.
  const double bar = std::max(1.0, slot * 0.7);
  for (size_t i = 0; i < labels.size(); ++i) {
    // Each label's stack starts at the baseline and grows upward in series order, so series 0 sits
    // at the bottom.
    double y = base;
    for (size_t s = 0; s < series.size(); ++s) {
      const double value = series[s].values[i];
      // Missing, zero and negative values draw nothing and leave the stack where it is.
      if (std::isnan(value) || value <= 0) continue;
      const double height = value * scale;
      y -= height;
      const double x = kLeft + slot * static_cast<double>(i) + (slot - bar) / 2;
      // data-value carries the value itself, not the pixel height, for tools and tests that read
      // the chart.
      svg += "<rect class=\"bar\" data-series=\"" + HtmlEscape(series[s].name) + "\" data-label=\"" +
             HtmlEscape(labels[i]) + "\" data-value=\"" + Number(value) + "\" x=\"" + Coordinate(x) +
             "\" y=\"" + Coordinate(y) + "\" width=\"" + Coordinate(bar) + "\" height=\"" +
             Coordinate(height) + "\" fill=\"" + Color(s) + "\"><title>" +
             HtmlEscape(labels[i] + " " + series[s].name + ": " + Number(value)) + "</title></rect>\n";
    }
  }
  // The svg element is closed only here, so the axes and every mark land inside it; the legend
  // follows it within the figure.
  return "<figure>" + svg + "</svg>\n" + Legend(series) + "</figure>\n";
}

// A point per label and series, joined by a line.
std::string PointChart(const std::string& id, const std::string& title,
                       const std::vector<std::string>& labels, const std::vector<Series>& series,
                       const std::string& unit) {
  // The top is the single highest value over all series, not a per-label sum as in the stacked
  // chart.
  double top = 0;
  for (const auto& s : series) {
    for (double value : s.values) {
      if (!std::isnan(value)) top = std::max(top, value);
    }
  }
  top = NiceCeiling(top);
  std::string svg = ChartOpen(id, title) + Axes(labels, top, unit);
  const double base = kHeight - kBottom;
  const double scale = (base - kTop) / top;
  const double slot = (kWidth - kLeft - kRight) / std::max<size_t>(1, labels.size());
  for (size_t s = 0; s < series.size(); ++s) {
    std::string line;
    std::string points;
    for (size_t i = 0; i < labels.size(); ++i) {
      const double value = series[s].values[i];
      // A missing value gets neither a circle nor a polyline vertex, so the line runs straight
      // from the value before it to the one after.
      if (std::isnan(value)) continue;
      const double x = kLeft + slot * (static_cast<double>(i) + 0.5);
      const double y = base - value * scale;
      // Polyline points are space-separated "x,y" pairs.
      line += (line.empty() ? "" : " ") + Coordinate(x) + "," + Coordinate(y);
      points += "<circle class=\"point\" data-series=\"" + HtmlEscape(series[s].name) +
                "\" data-label=\"" + HtmlEscape(labels[i]) + "\" data-value=\"" + Number(value) +
                "\" cx=\"" + Coordinate(x) + "\" cy=\"" + Coordinate(y) + "\" r=\"4\" fill=\"" +
                Color(s) + "\"><title>" +
                HtmlEscape(labels[i] + " " + series[s].name + ": " + Number(value) + unit) +
                "</title></circle>\n";
    }
    // The polyline goes in before its series' circles so the points are drawn over it; a series
    // with no values draws neither.
    if (!line.empty()) {
      svg += "<polyline class=\"line\" points=\"" + line + "\" fill=\"none\" stroke=\"" + Color(s) +
             "\" stroke-width=\"2\"/>\n";
    }
    svg += points;
  }
  return "<figure>" + svg + "</svg>\n" + Legend(series) + "</figure>\n";
}

// Horizontal bars, one per row, with the text and the count beside each.
std::string HorizontalBars(const std::string& id, const std::string& title,
                           const std::vector<std::pair<std::string, int>>& rows, const std::string& series) {
  // Rows are 22 px high; texts end 8 px left of x 330, where the bars begin, and the largest count
  // gets a 360 px bar.
  const double row_height = 22, label_width = 330, chart_width = 360;
  // The height grows with the rows, plus 4 px for the 2 px margin above and below: 5 rows give 114
  // px.
  const double height = row_height * static_cast<double>(rows.size()) + 4;
  // Starting at 1 keeps the width division defined when every count is zero.
  int top = 1;
  for (const auto& row : rows) top = std::max(top, row.second);
  std::string svg = "<svg class=\"chart bars\" id=\"" + HtmlEscape(id) + "\" role=\"img\" aria-label=\"" +
                    HtmlEscape(title) + "\" viewBox=\"0 0 760 " + Number(height) + "\" width=\"760\" height=\"" +
                    Number(height) + "\">\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    const double y = row_height * static_cast<double>(i) + 2;
    std::string text = rows[i].first;
    // Long texts are cut for the chart; the full text is in the bar's title.
    if (text.size() > 52) {
      size_t cut = 50;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
      text = text.substr(0, cut) + "\xE2\x80\xA6";
    }
    // Widths are proportional to the largest count: with a top of 40, a count of 10 is 90 px wide.
    const double width = chart_width * rows[i].second / top;
    svg += "<text class=\"row-label\" x=\"" + Number(label_width - 8) + "\" y=\"" + Coordinate(y + 15) +
           "\" text-anchor=\"end\">" + HtmlEscape(text) + "</text>\n";
    // A row whose text is "succeeded" gets the palette's third color; any other text gets the
    // fourth.
    svg += "<rect class=\"bar\" data-series=\"" + HtmlEscape(series) + "\" data-label=\"" +
           HtmlEscape(rows[i].first) + "\" data-value=\"" + std::to_string(rows[i].second) + "\" x=\"" +
           Number(label_width) + "\" y=\"" + Coordinate(y + 2) + "\" width=\"" + Coordinate(std::max(1.0, width)) +
           "\" height=\"" + Number(row_height - 6) + "\" fill=\"" +
           Color(rows[i].first == "succeeded" ? 2 : 3) + "\"><title>" +
           HtmlEscape(rows[i].first + ": " + std::to_string(rows[i].second)) + "</title></rect>\n";
    // The count sits 6 px right of the bar's end, using the same 1 px minimum width as the bar.
    svg += "<text class=\"count\" x=\"" + Coordinate(label_width + std::max(1.0, width) + 6) + "\" y=\"" +
           Coordinate(y + 15) + "\">" + std::to_string(rows[i].second) + "</text>\n";
  }
  return svg + "</svg>\n";
}

std::string AdoptionChart(const std::string& id, const std::string& title, const Adoption& adoption) {
  // With no days there is no chart, only a note.
  if (adoption.days.empty()) return "<p class=\"empty\">No versions reported yet.</p>\n";
  std::vector<std::string> labels;
  std::vector<Series> series;
  // Series follow adoption.versions, so colors keep the versions' order of first appearance.
  for (const auto& version : adoption.versions) series.push_back({version, {}});
  for (const auto& [day, counts] : adoption.days) {
    labels.push_back(day);
    for (auto& s : series) {
      const auto it = counts.find(s.name);
      // A version absent on a day counts 0, which StackedBarChart draws as no segment.
      s.values.push_back(it == counts.end() ? 0 : it->second);
    }
  }
  return StackedBarChart(id, title, labels, series);
}

std::string DurationSection(const std::string& id, const std::string& title,
                            const std::vector<DurationDay>& days) {
  std::string html = "<h3>" + HtmlEscape(title) + "</h3>\n";
  // The heading is written even when no days follow.
  if (days.empty()) return html + "<p class=\"empty\">None reported yet.</p>\n";
  std::vector<std::string> labels;
  Series median{"median", {}};
  Series p90{"90th percentile", {}};
  for (const auto& day : days) {
    labels.push_back(day.day);
    median.values.push_back(day.median);
    p90.values.push_back(day.p90);
  }
  // Two series, so this chart gets a legend; the " s" unit goes on the top axis label and into
  // each point's title.
  html += PointChart(id, title, labels, {median, p90}, " s");
  // The table repeats the chart's per-day figures and adds each day's count, which the chart does
  // not show.
  html += "<table><tr><th>Day</th><th>Count</th><th>Median</th><th>90th percentile</th></tr>\n";
  for (const auto& day : days) {
    html += "<tr><td>" + HtmlEscape(day.day) + "</td><td>" + std::to_string(day.count) + "</td><td>" +
            Number(day.median) + " s</td><td>" + Number(day.p90) + " s</td></tr>\n";
  }
  return html + "</table>\n";
}

// Inlined into the page's style element; its class names match the ones the chart functions write.
constexpr const char* kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:24px auto;max-width:820px;color:#222;background:#fafafa}
h1{font-size:22px;margin:0 0 4px}h2{font-size:18px;margin:28px 0 8px;border-bottom:1px solid #ddd}
h3{font-size:15px;margin:16px 0 6px}.generated{color:#777;margin:0 0 16px}
.totals{display:flex;gap:16px}.totals div{background:#fff;border:1px solid #ddd;padding:8px 14px}
.totals b{display:block;font-size:22px}figure{margin:0}svg.chart{background:#fff;border:1px solid #ddd}
.axis{stroke:#888}.x-label,.y-label,.row-label,.count{font-size:11px;fill:#444}
.legend span{margin-right:14px}.legend i{display:inline-block;width:10px;height:10px;margin-right:4px}
table{border-collapse:collapse;margin:8px 0}td,th{border:1px solid #ddd;padding:2px 8px;text-align:left}
.empty{color:#777}
)";

}  // namespace

// Replaces the five characters that are special in element content and in single- or double-quoted
// attributes; every other byte, UTF-8 included, is copied unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string escaped;
  // Reserves the input size because most texts need no escaping; longer output just grows the
  // string.
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// Writes the header and totals, then the sections in a fixed order: runs and installations per
// day, step outcomes, durations, version adoption.
std::string RenderDashboard(const DashboardData& data, const std::string& generated_at) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<title>Zelk Go analytics</title>\n<style>" +
      std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>Zelk Go analytics</h1>\n";
  html += "<p class=\"generated\">" + HtmlEscape(generated_at) + "</p>\n";
  html += "<div class=\"totals\"><div id=\"total-runs\"><b>" + std::to_string(data.runs) +
          "</b>runs</div><div id=\"total-installations\"><b>" + std::to_string(data.installations) +
          "</b>installations seen</div><div id=\"total-records\"><b>" + std::to_string(data.records) +
          "</b>records</div></div>\n";
  // The unreadable count appears only when it is nonzero.
  if (data.unreadable > 0) {
    html += "<p class=\"empty\">" + std::to_string(data.unreadable) + " stored records could not be read.</p>\n";
  }
  // Without days the page ends after the totals, so steps, durations and versions are left out as
  // well.
  if (data.days.empty()) {
    return html + "<p class=\"empty\">No analytics records stored yet.</p>\n</body>\n</html>\n";
  }

  std::vector<std::string> labels;
  Series runs{"runs", {}};
  Series installations{"installations", {}};
  // runs_per_day and installations_per_day are read by each day's position, so each needs an entry
  // for every day in the same order; their own day fields are not read.
  for (size_t i = 0; i < data.days.size(); ++i) {
    labels.push_back(data.days[i]);
    runs.values.push_back(data.runs_per_day[i].value);
    installations.values.push_back(data.installations_per_day[i].value);
  }
  // Each daily figure is a stacked chart of one series: plain bars, no legend.
  html += "<h2>Runs per day</h2>\n" + StackedBarChart("runs-per-day", "Runs per day", labels, {runs});
  html += "<h2>Installations seen per day</h2>\n" +
          StackedBarChart("installations-per-day", "Installations seen per day", labels, {installations});

  html += "<h2>Steps</h2>\n";
  for (size_t i = 0; i < data.steps.size(); ++i) {
    const StepOutcomes& step = data.steps[i];
    html += "<h3>" + HtmlEscape(step.step) + "</h3>\n<p class=\"outcomes\">" +
            std::to_string(step.succeeded) + " succeeded, " + std::to_string(step.failed) + " failed, " +
            std::to_string(step.not_started) + " not started</p>\n";
    if (!step.top_results.empty()) {
      // Chart ids are numbered by step position (results-0, results-1, ...), so they differ
      // whatever the step names are.
      html += HorizontalBars("results-" + std::to_string(i), step.step + ": most common results",
                             step.top_results, step.step);
    }
  }
  if (data.steps_not_shown > 0) {
    html += "<p class=\"empty\" id=\"steps-not-shown\">" + std::to_string(data.steps_not_shown) +
            " other step names with fewer records are not shown.</p>\n";
  }

  html += "<h2>Application download and unpack</h2>\n";
  html += DurationSection("download-durations", "Download", data.downloads);
  html += DurationSection("unpack-durations", "Unpack", data.unpacks);

  html += "<h2>Application versions</h2>\n<p>Installations per version at the end of their last run "
          "of the day.</p>\n" +
          AdoptionChart("application-versions", "Application versions", data.application_versions);
  html += "<h2>Launcher versions</h2>\n" +
          AdoptionChart("launcher-versions", "Launcher versions", data.launcher_versions);
  return html + "</body>\n</html>\n";
}
