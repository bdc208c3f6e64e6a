// zelk-release: publishes releases of the application and the launcher, serves them with the
// analytics service on a loopback address, and reports what the launchers sent.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive_diff.h"
#include "base/text_kit.h"
#include "dashboard.h"
#include "publish.h"
#include "record_store.h"
#include "report.h"
#include "server.h"
#include "signing.h"
#include "tool_error.h"

namespace fs = std::filesystem;

namespace {

// Printed by main for no command, "--help" or "help"; each command's options below match the
// allowed list Run passes to ParseOptions.
constexpr const char* kUsage = R"(Usage:
  zelk-release pack --app FOLDER --version V --release FOLDER --base-url URL [--key FILE]
                    [--expires WHEN] [--patch-from V1,V2,...]
      Archives the application folder (which must hold Zelk.exe) into the release folder and
      writes core/ZelkRelease.txt. With --key the manifest carries a signature line over the
      archive's SHA-256 and length and the next release sequence; with --expires (30d, 12h, 90m,
      45s or a UTC time 2026-12-31T00:00:00Z) keyed launchers refuse it after that time.
      Each changed file gets a patch from the older releases' file (the last 3 published, or
      those of --patch-from) when the patch is smaller than the file's compressed entry.
  zelk-release launcher --exe FILE --version V --release FOLDER --base-url URL [--key FILE]
                        [--expires WHEN]
      Places the launcher executable in the release folder and writes core/LauncherRelease.txt.
  zelk-release rollback --to V --release FOLDER --base-url URL [--key FILE] [--expires WHEN]
                        [--target app|launcher]
      Publishes version V, already in the release folder, again as the current release of the
      application (default) or the launcher, under a new sequence, so keyed launchers take it.
  zelk-release diff OLD.zip NEW.zip
      Prints what an update from the application archive OLD.zip to NEW.zip fetches: the
      entries whose name, CRC-32 or size changed, the files that go, and the bytes in all.
  zelk-release keygen --out PREFIX
      Makes an Ed25519 key pair: PREFIX.key (private, 0600) and PREFIX.pub (for the launcher's
      build: -DZELK_RELEASE_PUBLIC_KEY=<its content>).
  zelk-release serve --release FOLDER --data FOLDER [--address 127.0.0.1] [--port N]
                     [--api-key KEY] [--publisher-key KEY] [--cert FILE --cert-key FILE]
                     [--max-connections N]
      Serves the release folder over HTTPS and stores the launchers' analytics in the data
      folder (its owner's only), until SIGINT or SIGTERM. Without --cert a local CA is made in
      the data folder. The launchers' API key only posts records; the analytics dashboard is at
      /_dashboard, for holders of the publisher key. At most N connections (10000) are open at
      once.
  zelk-release report --data FOLDER [--html FILE]
      Prints the stored analytics records and a summary per step; with --html, writes the
      dashboard page (the one serve shows at /_dashboard) to FILE instead.
)";

using Options = std::map<std::string, std::string>;

// "--name value" or "--name=value" pairs; a name outside `allowed` or without a value is an
// error, as is a repeated one.
Options ParseOptions(const std::vector<std::string>& arguments, const std::vector<std::string>& allowed) {
  Options options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string name = arguments[i];
    std::optional<std::string> value;
    if (!name.starts_with("--")) throw ToolError("unexpected argument " + name);
    name.erase(0, 2);
    // Split at the first '=': "--key=a=b" gives name "key" and value "a=b", and "--name=" gives an
    // empty value, which is accepted.
    if (const size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < arguments.size()) {
      value = arguments[++i];
    }
    // Checked after the value is taken, so an unknown option fails whether or not it had a value.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw ToolError("unknown option --" + name);
    }
    // A value is missing only for a last argument with no '='.
    if (!value) throw ToolError("--" + name + " needs a value");
    // emplace keeps the first value and reports failure, so "--port 1 --port=2" is an error rather
    // than a silent override.
    if (!options.emplace(name, *value).second) throw ToolError("--" + name + " given twice");
  }
  return options;
}

std::string Required(const Options& options, const std::string& name) {
  const auto it = options.find(name);
  if (it == options.end()) throw ToolError("missing --" + name);
  return it->second;
}

std::optional<std::string> Optional(const Options& options, const std::string& name) {
  const auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

// An empty source_option means rollback: there is no source, and the version comes from --to
// instead of --version.
PublishOptions ReadPublishOptions(const Options& options, const std::string& source_option) {
  PublishOptions publish;
  if (!source_option.empty()) publish.source = Required(options, source_option);
  publish.version = Required(options, source_option.empty() ? "to" : "version");
  publish.release_folder = Required(options, "release");
  publish.base_url = Required(options, "base-url");
  // The key is copied only when given, leaving the default otherwise; expires stays an optional.
  if (auto key = Optional(options, "key")) publish.private_key = *key;
  publish.expires = Optional(options, "expires");
  return publish;
}

void PrintPublished(const Published& published) {
  std::cout << "Wrote " << published.file.string() << "\n"
            << "Wrote " << published.manifest.string() << ":\n"
            << published.manifest_text;
}

// Each command parses with its own allowed list, so an option of another command is an "unknown
// option" error; the returned int becomes the exit status.
int Run(const std::string& command, const std::vector<std::string>& arguments) {
  if (command == "pack") {
    const Options options =
        ParseOptions(arguments, {"app", "version", "release", "base-url", "key", "expires", "patch-from"});
    PublishOptions publish = ReadPublishOptions(options, "app");
    publish.patch_from = Optional(options, "patch-from");
    const Published published = PackApplication(publish);
    // Shows the first 12 hex digits of the older file's SHA-256 as the patch's source.
    for (const PatchedEntry& entry : published.patches) {
      std::cout << "Patch " << entry.name << ": " << entry.patch.patch_size << " bytes instead of "
                << entry.entry_bytes << " (from " << entry.patch.old_sha256_hex.substr(0, 12) << ")\n";
    }
    PrintPublished(published);
    return 0;
  }
  if (command == "launcher") {
    const Options options =
        ParseOptions(arguments, {"exe", "version", "release", "base-url", "key", "expires"});
    PrintPublished(PublishLauncher(ReadPublishOptions(options, "exe")));
    return 0;
  }
  if (command == "rollback") {
    const Options options =
        ParseOptions(arguments, {"to", "release", "base-url", "key", "expires", "target"});
    // Without --target the application is rolled back.
    const std::string target = Optional(options, "target").value_or("app");
    if (target != "app" && target != "launcher") throw ToolError("--target is app or launcher, not " + target);
    PrintPublished(RollBack(ReadPublishOptions(options, ""),
                            target == "app" ? ReleaseTarget::kApplication : ReleaseTarget::kLauncher));
    return 0;
  }
  if (command == "diff") {
    // diff takes two positional archives, not options, so anything beginning with "--" is refused.
    if (arguments.size() != 2 || arguments[0].starts_with("--") || arguments[1].starts_with("--")) {
      throw ToolError("diff takes two archives: OLD.zip NEW.zip");
    }
    PrintArchiveDiff(DiffArchives(arguments[0], arguments[1]), std::cout);
    return 0;
  }
  if (command == "keygen") {
    const Options options = ParseOptions(arguments, {"out"});
    const KeyFiles keys = GenerateKeyPair(Required(options, "out"));
    std::cout << "Private key: " << keys.private_key.string() << " (keep it secret)\n"
              << "Public key:  " << keys.public_key.string() << "\n"
              << "Build a launcher that accepts only releases signed with it:\n"
              << "  cmake -DZELK_RELEASE_PUBLIC_KEY=" << keys.public_key_base64 << " ...\n";
    return 0;
  }
  if (command == "serve") {
    const Options options = ParseOptions(
        arguments, {"release", "data", "address", "port", "api-key", "publisher-key", "cert", "cert-key",
                    "max-connections"});
    ServeOptions serve;
    serve.release_folder = Required(options, "release");
    serve.data_folder = Required(options, "data");
    if (auto address = Optional(options, "address")) serve.address = *address;
    if (auto port = Optional(options, "port")) {
      // The port text is parsed with 65535 as ParseDecimal's bound; when that yields no number the
      // command stops with an error.
      const std::optional<uint64_t> number = ParseDecimal(*port, 65535);
      if (!number) throw ToolError("--port needs a number: " + *port);
      serve.port = static_cast<int>(*number);
    }
    if (auto count = Optional(options, "max-connections")) {
      const std::optional<uint64_t> number = ParseDecimal(*count, 1'000'000);
      // Zero is refused here explicitly, so the accepted range is 1 to 1,000,000.
      if (!number || *number == 0) throw ToolError("--max-connections needs a number from 1 to 1000000: " + *count);
      serve.max_connections = static_cast<size_t>(*number);
    }
    serve.api_key = Optional(options, "api-key");
    serve.publisher_key = Optional(options, "publisher-key");
    if (auto file = Optional(options, "cert")) serve.certificate = *file;
    if (auto file = Optional(options, "cert-key")) serve.certificate_key = *file;
    // Serve's result is the exit status.
    return Serve(serve, std::cout);
  }
  if (command == "report") {
    const Options options = ParseOptions(arguments, {"data", "html"});
    // The store always has this fixed name inside the data folder.
    const fs::path database = fs::path(Required(options, "data")) / "analytics.sqlite3";
    const auto html = Optional(options, "html");
    // Checked before any RecordStore is opened; with no store and no --html there is nothing to
    // print, and it still exits 0.
    if (!fs::exists(database) && !html) {
      std::cout << "No analytics records stored yet (" << database.string() << " does not exist).\n";
      return 0;
    }
    if (html) {
      // With no store, an empty DashboardData is rendered, so --html always writes a page.
      const DashboardData data = fs::exists(database) ? RecordStore(database).Summarize() : DashboardData{};
      // Replaced in one step: a browser that reloads the page never shows half of it.
      WriteToolFile(*html, RenderDashboard(data, "Generated " + UtcNowText() + " from " +
                                                     std::to_string(data.records) + " records"));
      std::cout << "Wrote " << *html << "\n";
      return 0;
    }
    PrintReport(RecordStore(database).ReadAll(), std::cout);
    return 0;
  }
  throw ToolError("unknown command " + command);
}

}  // namespace

// No command prints the usage and exits 2; an explicit help request prints it and exits 0.
int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "help") {
    std::cout << kUsage;
    return argc < 2 ? 2 : 0;
  }
  try {
    // Everything after the command goes to Run as its arguments.
    return Run(argv[1], std::vector<std::string>(argv + 2, argv + argc));
  } catch (const ToolError& error) {
    std::cerr << "zelk-release: " << error.what() << "\n";
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "zelk-release: " << error.what() << "\n";
    return 1;
  }
}
