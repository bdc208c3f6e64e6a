// The dashboard in a real browser: headless Chromium opens it from `zelk-release serve` over a
// seeded store, the way a publisher does (the key once in the address, then the cookie the
// server set), and the test reads what the charts hold from the page as the browser built it.
#include <gtest/gtest.h>

#include <regex>

#include "dashboard_seed.h"
#include "record_store.h"
#include "serve_process.h"
#include "support/run_command.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;

class DashboardBrowserTest : public ::testing::Test {
 protected:
  DashboardBrowserTest() {
    fs::create_directories(release / "core");
    WriteFile(release / "core" / "ZelkRelease.txt", "1.1\nhttps://example.invalid/zelk.zip\n");
    fs::create_directories(data);
    RecordStore store(data / "analytics.sqlite3");
    for (const auto& upload : dashboard_seed::Uploads()) EXPECT_TRUE(store.StoreUpload(upload, UtcNowText()));
  }

  // Runs headless Chromium on `url` with a fresh profile and no outside traffic of its own, plus
  // `mode` (--dump-dom, --screenshot=...). The local CA is not in the browser's trust store, so
  // certificate errors are ignored: the page comes from 127.0.0.1.
  CommandResult Chromium(const std::string& url, const std::string& mode) {
    const fs::path profile = folder / ("profile-" + std::to_string(++runs_));
    const fs::path home = folder / "home";
    fs::create_directories(home);
    return RunCommand({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                       "--disable-dev-shm-usage", "--disable-background-networking",
                       "--disable-component-update", "--disable-sync", "--no-first-run",
                       "--no-default-browser-check", "--ignore-certificate-errors",
                       "--user-data-dir=" + profile.string(), "--window-size=900,2600", mode, url},
                      {{"HOME", home.string()},
                       {"XDG_CONFIG_HOME", (home / ".config").string()},
                       {"XDG_CACHE_HOME", (home / ".cache").string()}},
                      120);
  }

  TempFolder folder;
  fs::path release = folder / "release";
  fs::path data = folder / "data";
  int runs_ = 0;
};

// "label=value" of each <kind> of data-series `series` in the chart with id `chart`, from the
// browser's own serialisation of the page.
Strings ChartData(const std::string& dom, const std::string& chart, const std::string& kind,
                  const std::string& series) {
  const size_t start = dom.find("id=\"" + chart + "\"");
  if (start == std::string::npos) return {"(no chart " + chart + ")"};
  const std::string svg = dom.substr(start, dom.find("</svg>", start) - start);
  Strings data;
  const std::regex element("<" + kind + R"re( [^>]*data-series="([^"]*)" data-label="([^"]*)" data-value="([^"]*)")re");
  for (std::sregex_iterator it(svg.begin(), svg.end(), element), end; it != end; ++it) {
    if ((*it)[1] == series) data.push_back((*it)[2].str() + "=" + (*it)[3].str());
  }
  return data;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

TEST_F(DashboardBrowserTest, ChromiumShowsTheChartsOfTheStoredRecords) {
  ServeProcess server(release, data, {"--publisher-key", "browser-key"});
  ASSERT_TRUE(server.started());

  // The key in the address: the server swaps it for a cookie and sends the browser on.
  const CommandResult page = Chromium(server.base_url() + "/_dashboard?key=browser-key", "--dump-dom");
  ASSERT_EQ(page.exit_code, 0) << page.output;
  const std::string& dom = page.output;
  EXPECT_NE(dom.find("<h1>Zelk Go analytics</h1>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<b>8</b>runs"), std::string::npos);
  EXPECT_NE(dom.find("<b>3</b>installations seen"), std::string::npos);

  EXPECT_EQ(ChartData(dom, "runs-per-day", "rect", "runs"),
            (Strings{"2026-11-01=2", "2026-11-02=3", "2026-11-03=3"}));
  EXPECT_EQ(ChartData(dom, "download-durations", "circle", "median"),
            (Strings{"2026-11-01=2", "2026-11-02=4"}));
  EXPECT_EQ(ChartData(dom, "download-durations", "circle", "90th percentile"),
            (Strings{"2026-11-01=2", "2026-11-02=4"}));
  EXPECT_EQ(ChartData(dom, "unpack-durations", "circle", "median"),
            (Strings{"2026-11-01=1", "2026-11-02=2"}));
  EXPECT_EQ(ChartData(dom, "application-versions", "rect", "1.1"),
            (Strings{"2026-11-01=1", "2026-11-02=2", "2026-11-03=3"}));
  EXPECT_EQ(ChartData(dom, "launcher-versions", "rect", "5"),
            (Strings{"2026-11-01=2", "2026-11-02=3", "2026-11-03=2"}));
  EXPECT_EQ(ChartData(dom, "results-2", "rect", "UpdateZelkStep"),
            (Strings{"succeeded=6", "Update failed: Could not download=1"}));
  // Axis labels: the days under the bars.
  EXPECT_EQ(Count(dom, "class=\"x-label\""), 3u + 3 + 2 + 2 + 3 + 3);
  EXPECT_NE(dom.find(">2026-11-02</text>"), std::string::npos);

  // The hostile result is text in the page: in attribute values and text nodes, never an element.
  EXPECT_NE(dom.find(">&lt;img src=x onerror=alert(1)&gt; &amp; \"quoted\"</text>"), std::string::npos) << dom;
  EXPECT_EQ(Count(dom, "<img"), Count(dom, "=\"<img"));

  // Without the key: the form, and nothing of the records.
  const CommandResult refused = Chromium(server.base_url() + "/_dashboard", "--dump-dom");
  ASSERT_EQ(refused.exit_code, 0) << refused.output;
  EXPECT_NE(refused.output.find("type=\"password\""), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("<svg"), std::string::npos);
  EXPECT_EQ(refused.output.find("UpdateZelkStep"), std::string::npos);

  // What the publisher sees.
  const fs::path screenshot = folder / "dashboard.png";
  const CommandResult shot =
      Chromium(server.base_url() + "/_dashboard?key=browser-key", "--screenshot=" + screenshot.string());
  ASSERT_EQ(shot.exit_code, 0) << shot.output;
  const std::string png = ReadFile(screenshot);
  ASSERT_GT(png.size(), 10000u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  if (const char* keep = std::getenv("ZELK_DASHBOARD_SCREENSHOT")) fs::copy_file(screenshot, keep, fs::copy_options::overwrite_existing);
}
