// zelk-release serve as a real process on 127.0.0.1: the release folder through the launcher's
// own transfers, paths that try to leave the folder, the analytics bulk POST with its key and
// body checks, a stop in the middle of uploads, and the report of what was stored.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <thread>

#include "bulk_body.h"
#include "byte_range.h"
#include "network/download.h"
#include "network/utility.h"
#include "record_store.h"
#include "serve_process.h"
#include "server.h"
#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// WriteFile, creating the folders on the way.
void Put(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  WriteFile(file, content);
}

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    fs::create_directories(release / "core");
    Put(release / "core" / "ZelkRelease.txt", "1.0\nhttps://example.invalid/zelk.zip\n");
    // The size is 17 bytes past a whole number of MiB, so a length that is off at the end of the
    // file shows up as a mismatch.
    big_file = std::string(3 * 1024 * 1024 + 17, '\0');
    // The byte values change with the offset, so a body taken from the wrong offset does not
    // compare equal.
    for (size_t i = 0; i < big_file.size(); ++i) big_file[i] = static_cast<char>(i * 7 % 251);
    Put(release / "zelk" / "Zelk-1.0.zip", big_file);
    // outside.txt lies beside the release folder, giving the escape tests something to reach for.
    Put(folder / "outside.txt", "secret");
  }

  std::unique_ptr<httplib::SSLClient> Client(const ServeProcess& server) const {
    const std::string url = server.base_url();
    // This is the same port parsing as PortOf.
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    client->set_ca_cert_path(server.ca_file().c_str());
    // Unlike RawClient, this client checks the server's certificate against the CA file the server
    // printed, so every request also tests that certificate.
    client->enable_server_certificate_verification(true);
    client->set_read_timeout(10, 0);
    return client;
  }

  httplib::Result PostBulk(const ServeProcess& server, const std::string& body,
                           const std::optional<std::string>& key) const {
    httplib::Headers headers{{"Accept", "application/json"}, {"charset", "utf-8"}};
    // With nullopt the ApiKey header is left out entirely, which is not the same as sending an
    // empty key; the rejection table tries both.
    if (key) headers.emplace("ApiKey", *key);
    return Client(server)->Post(kAnalyticsBulkPath, headers, body, "application/json");
  }

  std::vector<StoredRecord> Stored() const {
    // When the data folder has no analytics.sqlite3, nothing is opened and the result is empty.
    if (!fs::exists(data / "analytics.sqlite3")) return {};
    RecordStore store(data / "analytics.sqlite3");
    return store.ReadAll();
  }

  TempFolder folder;
  fs::path release = folder / "release";
  fs::path data = folder / "data";
  std::string big_file;
};

TEST_F(ServeTest, AnswersTheLaunchersTransfersFromTheReleaseFolder) {
  ServeProcess server(release, data);
  ASSERT_TRUE(server.started());
  EXPECT_TRUE(fs::exists(server.ca_file()));
  // Analytics posts go to the same address as release transfers.
  EXPECT_EQ(server.environment().at("ZELK_ANALYTICS_PROXY_URL"), server.base_url());
  EXPECT_TRUE(server.base_url().starts_with("https://127.0.0.1:"));
  ScopedEnvironment environment;
  environment.Set("CURL_CA_BUNDLE", server.ca_file());
  // Proxy variables are removed for this scope so Fetch and Download go straight to 127.0.0.1.
  // CURL_CA_BUNDLE lets them check the printed CA.
  for (const char* name : kProxyEnvironmentVariables) environment.Unset(name);

  EXPECT_EQ(Fetch(server.base_url() + "/core/ZelkRelease.txt"), "1.0\nhttps://example.invalid/zelk.zip\n");
  std::atomic<int32_t> percent{0};
  const fs::path downloaded = folder / "Zelk.zip";
  ASSERT_TRUE(Download(server.base_url() + "/zelk/Zelk-1.0.zip", downloaded.string(), &percent));
  EXPECT_EQ(ReadFile(downloaded), big_file);
  EXPECT_EQ(percent.load(), 100) << "Content-Length announced the size";
  // A name that is not in the release folder makes Download fail.
  EXPECT_FALSE(Download(server.base_url() + "/zelk/Zelk-2.0.zip", downloaded.string(), &percent));

  const auto response = Client(server)->Get("/zelk/Zelk-1.0.zip");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->get_header_value("Content-Length"), std::to_string(big_file.size()));
}

// A download cut short goes on with a range guarded by the file's validator; once the file
// changed, the same request gets the whole new file.
TEST_F(ServeTest, AnswersRangesGuardedByTheFilesValidators) {
  ServeProcess server(release, data);
  ASSERT_TRUE(server.started());
  auto client = Client(server);
  const auto whole = client->Get("/zelk/Zelk-1.0.zip");
  ASSERT_TRUE(whole);
  const std::string etag = whole->get_header_value("ETag");
  const std::string last_modified = whole->get_header_value("Last-Modified");
  EXPECT_TRUE(etag.starts_with("\"") && etag.ends_with("\"")) << etag;
  EXPECT_TRUE(last_modified.ends_with(" GMT")) << last_modified;
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
  const std::string size = std::to_string(big_file.size());

  struct Case {
    std::string range;
    std::string if_range;
    int status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=1000-", etag, 206, "bytes 1000-" + std::to_string(big_file.size() - 1) + "/" + size,
       big_file.substr(1000)},
      {"bytes=10-19", last_modified, 206, "bytes 10-19/" + size, big_file.substr(10, 10)},
      {"bytes=-5", "", 206, "", big_file.substr(big_file.size() - 5)},
      {"bytes=1000-", "\"another\"", 200, "", big_file},
      {"bytes=0-1,5-6", "", 200, "", big_file},
      {"bytes=" + size + "-", etag, 416, "bytes */" + size, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + " If-Range " + c.if_range);
    httplib::Headers headers{{"Range", c.range}};
    if (!c.if_range.empty()) headers.emplace("If-Range", c.if_range);
    const auto response = client->Get("/zelk/Zelk-1.0.zip", headers);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // An empty content_range means the header is not checked, as for the suffix case.
    if (!c.content_range.empty()) {
      EXPECT_EQ(response->get_header_value("Content-Range"), c.content_range);
    }
    if (c.status != 416) {
      // The bodies are compared with == inside EXPECT_TRUE so a failure prints only the size, not
      // megabytes of bytes.
      EXPECT_TRUE(response->body == c.body) << response->body.size();
    }
    if (c.status == 200) {
      EXPECT_FALSE(response->has_header("Content-Range"));
    }
  }

  // The file is replaced: the old validator no longer matches, and the range is not applied.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The new content is two bytes longer than the old, so the file's size changes as well as its
  // bytes.
  Put(release / "zelk" / "Zelk-1.0.zip", big_file + "v2");
  const auto changed = client->Get("/zelk/Zelk-1.0.zip", {{"Range", "bytes=1000-"}, {"If-Range", etag}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_TRUE(changed->body == big_file + "v2");
  EXPECT_NE(changed->get_header_value("ETag"), etag);
}

TEST(ChooseByteRangeTest, OneSatisfiableRangeOrTheWholeFile) {
  struct Case {
    std::string range;
    std::string if_range;
    uint64_t size;
    ByteRangeAnswer expected;
  };
  // With a size of 100: "bytes=-30" gives first 70 and length 30, and "bytes=90-200" clamps the
  // end to 99 for length 10. "bytes=-300" gives all 100. "bytes=-0" and a start of 100 give 416. A
  // reversed, malformed, multi-range or non-bytes request gives 200 with the whole file. An
  // overflowing start is ignored, while an overflowing end is clamped like any end past the file.
  const Case cases[] = {
      {"", "", 100, {200, 0, 100}},
      {"bytes=0-", "", 100, {206, 0, 100}},
      {"bytes=90-", "\"e\"", 100, {206, 90, 10}},
      {"bytes=90-", "Sat, 12 Dec 2026 10:00:00 GMT", 100, {206, 90, 10}},
      {"bytes=90-200", "", 100, {206, 90, 10}},
      {"bytes=-30", "", 100, {206, 70, 30}},
      {"bytes=-300", "", 100, {206, 0, 100}},
      {"bytes=-0", "", 100, {416, 0, 0}},
      {"bytes=100-", "", 100, {416, 0, 0}},
      {"bytes=90-", "\"old\"", 100, {200, 0, 100}},
      {"bytes=9-3", "", 100, {200, 0, 100}},
      {"bytes=a-", "", 100, {200, 0, 100}},
      {"bytes=1-2,4-5", "", 100, {200, 0, 100}},
      {"items=1-", "", 100, {200, 0, 100}},
      {"bytes=99999999999999999999-", "", 100, {200, 0, 100}},
      {"bytes=10-99999999999999999999", "", 100, {206, 10, 90}},
      {"bytes=10-184467440737095516150", "", 100, {206, 10, 90}},
      {"bytes=0-", "", 0, {200, 0, 0}},
  };
  for (const Case& c : cases) {
    const ByteRangeAnswer answer =
        ChooseByteRange(c.range, c.if_range, "\"e\"", "Sat, 12 Dec 2026 10:00:00 GMT", c.size);
    EXPECT_EQ(answer.status, c.expected.status) << c.range << " " << c.if_range;
    EXPECT_EQ(answer.first, c.expected.first) << c.range;
    EXPECT_EQ(answer.length, c.expected.length) << c.range;
  }
  // This is the date used as Last-Modified above, given in seconds since the epoch.
  EXPECT_EQ(HttpDate(1'797'069'600), "Sat, 12 Dec 2026 10:00:00 GMT");
}

TEST_F(ServeTest, NothingOutsideTheReleaseFolderIsServed) {
  fs::create_symlink(folder / "outside.txt", release / "link.txt");
  fs::create_directory_symlink(folder.path(), release / "up");
  Put(release / "zelk" / "Zelk-2.0.zip.partial", "half");
  // A symlink to a file outside, a symlink to the folder above, and two names that look like
  // unfinished writes all sit inside the folder.
  Put(release / "core" / ".ZelkRelease.txt.Ab12Cd", "half");
  ServeProcess server(release, data);
  ASSERT_TRUE(server.started());
  auto client = Client(server);
  // Besides escape attempts, plain and percent-encoded, the list holds folders ("/zelk", "/zelk/",
  // "/"), which are not files and so also get 404.
  for (const std::string path : {"/outside.txt", "/../outside.txt", "/zelk/../../outside.txt",
                                 "/%2e%2e/outside.txt", "/%2E%2E%2Foutside.txt", "/..%2foutside.txt",
                                 "/link.txt", "/up/outside.txt", "/zelk", "/zelk/", "/",
                                 "/zelk/Zelk-2.0.zip.partial", "/core/.ZelkRelease.txt.Ab12Cd",
                                 "/core/./ZelkRelease.txt/.."}) {
    SCOPED_TRACE(path);
    const auto response = client->Get(path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body.find("secret"), std::string::npos);
  }
  const auto inside = client->Get("//core//ZelkRelease.txt");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200) << "empty segments are no escape";
}

TEST(ResolveReleaseFileTest, OnlyRegularFilesInsideTheRoot) {
  TempFolder folder;
  const fs::path root = folder / "root";
  Put(root / "a" / "b.txt", "b");
  Put(folder / "c.txt", "c");
  const fs::path canonical = fs::canonical(root);
  // Only a path starting with '/' that names an existing regular file under the canonical root
  // resolves.
  EXPECT_EQ(ResolveReleaseFile(canonical, "/a/b.txt"), canonical / "a" / "b.txt");
  for (const std::string& path :
       std::vector<std::string>{"", "a/b.txt", "/a", "/../c.txt", "/a/../../c.txt", "/a/./b.txt",
                                std::string("/a/b.txt\0", 9), "/a/missing"}) {
    EXPECT_EQ(ResolveReleaseFile(canonical, path), std::nullopt) << path;
  }
}

TEST_F(ServeTest, StoresWhatTheKeyAndBodyAllowAndNothingElse) {
  // --api-key fixes the key, and the server prints it back.
  ServeProcess server(release, data, {"--api-key", "right-key"});
  ASSERT_TRUE(server.started());
  EXPECT_EQ(server.api_key(), "right-key");

  const std::string good = R"({"step_type":"class InstallStep","result":"succeeded","step_duration":0.5})" "\n"
                           R"({"step_type":"class LaunchZelkStep","result":"Could not start Zelk"})" "\n";
  auto response = PostBulk(server, good, "right-key");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201) << response->body;
  ASSERT_EQ(Stored().size(), 2u);

  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> key;
    int status;
  } rejected[] = {
      {"wrong key", good, "wrong-key", 401},
      {"key with a different case", good, "Right-key", 401},
      {"no key", good, std::nullopt, 401},
      {"empty key", good, "", 401},
      {"empty body", "", "right-key", 400},
      {"blank line", "{}\n\n{}\n", "right-key", 400},
      {"only a line feed", "\n", "right-key", 400},
      {"array", "[1,2]\n", "right-key", 400},
      {"text after a good line", "{\"a\":1}\nnot json\n", "right-key", 400},
      {"cut object", "{\"a\":1}\n{\"b\":\n", "right-key", 400},
      {"two objects on one line", "{} {}\n", "right-key", 400},
  };
  // These run after the good upload, so the stored count of 2 below shows that none of them added
  // a row. Key comparison is case-sensitive, and a missing or empty key is 401 before the body
  // matters.
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    response = PostBulk(server, c.body, c.key);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << response->body;
  }
  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 2u) << "a rejected upload stores nothing";
  EXPECT_EQ(json::parse(stored[0].record)["step_type"], "class InstallStep");
  // Both records of one POST carry the same upload value.
  EXPECT_EQ(stored[0].upload, stored[1].upload);
  EXPECT_FALSE(stored[0].received_at.empty());

  // report runs while the server still holds the same data folder.
  const ToolResult report = RunReleaseTool({"report", "--data", data.string()});
  ASSERT_EQ(report.exit_code, 0) << report.output;
  EXPECT_NE(report.output.find("InstallStep"), std::string::npos) << report.output;
  EXPECT_NE(report.output.find("Could not start Zelk"), std::string::npos) << report.output;
}

TEST(SplitBulkBodyTest, LinesOfJsonObjects) {
  std::string error;
  EXPECT_EQ(SplitBulkBody("{\"a\":1}\n{\"b\":2}\n", error), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
  EXPECT_EQ(SplitBulkBody("{\"a\":1}", error), std::vector<std::string>{"{\"a\":1}"})
      << "a last line without its line feed";
  // A missing final line feed is accepted, and a '\r' stays part of the line rather than being
  // stripped.
  EXPECT_EQ(SplitBulkBody("{\"a\":1}\r\n", error), std::vector<std::string>{"{\"a\":1}\r"});
  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {"", "empty body"},
      {"\n", "line 1 is empty"},
      {"{\"a\":1}\n\n", "line 2 is empty"},
      {"1\n", "line 1 is not a JSON object"},
      {"\"text\"\n", "line 1 is not a JSON object"},
      {"{\"a\":1}\nnull\n", "line 2 is not a JSON object"},
      {"{\n}\n", "line 1 is not JSON"},
      // Records that say nothing: 16 MiB of them were 5.6 million rows.
      {"{\"a\":1}\n{}\n", "line 2 is an empty record"},
      {"{ }", "line 1 is an empty record"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(SplitBulkBody(c.body, error), std::nullopt) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
  }
}

TEST(SplitBulkBodyTest, AnUploadHoldsAtMostTenThousandRecords) {
  std::string body;
  for (size_t i = 0; i < kMaxRecordsPerUpload; ++i) body += "{\"n\":" + std::to_string(i) + "}\n";
  std::string error;
  const auto records = SplitBulkBody(body, error);
  ASSERT_TRUE(records) << error;
  EXPECT_EQ(records->size(), 10'000u);
  // One more record past the limit refuses the whole body, even without a final line feed.
  EXPECT_EQ(SplitBulkBody(body + "{\"n\":-1}", error), std::nullopt);
  EXPECT_EQ(error, "more than 10000 records");
}

TEST(SplitBulkBodyTest, RecordsAreBoundedInDepthAndSize) {
  const auto nested = [](size_t depth) {
    // nested(d) is an object around d-1 nested arrays, so its depth is d: nested(3) is {"a":[[]]}.
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  std::string error;
  EXPECT_TRUE(SplitBulkBody(nested(kMaxRecordDepth) + "\n", error)) << error;
  EXPECT_EQ(SplitBulkBody("{\"a\":1}\n" + nested(kMaxRecordDepth + 1) + "\n", error), std::nullopt);
  EXPECT_EQ(error, "line 2 nests deeper than 32 levels");
  // The quotes, key and braces take 8 bytes, so longest is exactly kMaxRecordBytes. The next body
  // holds kMaxRecordBytes x's and is 8 bytes over.
  const std::string longest = "{\"a\":\"" + std::string(kMaxRecordBytes - 8, 'x') + "\"}";
  ASSERT_EQ(longest.size(), kMaxRecordBytes);
  EXPECT_TRUE(SplitBulkBody(longest + "\n", error)) << error;
  EXPECT_EQ(SplitBulkBody("{\"a\":\"" + std::string(kMaxRecordBytes, 'x') + "\"}\n", error), std::nullopt);
  EXPECT_EQ(error, "line 1 is longer than 65536 bytes");

  const struct {
    const char* text;
    size_t depth;
  } depths[] = {{"", 0}, {"1", 0}, {"{}", 1}, {"[[1],{\"a\":[]}]", 3}, {"\"[[\"", 0},
                {"{\"a\\\"[\":[1]}", 2}, {"]]]{", 1}, {"[[[", 3}};
  // Brackets inside strings do not count, escaped quotes included, so "\"[[\"" is 0 and the key
  // a\"[ adds nothing. Unmatched closers do not lower the count ("]]]{" is 1), and unclosed
  // openers still count ("[[[" is 3).
  for (const auto& c : depths) EXPECT_EQ(JsonNestingDepth(c.text), c.depth) << c.text;
}

// Uploads keep arriving while the server is told to stop: every upload answered 201 is in the
// database afterwards, and every stored upload is whole.
TEST_F(ServeTest, StopInTheMiddleOfUploadsLosesNoAcknowledgedRecord) {
  // A connection the stopping server closes must fail the request, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ServeProcess server(release, data, {"--api-key", "k"});
  ASSERT_TRUE(server.started());
  constexpr int kUploaders = 6;
  // Each upload carries 4 records tagged with an "<uploader>-<upload>" id and a part number, so a
  // stored upload can be checked for being whole.
  constexpr int kRecordsPerUpload = 4;
  std::atomic<int> acknowledged_uploads{0};
  std::mutex mutex;
  std::set<std::string> acknowledged;  // "<uploader>-<upload>"
  std::atomic<bool> stop{false};
  std::vector<std::thread> uploaders;
  for (int u = 0; u < kUploaders; ++u) {
    uploaders.emplace_back([&, u] {
      // The 10000 bound ends each thread even if the stop flag were never set.
      for (int n = 0; !stop.load() && n < 10000; ++n) {
        const std::string id = std::to_string(u) + "-" + std::to_string(n);
        std::string body;
        for (int r = 0; r < kRecordsPerUpload; ++r) {
          body += json{{"upload", id}, {"part", r}, {"step_type", "class InstallStep"}}.dump() + "\n";
        }
        const auto response = PostBulk(server, body, "k");
        // A failed request is neither counted nor retried, though it may still have been stored,
        // so parts can hold more ids than acknowledged.
        if (!response) continue;  // the server has gone or refused the connection
        if (response->status == 201) {
          std::lock_guard lock(mutex);
          acknowledged.insert(id);
          ++acknowledged_uploads;
        }
      }
    });
  }
  // The signal is sent only after 30 uploads have been answered 201, so it arrives while uploads
  // are running.
  ASSERT_TRUE(WaitUntil([&] { return acknowledged_uploads.load() >= 30; }));
  const int status = server.Stop(SIGTERM);
  // Stop waits for the child to exit before the threads are told to stop, so uploads keep arriving
  // throughout the shutdown.
  stop.store(true);
  for (auto& thread : uploaders) thread.join();
  // SIGTERM must end in a normal exit with code 0, and the log must report "Stopped on".
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.Output();
  EXPECT_NE(server.Output().find("Stopped on"), std::string::npos) << server.Output();

  std::map<std::string, std::set<int>> parts;
  for (const StoredRecord& stored : Stored()) {
    const json record = json::parse(stored.record);
    parts[record["upload"].get<std::string>()].insert(record["part"].get<int>());
  }
  for (const std::string& id : acknowledged) {
    EXPECT_TRUE(parts.contains(id)) << "acknowledged upload " << id << " lost";
  }
  for (const auto& [id, stored_parts] : parts) {
    EXPECT_EQ(stored_parts.size(), static_cast<size_t>(kRecordsPerUpload)) << "upload " << id << " is cut";
  }
  // Stored uploads whose answer never arrived may add ids, so the stored ids are at least as many
  // as the acknowledged ones.
  EXPECT_GE(parts.size(), acknowledged.size());
}

TEST_F(ServeTest, RestartKeepsItsCertificateKeyAndRecords) {
  std::string ca, key;
  {
    ServeProcess server(release, data);
    ASSERT_TRUE(server.started());
    ca = ReadFile(server.ca_file());
    key = server.api_key();
    ASSERT_EQ(PostBulk(server, "{\"step_type\":\"class InstallStep\"}\n", key)->status, 201);
    EXPECT_EQ(fs::status(data / "tls" / "server.key").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    // Stop returns the raw wait status, and 0 is a normal exit with code 0.
    EXPECT_EQ(server.Stop(SIGINT), 0) << server.Output();
  }
  ServeProcess again(release, data);
  ASSERT_TRUE(again.started());
  // A second server on the same data folder must reuse the CA and key and find the one record
  // stored by the first.
  EXPECT_EQ(ReadFile(again.ca_file()), ca) << "the launcher's CURL_CA_BUNDLE stays valid";
  EXPECT_EQ(again.api_key(), key);
  EXPECT_EQ(Stored().size(), 1u);
}

TEST_F(ServeTest, RefusesToListenBeyondLoopback) {
  // The wildcard, a LAN address, a host name and the IPv6 wildcard are each refused with exit code
  // 1 and a message that mentions loopback.
  for (const std::string address : {"0.0.0.0", "192.168.1.1", "example.com", "::"}) {
    const ToolResult result = RunReleaseTool(
        {"serve", "--release", release.string(), "--data", data.string(), "--address", address});
    EXPECT_EQ(result.exit_code, 1) << address;
    EXPECT_NE(result.output.find("loopback"), std::string::npos) << result.output;
  }
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.2"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
}

}  // namespace
