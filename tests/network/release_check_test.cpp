/*
 * Checks the steps that turn a release manifest into an update decision. It tests trimming and
 * line splitting of manifest text, first-line reading of the installed version file, the release
 * server address taken from ZELK_RELEASE_SERVER_URL, and the launcher and application checks run
 * against a local HTTPS server. The NetworkTest fixture supplies the certificate, the environment,
 * a temporary folder and a captured log. Each case starts its own server, points the variable at
 * it and clears the log before the check runs, so the expected log holds only that check's lines.
 * Versions are compared as plain text, so any difference asks for an update, an older version
 * included.
 */
#include "network/release_check.h"

#include <gtest/gtest.h>

#include "network_fixture.h"
#include "base/log.h"

namespace {

// Only space, tab, line feed, vertical tab, form feed and carriage return are cut, and only at the
// two ends. A UTF-8 no-break space, a NUL or a file separator byte stays, and text made only of
// white space becomes empty.
TEST(ManifestTextTest, TrimsExactlyTheSixAsciiWhiteSpaceCharacters) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"  6 ", "6"},
      {" \t\n\v\f\r5\r\n\f\v\t ", "5"},
      {"1 . 2", "1 . 2"},                                   // inside stays
      {"\xC2\xA0" "5\xC2\xA0", "\xC2\xA0" "5\xC2\xA0"},     // no-break space is not ASCII
      {std::string("\0" "5", 2), std::string("\0" "5", 2)}, // nor is NUL white space
      {"\x1C" "5", "\x1C" "5"},
      {" \r\n ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimAsciiWhitespace(c.input), c.expected) << c.input;
}

TEST(ManifestTextTest, SplitsTheFirstTwoLinesAtLineFeeds) {
  const struct {
    std::string manifest;
    std::string line1;
    std::string line2;
  } cases[] = {
      {"5\nhttps://h/a.exe\nignored\n", "5", "https://h/a.exe"},
      {"5\r\nhttps://h/a.exe\r\n", "5\r", "https://h/a.exe\r"},
      {"6", "6", ""},
      {"6\n", "6", ""},
      {"\nurl", "", "url"},
      {"", "", ""},
      {"5\r2\n", "5\r2", ""},  // a lone carriage return does not end a line
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ManifestLine1(c.manifest), c.line1) << c.manifest;
    EXPECT_EQ(ManifestLine2(c.manifest), c.line2) << c.manifest;
  }
}

// Unlike the manifest split, a CR LF pair ends the line and is dropped, so "1.2.3\r\n" gives
// "1.2.3". A carriage return not followed by a line feed stays, so "1.2.3\r\r\n" gives "1.2.3\r".
// Spaces and tabs are not trimmed.
TEST(ManifestTextTest, ReadsTheFirstLineAsTextModeDoes) {
  const struct {
    std::string content;
    std::string line;
  } cases[] = {
      {"1.2.3\r\n", "1.2.3"},   {"1.2.3 \n", "1.2.3 "}, {"1.2.3\n4\n", "1.2.3"},
      {"1.2.3", "1.2.3"},       {"\r\n1.2.3", ""},     {"1.2.3\r\r\n", "1.2.3\r"},
      {" 1.2.3\t\n", " 1.2.3\t"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstTextLine(c.content), c.line) << c.content;
}

using ReleaseCheckTest = NetworkTest;

// The variable is read on each call, so setting it between calls changes the next URL. A value
// that is set but empty is used as it stands, which leaves only the manifest path.
TEST_F(ReleaseCheckTest, TheReleaseServerAddressComesFromTheEnvironmentOnEveryCall) {
  environment_.Unset("ZELK_RELEASE_SERVER_URL");
  EXPECT_EQ(ReleaseServerBaseUrl(), ZELK_DEFAULT_RELEASE_SERVER_URL);
  EXPECT_EQ(ManifestUrl(kZelkManifestPath), ZELK_DEFAULT_RELEASE_SERVER_URL "/core/ZelkRelease.txt");
  environment_.Set("ZELK_RELEASE_SERVER_URL", "https://127.0.0.1:4433");
  EXPECT_EQ(ManifestUrl(kLauncherManifestPath), "https://127.0.0.1:4433/core/LauncherRelease.txt");
  environment_.Set("ZELK_RELEASE_SERVER_URL", "");  // set wins, whatever it holds
  EXPECT_EQ(ManifestUrl(kLauncherManifestPath), "/core/LauncherRelease.txt");
}

TEST_F(ReleaseCheckTest, LauncherCheck) {
  const std::string url = "https://downloads.example.net/ZelkLauncher.exe";
  const struct {
    const char* name;
    int status;
    std::string manifest;
    std::string answer;
    std::string available_version;
    std::vector<LogLine> log;
  } cases[] = {
      {"same version, CR LF", 200, "5\r\n" + url + "\r\n", "", "5",
       {{"class SelfUpdateStep", "info", "Checking versions. Current 5, available 5"},
        {"class SelfUpdateStep", "info", "Update not needed"}}},
      {"padded newer version", 200, "  6 \n" + url + "  \nextra\n", url, "6",
       {{"class SelfUpdateStep", "info", "Checking versions. Current 5, available 6"},
        {"class SelfUpdateStep", "info", "Update needed, url " + url}}},
      {"5.0 is another text", 200, "5.0\n" + url, url, "5.0",
       {{"class SelfUpdateStep", "info", "Checking versions. Current 5, available 5.0"},
        {"class SelfUpdateStep", "info", "Update needed, url " + url}}},
      {"older version", 200, "4\n" + url + "\n", url, "4",
       {{"class SelfUpdateStep", "info", "Checking versions. Current 5, available 4"},
        {"class SelfUpdateStep", "info", "Update needed, url " + url}}},
      {"only line 1", 200, "6", "", "6",
       {{"class SelfUpdateStep", "info", "Checking versions. Current 5, available 6"},
        {"class SelfUpdateStep", "info", "Update needed, url "}}},
      {"line 2 is the marker", 200, "6\n_COULD_NOT_FETCH_UPDATE_\n", "_COULD_NOT_FETCH_UPDATE_", "6",
       {{"class SelfUpdateStep", "info", "Checking versions. Current 5, available 6"},
        {"class SelfUpdateStep", "info", "Update needed, url _COULD_NOT_FETCH_UPDATE_"}}},
  };
  for (const auto& c : cases) {
    HttpsServer server(certificate_);
    server.ServeText("/core/LauncherRelease.txt", c.manifest);
    server.Start();
    // base_url is read after Start, and the variable is set before the check, which reads it again
    // on this call.
    environment_.Set("ZELK_RELEASE_SERVER_URL", server.base_url());
    log_.Clear();
    const Logger logger = CreateLogger("class SelfUpdateStep");
    nlohmann::json record = {{"result", "succeeded"}};

    LauncherReleaseCheck check;
    EXPECT_EQ(check.CheckLauncherRelease(*logger, record), c.answer) << c.name;
    EXPECT_EQ(check.available_version, c.available_version) << c.name;
    EXPECT_EQ(log_.lines("class SelfUpdateStep"), c.log) << c.name;
    EXPECT_EQ(record["result"], "succeeded") << c.name;
    // Each check sends exactly one request, and nothing is retried.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/core/LauncherRelease.txt");
  }
}

// A 404, an empty 200 body and a server that is no longer listening all count as unavailable. The
// check answers kCouldNotFetchUpdate, leaves available_version as it was, writes the message into
// the record's result and logs it once at error level. The application check below treats an empty
// manifest differently.
TEST_F(ReleaseCheckTest, AnUnavailableLauncherManifestAnswersTheMarker) {
  const struct {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"not found", 404, "5\nhttps://h/x.exe\n"},
      {"empty", 200, ""},
      {"no server", 0, ""},
  };
  for (const auto& c : cases) {
    HttpsServer server(certificate_);
    server.server().Get("/core/LauncherRelease.txt",
                        [&c](const httplib::Request&, httplib::Response& response) {
                          response.status = c.status;
                          response.set_content(c.body, "text/plain");
                        });
    server.Start();
    environment_.Set("ZELK_RELEASE_SERVER_URL", server.base_url());
    // Stopping after base_url was taken leaves the variable pointing at an address where nothing
    // answers.
    if (c.status == 0) server.Stop();
    log_.Clear();
    const Logger logger = CreateLogger("class SelfUpdateStep");
    nlohmann::json record = {{"result", "succeeded"}};

    LauncherReleaseCheck check;
    // The preset value shows that a failed fetch does not overwrite available_version.
    check.available_version = "kept";
    EXPECT_EQ(check.CheckLauncherRelease(*logger, record), kCouldNotFetchUpdate) << c.name;
    EXPECT_EQ(check.available_version, "kept") << c.name;
    EXPECT_EQ(record["result"], "Update info for launcher not available") << c.name;
    EXPECT_EQ(log_.lines("class SelfUpdateStep"),
              (std::vector<LogLine>{
                  {"class SelfUpdateStep", "error", "Update info for launcher not available"}}))
        << c.name;
  }
}

TEST_F(ReleaseCheckTest, ApplicationCheck) {
  const std::string url = "https://downloads.example.net/Zelk.zip";
  const struct {
    const char* name;
    std::optional<std::string> version_file;  // nothing: no application folder
    int status;                               // 0: no server
    std::string manifest;
    std::string answer;
    std::string installed;
    std::string available;
    std::string versions_line;
    std::string decision_line;
  } cases[] = {
      {"same version, CR LF both", "1.2.3\r\n", 200, "1.2.3\r\n" + url + "\r\n", "", "1.2.3",
       "1.2.3", "Checking versions. Current 1.2.3, available 1.2.3", "Update not needed"},
      {"trailing space never equals", "1.2.3 ", 200, "1.2.3\n" + url, url, "1.2.3 ", "1.2.3",
       "Checking versions. Current 1.2.3 , available 1.2.3", "Update needed, url " + url},
      {"first installation", std::nullopt, 200, "1.2.3\n" + url + "  \n", url, "", "1.2.3",
       "Checking versions. Current , available 1.2.3", "Update needed, url " + url},
      {"downgrade", "2.0\nsecond line\n", 200, "1.9\n" + url, url, "2.0", "1.9",
       "Checking versions. Current 2.0, available 1.9", "Update needed, url " + url},
      {"only line 1", "1.0", 200, "1.1", "", "1.0", "1.1",
       "Checking versions. Current 1.0, available 1.1", "Update needed, url "},
      {"manifest not found", "1.0", 404, "1.1\n" + url, "", "1.0", "",
       "Checking versions. Current 1.0, available ", "Update needed, url "},
      {"empty manifest", "1.0", 200, "", "", "1.0", "", "Checking versions. Current 1.0, available ",
       "Update needed, url "},
      {"empty version file", "", 404, "", "", "", "", "Checking versions. Current , available ",
       "Update not needed"},
      {"no application folder and no server", std::nullopt, 0, "", "", "", "",
       "Checking versions. Current , available ", "Update not needed"},
      {"braces are not placeholders", "{}", 200, "{}{}\n" + url, url, "{}", "{}{}",
       "Checking versions. Current {}, available {}{}", "Update needed, url " + url},
  };
  for (const auto& c : cases) {
    TempFolder launcher_folder;
    if (c.version_file) {
      // Cases with no version file leave out the Zelk folder as well.
      std::filesystem::create_directory(launcher_folder / "Zelk");
      WriteFile(launcher_folder / "Zelk" / "version.txt", *c.version_file);
    }
    HttpsServer server(certificate_);
    server.server().Get("/core/ZelkRelease.txt",
                        [&c](const httplib::Request&, httplib::Response& response) {
                          response.status = c.status;
                          response.set_content(c.manifest, "text/plain");
                        });
    server.Start();
    environment_.Set("ZELK_RELEASE_SERVER_URL", server.base_url());
    if (c.status == 0) server.Stop();
    log_.Clear();
    const Logger logger = CreateLogger("class UpdateZelkStep");

    ZelkReleaseCheck check(launcher_folder.path());
    // The url member of the result is the answer, while both versions stay readable on the object
    // afterwards.
    EXPECT_EQ(check.CheckZelkRelease(*logger).url, c.answer) << c.name;
    EXPECT_EQ(check.installed_version, c.installed) << c.name;
    EXPECT_EQ(check.available_version, c.available) << c.name;
    const std::string version_path = (launcher_folder / "Zelk" / "version.txt").string();
    // Every check logs three lines in this order: the version file's path at debug level, even
    // when the file does not exist, then the two versions, then the decision. Braces inside a
    // version are written literally.
    EXPECT_EQ(log_.lines("class UpdateZelkStep"),
              (std::vector<LogLine>{{"class UpdateZelkStep", "debug", version_path},
                                    {"class UpdateZelkStep", "info", c.versions_line},
                                    {"class UpdateZelkStep", "info", c.decision_line}}))
        << c.name;
  }
}

// The path exists but is a directory, so it cannot be read as a file, and the installed version
// falls back to empty.
TEST_F(ReleaseCheckTest, InstalledVersionOfAnUnreadableFileIsEmpty) {
  std::filesystem::create_directories(folder_ / "Zelk" / "version.txt");  // a folder, not a file
  const Logger logger = CreateLogger("class UpdateZelkStep");
  EXPECT_EQ(ZelkReleaseCheck(folder_.path()).ReadInstalledVersion(*logger), "");
}

}  // namespace
