// zelk-release pack and launcher, run as a publisher runs them: the archive goes back through the
// launcher's own unpack into the same tree with the same modes, the manifests read as the
// launcher reads them, a signature line verifies, and folders that are not releases are refused.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>

#include "base/text_kit.h"
#include "network/entry_digests.h"
#include "network/release_check.h"
#include "network/release_signature.h"
#include "publish.h"
#include "serve_process.h"
#include "steps/application_install.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

struct TreeEntry {
  std::string content;  // empty for a folder
  bool folder = false;
  fs::perms mode{};
  // The defaulted comparison covers content, kind and mode, so trees differ on any of them.
  bool operator==(const TreeEntry&) const = default;
};
// gtest uses this to print mismatched entries, with the mode in octal, for example 755.
std::ostream& operator<<(std::ostream& out, const TreeEntry& entry) {
  return out << (entry.folder ? "folder" : "file \"" + entry.content + "\"") << " mode " << std::oct
             << static_cast<unsigned>(entry.mode) << std::dec;
}

// Every file and folder under `root` by relative path; folder modes are left out, as the unpack
// creates folders with the process's defaults.
std::map<std::string, TreeEntry> ReadTree(const fs::path& root) {
  std::map<std::string, TreeEntry> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    TreeEntry entry;
    entry.folder = item.is_directory();
    if (!entry.folder) {
      entry.content = ReadFile(item.path());
      // The mask keeps only permission bits; folders keep mode zero and empty content.
      entry.mode = item.status().permissions() & fs::perms::mask;
    }
    // Keys use "/" separators, and the map is sorted, so trees compare regardless of iteration
    // order or platform separators.
    tree[fs::relative(item.path(), root).generic_string()] = entry;
  }
  return tree;
}

void WriteWithMode(const fs::path& file, const std::string& content, unsigned mode) {
  fs::create_directories(file.parent_path());
  WriteFile(file, content);
  // The mode is set after writing and replaces the one the process defaults gave the new file.
  fs::permissions(file, static_cast<fs::perms>(mode));
}

class PackTest : public ::testing::Test {
 protected:
  PackTest() {
    // Four distinct modes (0755, 0644, 0600, 0750) and an empty folder let the round trip show
    // that modes and empty folders survive.
    WriteWithMode(app / "Zelk.exe", "#!/bin/sh\necho zelk\n", 0755);
    WriteWithMode(app / "data" / "levels" / "one.bin", std::string("\0\1\2\3", 4), 0644);
    WriteWithMode(app / "data" / "secret.cfg", "key=value\n", 0600);
    WriteWithMode(app / "bin" / "tool", "tool", 0750);
    fs::create_directories(app / "empty");
  }

  ToolResult Pack(const std::string& version, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"pack", "--app", app.string(), "--version", version,
                                       "--release", release.string(), "--base-url",
                                       "https://127.0.0.1:8443/"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return RunReleaseTool(arguments);
  }

  // Unpacks with the launcher's own ExtractArchive.
  bool Unpack(const fs::path& archive, const fs::path& destination) {
    std::ostringstream log;
    // The log is captured in a string, and the logger carries the update step's name as its own.
    spdlog::logger logger("class UpdateZelkStep", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
    nlohmann::json record = nlohmann::json::object();
    std::atomic<int32_t> percent{0};
    fs::create_directories(destination);
    // The record and percent are only the context ExtractArchive needs; their contents are not
    // checked.
    const bool unpacked = ExtractArchive(archive, destination, {logger, record, percent}).has_value();
    EXPECT_EQ(log.str(), "") << "nothing skipped or refused";
    return unpacked;
  }

  TempFolder folder;
  fs::path app = folder / "app";
  fs::path release = folder / "release";
};

TEST_F(PackTest, ArchiveUnpacksIntoTheSameTreeWithTheSameModes) {
  // A version file ending in CRLF is accepted as matching version 2.1.0 and is kept byte for byte.
  WriteWithMode(app / "version.txt", "2.1.0\r\n", 0644);
  const ToolResult result = Pack("2.1.0");
  ASSERT_EQ(result.exit_code, 0) << result.output;

  const std::string manifest = ReadFile(release / "core" / "ZelkRelease.txt");
  EXPECT_EQ(manifest, "2.1.0\nhttps://127.0.0.1:8443/zelk/Zelk-2.1.0.zip\n");
  // Without --key the manifest has two lines, so the trimmed third line is empty.
  EXPECT_EQ(TrimAsciiWhitespace(ManifestLine3(manifest)), "") << "unsigned: no third line";

  const fs::path installed = folder / "installed";
  ASSERT_TRUE(Unpack(release / "zelk" / "Zelk-2.1.0.zip", installed));
  EXPECT_EQ(ReadTree(installed), ReadTree(app));
  EXPECT_FALSE(fs::exists(release / "zelk" / "Zelk-2.1.0.zip.partial"));
}

TEST_F(PackTest, FolderWithoutVersionFileGetsOneWhoseFirstLineIsTheVersion) {
  ASSERT_EQ(Pack("7").exit_code, 0);
  const fs::path installed = folder / "installed";
  ASSERT_TRUE(Unpack(release / "zelk" / "Zelk-7.zip", installed));
  EXPECT_EQ(FirstTextLine(ReadFile(installed / "version.txt")), "7");
  auto tree = ReadTree(installed);
  // The added version.txt is the only difference; with it removed, the tree matches the source.
  tree.erase("version.txt");
  EXPECT_EQ(tree, ReadTree(app));
}

TEST_F(PackTest, RefusesWhatIsNotAReleaseAndWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string version;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no Zelk.exe", [](const fs::path& a) { fs::remove(a / "Zelk.exe"); }, "1", "holds no Zelk.exe"},
      {"Zelk.exe is a folder", [](const fs::path& a) {
         fs::remove(a / "Zelk.exe");
         fs::create_directories(a / "Zelk.exe");
       }, "1", "holds no Zelk.exe"},
      {"version.txt disagrees", [](const fs::path& a) { WriteFile(a / "version.txt", "1.0.1\n"); },
       "1.0.0", "says \"1.0.1\", not \"1.0.0\""},
      {"version.txt has a trailing space", [](const fs::path& a) { WriteFile(a / "version.txt", "1 \n"); },
       "1", "not \"1\""},
      {"symbolic link", [](const fs::path& a) { fs::create_symlink("/etc/passwd", a / "link"); }, "1",
       "symbolic link"},
      {"version with a space", [](const fs::path&) {}, "1 0", "not publishable"},
      {"version with a line feed", [](const fs::path&) {}, "1\n2", "not publishable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from scratch with a minimal Zelk.exe, which the case then breaks, so no
    // earlier case leaves files behind.
    fs::remove_all(app);
    fs::remove_all(release);
    WriteWithMode(app / "Zelk.exe", "x", 0755);
    c.prepare(app);
    const ToolResult result = Pack(c.version);
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    // The absent manifest shows the refusal happened before anything was published.
    EXPECT_FALSE(fs::exists(release / "core" / "ZelkRelease.txt"));
  }
}

TEST_F(PackTest, SignedManifestsCarryALineThatVerifiesForTheirOwnVersionAndFile) {
  const fs::path key = folder / "publisher";
  const ToolResult keygen = RunReleaseTool({"keygen", "--out", key.string()});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.output;
  // The private key file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(key.string() + ".key").permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  const std::string public_key(TrimAsciiWhitespace(ReadFile(key.string() + ".pub")));
  EXPECT_NE(keygen.output.find("-DZELK_RELEASE_PUBLIC_KEY=" + public_key), std::string::npos);
  // A second keygen into the same name fails with code 1 instead of overwriting the existing key.
  EXPECT_EQ(RunReleaseTool({"keygen", "--out", key.string()}).exit_code, 1) << "never replaces a key";

  ASSERT_EQ(Pack("3.0", {"--key", key.string() + ".key"}).exit_code, 0);
  const fs::path launcher_exe = folder / "ZelkLauncher.exe";
  WriteFile(launcher_exe, "launcher bytes");
  const ToolResult launcher =
      RunReleaseTool({"launcher", "--exe", launcher_exe.string(), "--version", "6", "--release",
                      release.string(), "--base-url", "https://127.0.0.1:8443", "--key",
                      key.string() + ".key"});
  ASSERT_EQ(launcher.exit_code, 0) << launcher.output;

  struct Published {
    std::string manifest_path;
    fs::path manifest;
    fs::path file;
    std::string url;
  };
  for (const Published& p : std::vector<Published>{
           {"/core/ZelkRelease.txt", release / "core" / "ZelkRelease.txt",
            release / "zelk" / "Zelk-3.0.zip", "https://127.0.0.1:8443/zelk/Zelk-3.0.zip"},
           {"/core/LauncherRelease.txt", release / "core" / "LauncherRelease.txt",
            release / "launcher" / "ZelkLauncher-6.exe",
            "https://127.0.0.1:8443/launcher/ZelkLauncher-6.exe"}}) {
    SCOPED_TRACE(p.manifest_path);
    const std::string manifest = ReadFile(p.manifest);
    const std::string version(TrimAsciiWhitespace(ManifestLine1(manifest)));
    EXPECT_EQ(TrimAsciiWhitespace(ManifestLine2(manifest)), p.url);
    const auto line = ParseSignatureLine(TrimAsciiWhitespace(ManifestLine3(manifest)));
    ASSERT_TRUE(line) << manifest;
    const std::string bytes = ReadFile(p.file);
    // The signed digest and length must describe the published file's exact bytes.
    EXPECT_EQ(line->release.sha256_hex, Sha256HexOf(bytes));
    EXPECT_EQ(line->release.length, bytes.size());
    EXPECT_EQ(line->release.sequence, 1u) << "the first publish of each manifest";
    EXPECT_FALSE(line->release.expires);
    EXPECT_TRUE(VerifyReleaseSignature(public_key, ReleaseStatement(p.manifest_path, version, line->release),
                                       line->signature));
  }
  EXPECT_EQ(ReadFile(release / "launcher" / "ZelkLauncher-6.exe"), "launcher bytes");
  // The published launcher is copied unchanged and made executable, mode 0755.
  EXPECT_EQ(fs::status(release / "launcher" / "ZelkLauncher-6.exe").permissions() & fs::perms::mask,
            static_cast<fs::perms>(0755));
}

// A signed application archive gets the list of its files' digests beside it, signed through
// its own digest in line 3; the list names every file the launcher unpacks (version.txt added
// by the pack among them) with the SHA-256 and size of its data, and no folder. A launcher is
// one file: its line names no list.
TEST_F(PackTest, SignedArchiveListsTheDigestOfEveryFileBesideIt) {
  const fs::path key = folder / "publisher";
  ASSERT_EQ(RunReleaseTool({"keygen", "--out", key.string()}).exit_code, 0);
  ASSERT_EQ(Pack("3.0", {"--key", key.string() + ".key"}).exit_code, 0);
  const fs::path list_file = release / "zelk" / "Zelk-3.0.zip.digests";
  const std::string list = ReadFile(list_file);
  const auto line = ParseSignatureLine(TrimAsciiWhitespace(ManifestLine3(ReadFile(release / "core" / "ZelkRelease.txt"))));
  ASSERT_TRUE(line);
  // The archive is tied to its digest list by the list's SHA-256 in the signed line.
  EXPECT_EQ(line->release.entries_sha256_hex, Sha256HexOf(list));

  const auto digests = ParseEntryDigests(list);
  ASSERT_TRUE(digests) << list;
  // version.txt holds "3.0\n" because the pack writes it for a folder that has none; the empty
  // folder is not listed.
  std::map<std::string, std::string> files{{"version.txt", "3.0\n"}};
  for (const std::string name : {"Zelk.exe", "data/levels/one.bin", "data/secret.cfg", "bin/tool"}) {
    files[name] = ReadFile(app / name);
  }
  ASSERT_EQ(digests->size(), files.size()) << list;
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(digests->contains(name));
    EXPECT_EQ(digests->at(name).sha256_hex, Sha256HexOf(content));
    EXPECT_EQ(digests->at(name).size, content.size());
  }

  const fs::path launcher_exe = folder / "ZelkLauncher.exe";
  WriteFile(launcher_exe, "launcher bytes");
  ASSERT_EQ(RunReleaseTool({"launcher", "--exe", launcher_exe.string(), "--version", "6", "--release",
                            release.string(), "--base-url", "https://127.0.0.1:8443", "--key",
                            key.string() + ".key"})
                .exit_code,
            0);
  const auto launcher_line =
      ParseSignatureLine(TrimAsciiWhitespace(ManifestLine3(ReadFile(release / "core" / "LauncherRelease.txt"))));
  ASSERT_TRUE(launcher_line);
  // The launcher's signed line names no list, and no digest file is written beside it.
  EXPECT_FALSE(launcher_line->release.entries_sha256_hex);
  EXPECT_FALSE(fs::exists(release / "launcher" / "ZelkLauncher-6.exe.digests"));

  ASSERT_EQ(Pack("3.1").exit_code, 0);
  EXPECT_FALSE(fs::exists(release / "zelk" / "Zelk-3.1.zip.digests")) << "an unsigned release lists nothing";
}

// Every signed publish of a manifest takes the next sequence, also when the .sequence file was
// lost (the manifest's own line counts) or when the release is rolled back to an older version;
// --expires is signed into the line.
TEST_F(PackTest, SequencesRiseWithEveryPublishAndRollback) {
  const fs::path key = folder / "publisher";
  ASSERT_EQ(RunReleaseTool({"keygen", "--out", key.string()}).exit_code, 0);
  const std::string public_key(TrimAsciiWhitespace(ReadFile(key.string() + ".pub")));
  const std::string private_key = key.string() + ".key";
  // Each call reads the current manifest and checks that its line verifies. A missing line gives
  // an empty SignatureLine, so the checks that follow fail instead of crashing.
  const auto signed_line = [&] {
    const std::string manifest = ReadFile(release / "core" / "ZelkRelease.txt");
    auto line = ParseSignatureLine(TrimAsciiWhitespace(ManifestLine3(manifest)));
    EXPECT_TRUE(line) << manifest;
    EXPECT_TRUE(line && VerifyReleaseSignature(
                            public_key,
                            ReleaseStatement("/core/ZelkRelease.txt",
                                             TrimAsciiWhitespace(ManifestLine1(manifest)), line->release),
                            line->signature));
    return line.value_or(SignatureLine{});
  };

  ASSERT_EQ(Pack("1.0", {"--key", private_key}).exit_code, 0);
  EXPECT_EQ(signed_line().release.sequence, 1u);
  ASSERT_EQ(Pack("2.0", {"--key", private_key, "--expires", "2099-01-02T03:04:05Z"}).exit_code, 0);
  EXPECT_EQ(signed_line().release.sequence, 2u);
  EXPECT_EQ(signed_line().release.expires, ParseUtcTime("2099-01-02T03:04:05Z"));
  // The sequence file records the last number used, "2\n" after two publishes.
  EXPECT_EQ(ReadFile(release / "core" / "ZelkRelease.sequence"), "2\n");

  fs::remove(release / "core" / "ZelkRelease.sequence");
  const ToolResult rollback =
      RunReleaseTool({"rollback", "--to", "1.0", "--release", release.string(), "--base-url",
                      "https://127.0.0.1:8443", "--key", private_key, "--expires", "30d"});
  ASSERT_EQ(rollback.exit_code, 0) << rollback.output;
  const SignatureLine rolled_back = signed_line();
  // With the sequence file deleted, the next number comes from the manifest's own line: 2 + 1 = 3.
  EXPECT_EQ(rolled_back.release.sequence, 3u) << "the manifest's own line counts when the file is gone";
  EXPECT_EQ(rolled_back.release.length, fs::file_size(release / "zelk" / "Zelk-1.0.zip"));
  ASSERT_TRUE(rolled_back.release.expires);
  // 30d must land later than now plus 29 days, a margin that tolerates the time the command takes.
  EXPECT_GT(*rolled_back.release.expires, std::time(nullptr) + 29 * 86400);
  EXPECT_EQ(ManifestLine1(ReadFile(release / "core" / "ZelkRelease.txt")), "1.0");
  const std::string list = ReadFile(release / "zelk" / "Zelk-1.0.zip.digests");
  EXPECT_EQ(rolled_back.release.entries_sha256_hex, Sha256HexOf(list))
      << "the rolled-back archive's list is signed again";

  // Refused cases: a version never published, --target both, --expires without --key, and an
  // unparseable expiry.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"rollback", "--to", "9.9", "--release", release.string(), "--base-url", "https://h"},
           {"rollback", "--to", "1.0", "--release", release.string(), "--base-url", "https://h",
            "--target", "both"},
           {"rollback", "--to", "1.0", "--release", release.string(), "--base-url", "https://h",
            "--expires", "30d"},
           {"rollback", "--to", "1.0", "--release", release.string(), "--base-url", "https://h",
            "--key", private_key, "--expires", "soon"},
       }) {
    EXPECT_EQ(RunReleaseTool(arguments).exit_code, 1) << arguments.back();
  }
  EXPECT_EQ(signed_line().release.sequence, 3u) << "a refused command signs nothing";
}

TEST(ParseExpiryTest, DurationsAndUtcTimes) {
  // A fixed now makes each duration's result exact, for example 30d = now + 2,592,000.
  const int64_t now = 1'000'000'000;
  const struct {
    const char* text;
    std::optional<int64_t> expires;
  } cases[] = {
      {"30d", now + 30 * 86400}, {"12h", now + 12 * 3600}, {"90m", now + 90 * 60}, {"45s", now + 45},
      {"2026-12-31T00:00:00Z", 1798675200}, {"0d", std::nullopt}, {"d", std::nullopt},
      {"-1d", std::nullopt}, {"30", std::nullopt}, {"30w", std::nullopt},
      {"2026-12-31 00:00:00Z", std::nullopt}, {"99999999d", std::nullopt},
  };
  // Refused cases: a zero or negative count, a missing number or unit, an unknown unit, a space in
  // place of T, and a count too large.
  for (const auto& c : cases) EXPECT_EQ(ParseExpiry(c.text, now), c.expires) << c.text;
}

TEST_F(PackTest, UnknownOptionsAndMissingValuesAreRefused) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"pack", "--app", app.string(), "--version", "1", "--release", release.string()},
           {"pack", "--app", app.string(), "--version", "1", "--release", release.string(),
            "--base-url", "ftp://host"},
           {"pack", "--bogus", "x"},
           {"launcher", "--exe"},
           {"unknown-command"}}) {
    // Refused cases: a missing --base-url, a base URL that is not https, an unknown option, an
    // option without its value, and an unknown command.
    EXPECT_EQ(RunReleaseTool(arguments).exit_code, 1) << arguments[0];
  }
}

}  // namespace
