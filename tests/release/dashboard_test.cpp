// The dashboard page from stored records (what each chart holds, hostile texts kept inert), and
// its place in `zelk-release serve` (only for holders of the publisher key) and `report --html`.
#include "dashboard.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sqlite3.h>

#include <regex>

#include "dashboard_route.h"
#include "dashboard_seed.h"
#include "record_store.h"
#include "serve_process.h"
#include "server.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kReceivedAt = "2026-11-30T00:00:00.000Z";

// The figures of a store holding `uploads`, received on 2026-11-30.
DashboardData Summarize(const std::vector<std::vector<std::string>>& uploads) {
  // Each call gets its own temporary folder, so every summary starts from an empty store and the
  // cases of a loop never see each other's records.
  TempFolder folder;
  RecordStore store(folder / "analytics.sqlite3");
  // A refused upload fails the test but does not stop it: the summary is still taken from whatever
  // was stored.
  for (const auto& upload : uploads) EXPECT_TRUE(store.StoreUpload(upload, kReceivedAt));
  // The store is destroyed before the folder because members and locals are destroyed in reverse
  // order, so its file is closed before the folder is removed.
  return store.Summarize();
}

// "label=value" of each element of `kind` ("rect" or "circle") with data-series `series` inside
// the chart whose id is `chart`.
std::vector<std::string> ChartData(const std::string& html, const std::string& chart, const std::string& kind,
                                   const std::string& series) {
  const size_t start = html.find("id=\"" + chart + "\"");
  // A missing chart yields one readable marker string instead of an empty list, so the failing
  // EXPECT_EQ names the absent chart.
  if (start == std::string::npos) return {"(no chart " + chart + ")"};
  // If no closing tag follows, find returns npos and substr clamps the huge length to the end of
  // the page, so the rest of the page is searched.
  const std::string svg = html.substr(start, html.find("</svg>", start) - start);
  std::vector<std::string> data;
  // The pattern needs data-series, data-label and data-value in exactly this order inside one
  // element of the given kind. The values are taken as written in the HTML, so escaped text is
  // compared still escaped.
  const std::regex element("<" + kind + R"re( [^>]*data-series="([^"]*)" data-label="([^"]*)" data-value="([^"]*)")re");
  for (std::sregex_iterator it(svg.begin(), svg.end(), element), end; it != end; ++it) {
    // Only elements of the wanted series are kept, in page order; for example
    // data-label="2026-11-02" data-value="3" becomes "2026-11-02=3".
    if ((*it)[1] == series) data.push_back((*it)[2].str() + "=" + (*it)[3].str());
  }
  return data;
}

using Strings = std::vector<std::string>;

}  // namespace

// The durations of a day: the median is the mean of the middle two for an even count, the 90th
// percentile the nearest rank.
TEST(DashboardTest, PercentilesAndMedians) {
  const struct {
    std::vector<double> values;
    double median, p90;
  } cases[] = {
      {{3}, 3, 3},
      {{4, 1}, 2.5, 4},
      {{5, 1, 3}, 3, 5},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5.5, 9},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100}, 6, 10},  // rank ceil(9.9) = 10
      {{0.25, 0.5}, 0.375, 0.5},
  };
  // Each case is one upload whose records all share one date, so exactly one day of download
  // durations is expected.
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (const double value : c.values) {
      lines.push_back(nlohmann::json{{"step_type", "class UpdateZelkStep"}, {"date", "2026-11-01T10:00:00Z"},
                                     {"download_time", value}}.dump());
    }
    // Worked case {4, 1}: sorted to 1, 4, the median is (1 + 4) / 2 = 2.5 and the nearest rank
    // ceil(0.9 * 2) = 2 picks 4. For ten values the rank ceil(9) = 9 picks 9.
    const DashboardData data = Summarize({lines});
    ASSERT_EQ(data.downloads.size(), 1u);
    EXPECT_EQ(data.downloads[0].count, static_cast<int>(c.values.size()));
    // Exact comparison of doubles holds because every expected value is exact in binary, such as
    // (0.25 + 0.5) / 2 = 0.375.
    EXPECT_EQ(data.downloads[0].median, c.median);
    EXPECT_EQ(data.downloads[0].p90, c.p90);
  }
  // A zero download time adds no duration, so no day entry appears at all.
  EXPECT_TRUE(Summarize({{R"({"step_type":"class UpdateZelkStep","download_time":0})"}}).downloads.empty())
      << "no download, no duration";
}

TEST(DashboardTest, SummarizesRunsStepsDurationsAndVersions) {
  auto uploads = dashboard_seed::Uploads();
  // One extra upload of two lines that are not JSON objects: "[1]" parses but is an array.
  uploads.push_back({"not json", "[1]"});
  const DashboardData data = Summarize(uploads);

  // 8 runs of 4 lines each give 32 records, plus the 2 unreadable lines, for 34.
  EXPECT_EQ(data.records, 34u);
  EXPECT_EQ(data.unreadable, 2u);
  EXPECT_EQ(data.runs, 8u);
  EXPECT_EQ(data.installations, 3u);
  EXPECT_EQ(data.days, (Strings{"2026-11-01", "2026-11-02", "2026-11-03"}));
  ASSERT_EQ(data.runs_per_day.size(), 3u);
  // The middle day has runs of A, B and C, so its count is 3; the first day has only A and B, so 2
  // installations.
  EXPECT_EQ(data.runs_per_day[1].value, 3);
  EXPECT_EQ(data.installations_per_day[0].value, 2);

  ASSERT_EQ(data.steps.size(), 4u);
  // Steps keep the order their records came in: install, self-update, update, launch. The "class "
  // prefix is dropped from the name.
  const StepOutcomes& update = data.steps[2];
  EXPECT_EQ(update.step, "UpdateZelkStep");
  // The 6 successes are A on all three days, B on the second and third, and C on the third. B's
  // first day is the 1 failure. C's second day has no update result, which makes the 1 not
  // started.
  EXPECT_EQ(update.succeeded, 6);
  EXPECT_EQ(update.failed, 1);
  EXPECT_EQ(update.not_started, 1);
  EXPECT_EQ(update.top_results, (std::vector<std::pair<std::string, int>>{
                                    {"succeeded", 6}, {"Update failed: Could not download", 1}}));

  // Only days with a nonzero download time get an entry: A's 2 s on the first day (B's failed 0 is
  // left out) and B's 4 s on the second.
  ASSERT_EQ(data.downloads.size(), 2u);
  EXPECT_EQ(data.downloads[1].day, "2026-11-02");
  EXPECT_EQ(data.downloads[1].median, 4.0);
  EXPECT_EQ(data.unpacks[0].p90, 1.0);

  // 1.1 is listed first as the version reported most. On the first day A ends on 1.1 and B stays
  // on 1.0. On the second day C, with no version, is not counted.
  EXPECT_EQ(data.application_versions.versions, (Strings{"1.1", "1.0"}));
  ASSERT_EQ(data.application_versions.days.size(), 3u);
  EXPECT_EQ(data.application_versions.days[0].second, (std::map<std::string, int>{{"1.0", 1}, {"1.1", 1}}));
  EXPECT_EQ(data.application_versions.days[1].second, (std::map<std::string, int>{{"1.1", 2}}));
  // On the third day only A reports launcher 6; B and C stay on 5.
  EXPECT_EQ(data.launcher_versions.days[2].second, (std::map<std::string, int>{{"5", 2}, {"6", 1}}));
}

// Only the five most common texts, most common first; a record without a date counts on the day
// it was received.
TEST(DashboardTest, FiveMostCommonResultsAndReceiveDayFallback) {
  std::vector<std::string> lines;
  // Six texts with counts 1 to 6, so exactly one, "a" with a single record, falls outside the top
  // five.
  const std::pair<const char*, int> texts[] = {{"a", 1}, {"b", 6}, {"c", 2}, {"d", 5}, {"e", 3}, {"f", 4}};
  for (const auto& [text, count] : texts) {
    for (int i = 0; i < count; ++i) {
      lines.push_back(nlohmann::json{{"step_type", "class LaunchZelkStep"}, {"result", text}}.dump());
    }
  }
  const DashboardData data = Summarize({lines});
  ASSERT_EQ(data.steps.size(), 1u);
  EXPECT_EQ(data.steps[0].top_results,
            (std::vector<std::pair<std::string, int>>{{"b", 6}, {"d", 5}, {"f", 4}, {"e", 3}, {"c", 2}}));
  // None of these records carries a date, so the receive time of kReceivedAt supplies their only
  // day.
  EXPECT_EQ(data.days, Strings{"2026-11-30"});
  // None of these launch-only records counts as a run.
  EXPECT_EQ(data.runs, 0u);
}

// Uploads that make up step names and versions by the thousand bound neither the page nor the
// work: the steps and versions with the most records are shown, in the order they came, and the
// rest are counted.
TEST(DashboardTest, MadeUpStepNamesAndVersionsAreBounded) {
  std::vector<std::string> lines;
  const auto record = [](const std::string& step, const std::string& version) {
    // The version also serves as the installation id, so each launcher version comes from its own
    // installation.
    return nlohmann::json{{"step_type", "class " + step}, {"installation_id", version}, {"old_version", version},
                          {"date", "2026-11-01T10:00:00Z"}, {"result", "succeeded"}}.dump();
  };
  // Two real steps first, each with three records; then 3,000 made-up names, one record each.
  for (int i = 0; i < 3; ++i) lines.push_back(record("SelfUpdateStep", "6"));
  for (int i = 0; i < 3; ++i) lines.push_back(record("InstallStep", ""));
  for (int i = 0; i < 3000; ++i) lines.push_back(record("Made" + std::to_string(i), ""));
  // 30 launcher versions from 30 installations, the last ten of them twice as often.
  for (int i = 0; i < 30; ++i) {
    for (int n = 0; n < (i >= 20 ? 2 : 1); ++n) lines.push_back(record("SelfUpdateStep", "v" + std::to_string(i)));
  }
  const DashboardData data = Summarize({lines});
  // The 2952 in the message below gives 3000 - (kMaxStepsShown - 2) = 2952, so kMaxStepsShown is
  // 50 and 48 made-up names are shown.
  ASSERT_EQ(data.steps.size(), kMaxStepsShown);
  EXPECT_EQ(data.steps[0].step, "SelfUpdateStep");
  // 3 records of version "6", plus v0 to v19 once (20) and v20 to v29 twice (20), make 43
  // self-update successes.
  EXPECT_EQ(data.steps[0].succeeded, 3 + 40);
  EXPECT_EQ(data.steps[1].step, "InstallStep");
  EXPECT_EQ(data.steps[2].step, "Made0") << "then the first made-up names, in the order they came";
  EXPECT_EQ(data.steps_not_shown, 3000u - (kMaxStepsShown - 2));
  EXPECT_NE(RenderDashboard(data, "now").find("2952 other step names with fewer records are not shown."),
            std::string::npos);

  const Adoption& launcher = data.launcher_versions;
  // The extra entry is kOtherVersions. Shown are "6" (3 records), v20 to v29 (2 each), and then,
  // by arrival, v0 to v8. In arrival order this puts v8 at index 9 and v20 at 10.
  ASSERT_EQ(launcher.versions.size(), kMaxVersionsShown + 1);
  EXPECT_EQ(launcher.versions.front(), "6") << "the versions most reported, in the order they came";
  EXPECT_EQ(launcher.versions[1], "v0") << "ties broken by who came first";
  EXPECT_EQ(launcher.versions[9], "v8");
  EXPECT_EQ(launcher.versions[10], "v20");
  EXPECT_EQ(launcher.versions[kMaxVersionsShown - 1], "v29");
  EXPECT_EQ(launcher.versions.back(), kOtherVersions);
  ASSERT_EQ(launcher.days.size(), 1u);
  // Day counts are installations, not records: the three "6" records count once, and the 11
  // versions v9 to v19 fall into the other bucket.
  EXPECT_EQ(launcher.days[0].second.at(kOtherVersions), 11) << "v9 to v19, one installation each";
  EXPECT_EQ(launcher.days[0].second.at("6"), 1);
}

// A store an older version wrote holds the records alone: opening it gives them their fields once,
// and its figures are those of the same records stored now.
TEST(DashboardTest, AStoreOfAnOlderVersionIsSummarizedToo) {
  TempFolder folder;
  const fs::path file = folder / "analytics.sqlite3";
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &database), SQLITE_OK);
  // The table has only the columns of a store from before any derived fields, so RecordStore must
  // add them when it opens the file.
  ASSERT_EQ(sqlite3_exec(database,
                         "CREATE TABLE records (id INTEGER PRIMARY KEY, upload INTEGER NOT NULL, "
                         "received_at TEXT NOT NULL, record TEXT NOT NULL)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(database, "INSERT INTO records (upload, received_at, record) VALUES (?, ?, ?)", -1,
                               &insert, nullptr),
            SQLITE_OK);
  auto uploads = dashboard_seed::Uploads();
  uploads.push_back({"not json", "[1]"});
  // Upload numbers start at 1, one per upload, as the store numbers them.
  int upload = 0;
  for (const auto& lines : uploads) {
    ++upload;
    for (const std::string& line : lines) {
      sqlite3_bind_int(insert, 1, upload);
      // SQLITE_STATIC is enough for a string literal that lives for the whole program; the line is
      // bound with SQLITE_TRANSIENT so SQLite keeps its own copy.
      sqlite3_bind_text(insert, 2, kReceivedAt, -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, line.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      // Reset lets the same prepared statement run again; the next iteration binds all three
      // parameters anew.
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  // The connection is closed before RecordStore opens the file, so the upgrade is not done beside
  // a second open handle.
  sqlite3_close(database);

  RecordStore store(file);
  // Comparing the rendered pages checks every figure at once against a freshly filled store of the
  // same uploads.
  EXPECT_EQ(RenderDashboard(store.Summarize(), "now"), RenderDashboard(Summarize(uploads), "now"));
  EXPECT_EQ(store.Summarize().unreadable, 2u);
  EXPECT_TRUE(store.StoreUpload({R"({"step_type":"class InstallStep"})"}, kReceivedAt));
  EXPECT_EQ(store.Summarize().runs, 9u);
  // Nine old uploads were written, so the next upload takes number 10 and continues after the
  // highest stored one.
  EXPECT_EQ(store.ReadAll().back().upload, upload + 1);
}

TEST(DashboardTest, ChartsHoldTheFiguresAndRecordTextsStayText) {
  // The rendered time text "now" is fixed, so pages compare equal and chart data is the only
  // variable.
  const std::string html = RenderDashboard(Summarize(dashboard_seed::Uploads()), "now");

  EXPECT_EQ(ChartData(html, "runs-per-day", "rect", "runs"),
            (Strings{"2026-11-01=2", "2026-11-02=3", "2026-11-03=3"}));
  EXPECT_EQ(ChartData(html, "installations-per-day", "rect", "installations"),
            (Strings{"2026-11-01=2", "2026-11-02=3", "2026-11-03=3"}));
  EXPECT_EQ(ChartData(html, "download-durations", "circle", "median"),
            (Strings{"2026-11-01=2", "2026-11-02=4"}));
  // The first day's 90th percentile is A's 1 s alone, because B's zero extraction is left out.
  EXPECT_EQ(ChartData(html, "unpack-durations", "circle", "90th percentile"),
            (Strings{"2026-11-01=1", "2026-11-02=2"}));
  EXPECT_EQ(ChartData(html, "application-versions", "rect", "1.1"),
            (Strings{"2026-11-01=1", "2026-11-02=2", "2026-11-03=3"}));
  EXPECT_EQ(ChartData(html, "application-versions", "rect", "1.0"), (Strings{"2026-11-01=1"}));
  EXPECT_EQ(ChartData(html, "launcher-versions", "rect", "6"), (Strings{"2026-11-03=1"}));
  EXPECT_EQ(ChartData(html, "results-2", "rect", "UpdateZelkStep"),
            (Strings{"succeeded=6", "Update failed: Could not download=1"}));
  EXPECT_EQ(ChartData(html, "results-3", "rect", "LaunchZelkStep"),
            (Strings{"succeeded=6", "&lt;img src=x onerror=alert(1)&gt; &amp; &quot;quoted&quot;=1"}));

  // No raw tag from record text and no script appear anywhere in the page.
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("http:"), std::string::npos) << "nothing is loaded from elsewhere";
  EXPECT_EQ(html.find("https:"), std::string::npos);

  const std::string empty = RenderDashboard(Summarize({}), "now");
  EXPECT_NE(empty.find("No analytics records stored yet."), std::string::npos);
  // An empty store renders the notice and draws no chart at all.
  EXPECT_EQ(empty.find("<svg"), std::string::npos);
}

class DashboardServeTest : public ::testing::Test {
 protected:
  DashboardServeTest() {
    // The manifest gives the server a release folder to serve beside the dashboard.
    fs::create_directories(release / "core");
    WriteFile(release / "core" / "ZelkRelease.txt", "1.1\nhttps://example.invalid/zelk.zip\n");
    fs::create_directories(data);
    RecordStore store(data / "analytics.sqlite3");
    // Records are stamped with the current time, so any that had no date would fall on today.
    for (const auto& upload : dashboard_seed::Uploads()) EXPECT_TRUE(store.StoreUpload(upload, UtcNowText()));
  }

  std::unique_ptr<httplib::SSLClient> Client(const ServeProcess& server) const {
    const std::string url = server.base_url();
    // The port is the text after the last ':' of the base URL; the host is always the loopback
    // address.
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    client->set_ca_cert_path(server.ca_file().c_str());
    // The client trusts only the server's own CA file, so requests go through a verified TLS
    // connection.
    client->enable_server_certificate_verification(true);
    return client;
  }

  // The folder is declared first, so it exists before release and data are built from it (members
  // initialize in declaration order).
  TempFolder folder;
  fs::path release = folder / "release";
  fs::path data = folder / "data";
};

// The publisher key opens the dashboard; the upload key that every launcher carries never does,
// and the publisher key posts no records.
TEST_F(DashboardServeTest, OnlyHoldersOfThePublisherKeySeeTheDashboard) {
  // Two distinct keys are passed: the upload key for launchers and the publisher key for the
  // dashboard.
  ServeProcess server(release, data, {"--api-key", "upload-key", "--publisher-key", "right-key"});
  ASSERT_TRUE(server.started());
  EXPECT_EQ(server.publisher_key(), "right-key");
  auto client = Client(server);
  // The cookie holds a value derived from the key, never the key itself; the case of the raw key
  // as the cookie must be refused.
  const std::string cookie = "zelk_dashboard=" + DashboardCookieValue("right-key");

  const struct {
    const char* name;
    httplib::Headers headers;
    int status;
  } gets[] = {
      {"the key header", {{"ApiKey", "right-key"}}, 200},
      {"the cookie", {{"Cookie", "other=1; " + cookie}}, 200},
      {"nothing", {}, 401},
      {"a wrong key header", {{"ApiKey", "wrong-key"}}, 401},
      {"the launchers' upload key", {{"ApiKey", "upload-key"}}, 401},
      {"a cookie of the upload key", {{"Cookie", "zelk_dashboard=" + DashboardCookieValue("upload-key")}}, 401},
      {"the key itself as the cookie", {{"Cookie", "zelk_dashboard=right-key"}}, 401},
      {"a cookie of another key", {{"Cookie", "zelk_dashboard=" + DashboardCookieValue("wrong-key")}}, 401},
  };
  // Every answer, granted or refused, must carry no-store and a policy of default-src 'none'. The
  // body shows chart and step names only with status 200.
  for (const auto& c : gets) {
    SCOPED_TRACE(c.name);
    auto response = client->Get(kDashboardPath, c.headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->get_header_value("Cache-Control"), "no-store");
    EXPECT_NE(response->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
    EXPECT_EQ(response->body.find("<svg") != std::string::npos, c.status == 200);
    EXPECT_EQ(response->body.find("UpdateZelkStep") != std::string::npos, c.status == 200);
  }

  // A browser: the key once (a form post or the address), then the cookie.
  const std::string expected_cookie =
      cookie + "; Path=/_dashboard; Max-Age=43200; HttpOnly; Secure; SameSite=Strict";
  // The key in the query string is answered with a redirect to the bare path plus the cookie, so
  // the key does not stay in the address.
  auto granted = client->Get("/_dashboard?key=right-key");
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->status, 303);
  EXPECT_EQ(granted->get_header_value("Location"), "/_dashboard");
  EXPECT_EQ(granted->get_header_value("Set-Cookie"), expected_cookie);
  granted = client->Post(kDashboardPath, "key=right-key", "application/x-www-form-urlencoded");
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->status, 303);
  EXPECT_EQ(granted->get_header_value("Set-Cookie"), expected_cookie);
  // Neither a wrong key nor the upload key gets a cookie, whether it comes in the address or in
  // the form.
  for (const std::string wrong : {"wrong", "upload-key"}) {
    for (const bool form : {false, true}) {
      SCOPED_TRACE(wrong + (form ? " in the form" : " in the address"));
      auto refused = form ? client->Post(kDashboardPath, "key=" + wrong, "application/x-www-form-urlencoded")
                          : client->Get("/_dashboard?key=" + wrong);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 401);
      EXPECT_FALSE(refused->has_header("Set-Cookie"));
      EXPECT_NE(refused->body.find("That is not the publisher key."), std::string::npos);
    }
  }
  // The bulk analytics path accepts only upload keys, so the publisher key gets 401.
  const auto posted = client->Post(kAnalyticsBulkPath, {{"ApiKey", "right-key"}}, "{\"a\":1}\n",
                                   "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 401) << "the publisher key is not an upload key";

  // The release folder is served as before beside it.
  auto manifest = client->Get("/core/ZelkRelease.txt");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  // The key never reaches the server's request log: it is printed once, at the start.
  const std::string output = server.Output();
  // The printed line "ZELK_PUBLISHER_KEY=right-key\n" is 29 bytes long. Searching from printed +
  // 28, the line feed, skips this one printing and checks that no later output holds the key.
  const size_t printed = output.find("ZELK_PUBLISHER_KEY=right-key\n");
  ASSERT_NE(printed, std::string::npos) << output;
  EXPECT_EQ(output.find("right-key", printed + 28), std::string::npos) << output;
}

TEST_F(DashboardServeTest, ReportWritesTheSamePageToAFile) {
  const fs::path page = folder / "dashboard.html";
  // The report reads the same data folder the serve fixture filled.
  const ToolResult result = RunReleaseTool({"report", "--data", data.string(), "--html", page.string()});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "Wrote " + page.string() + "\n");
  const std::string html = ReadFile(page);
  EXPECT_EQ(ChartData(html, "runs-per-day", "rect", "runs"),
            (Strings{"2026-11-01=2", "2026-11-02=3", "2026-11-03=3"}));
  // The page is written beside its final name first; no .partial file may remain afterwards.
  EXPECT_FALSE(fs::exists(page.string() + ".partial"));

  const ToolResult empty =
      RunReleaseTool({"report", "--data", (folder / "none").string(), "--html", page.string()});
  ASSERT_EQ(empty.exit_code, 0) << empty.output;
  EXPECT_NE(ReadFile(page).find("No analytics records stored yet."), std::string::npos);

  const ToolResult unwritable =
      RunReleaseTool({"report", "--data", data.string(), "--html", (folder / "no" / "page.html").string()});
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_NE(unwritable.output.find("zelk-release: cannot write"), std::string::npos) << unwritable.output;
}
