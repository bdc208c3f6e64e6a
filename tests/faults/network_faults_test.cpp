// Network faults: the release server down, dropping, answering with errors, redirecting,
// trickling, cutting bodies short, resetting the archive's connection part way, and refused
// TLS. A manifest fault ends at the self-update failure screen (or, for the application
// manifest, in a run without an update); an archive fault ends at the download failure screen
// with the installed application untouched.
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "fault_matrix.h"
#include "support/flaky_file.h"

namespace fault_matrix {
namespace {

using namespace std::chrono_literals;

// The end of a row that breaks the launcher manifest: the self-update failure screen, no launch,
// 1.0.0 kept.
const Outcome kLauncherManifestUnavailable{"SelfUpdateStep", "UpdateFailed", "Update Failed!",
                                           "Update info for launcher not available", 0, false,
                                           "1.0.0"};
// The end of an archive fault, which differs between rows only in the log line that must appear.
Outcome DownloadFailed(std::string log) {
  return {"UpdateZelkStep", "UpdateFailed",
          "Update failed: Download of new version failed, try again later", std::move(log), 0,
          false, "1.0.0"};
}

// Declared ahead so NetworkRow's setup can take the fixture, which needs NetworkRow complete as
// its parameter type.
class NetworkFaultTest;

struct NetworkRow {
  std::string fault;
  // Sets the fault up; returns the launcher's extra environment.
  std::function<std::map<std::string, std::string>(NetworkFaultTest&)> setup;
  Outcome expected;
};

void PrintTo(const NetworkRow& row, std::ostream* out) { *out << row.fault; }

// The using-declarations make these members public for the row table's lambdas, which live outside
// the class.
class NetworkFaultTest : public FaultRowTest, public testing::WithParamInterface<NetworkRow> {
 public:
  using FaultRowTest::MakeServer;
  using FaultRowTest::PackRelease;
  using LauncherTest::release_server;

  // A trusted server of this test that answers both manifests as the release server does and
  // GET `path` with `handler`; `reset` makes every connection end with a TCP reset.
  std::string StartFaultServer(const std::string& path, httplib::Server::Handler handler,
                               bool reset = false) {
    // Kept in server_ so the server outlives setup and answers during the run; a later call
    // replaces the earlier server.
    server_ = MakeServer();
    if (reset) {
      // SO_LINGER switched on with a zero timeout makes closing a socket send a TCP reset instead
      // of an orderly close; SO_REUSEADDR lets its port be bound again soon after.
      server_->server().set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        linger abort{1, 0};
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      });
    }
    server_->server().Get(path, std::move(handler));
    // Both manifest paths also get plain answers, "5" for the launcher and the installed 1.0.0 for
    // the application.
    server_->ServeText("/core/LauncherRelease.txt", "5\n");
    server_->ServeText("/core/ZelkRelease.txt", "1.0.0\n");
    server_->Start();
    return server_->base_url();
  }

  // The archive at `path` of a fault server, named by the release server's manifest.
  void PublishFaultyArchive(httplib::Server::Handler handler, bool reset = false) {
    // Only the archive comes from the fault server; the release server's own manifest names it as
    // version 2.0.0.
    const std::string base = StartFaultServer(kArchivePath, std::move(handler), reset);
    PublishManifest("2.0.0", base + kArchivePath);
  }

  std::map<std::string, std::string> ReleaseServerAt(const std::string& base) {
    return {{"ZELK_RELEASE_SERVER_URL", base}};
  }

  // A real release archive of which the server announces all but sends `fraction`, then ends
  // the connection (reset or closed).
  void ServeCutArchive(double fraction, bool reset) {
    const std::string content = ReadFile(PackRelease("2.0.0"));
    // For a 2,000-byte archive and fraction 0.5, 1,000 bytes are sent while all 2,000 are
    // announced.
    const size_t sent = static_cast<size_t>(content.size() * fraction);
    PublishFaultyArchive(
        [content, sent](const httplib::Request&, httplib::Response& response) {
          response.set_content_provider(
              content.size(), "application/zip",
              [content, sent](size_t offset, size_t, httplib::DataSink& sink) {
                // Returning false once the cut is reached ends the response short of its
                // Content-Length; everything up to the cut goes in one write.
                if (offset >= sent) return false;
                sink.write(content.data() + offset, sent - offset);
                return true;
              });
        },
        reset);
  }

  // A real release archive served with ranges and an ETag (or, without `ranges`, always whole),
  // of which answer n ends the connection at cut(n).
  void ServeFlakyArchive(bool ranges, std::function<std::optional<size_t>(size_t)> cut) {
    // Held in flaky_ so a row's cut function can size its cuts from the same content.
    flaky_.content = std::make_shared<const std::string>(ReadFile(PackRelease("2.0.0")));
    flaky_.ranges = ranges;
    flaky_.cut = std::move(cut);
    PublishFaultyArchive(FlakyFileHandler(flaky_));
  }

  FlakyFile flaky_;
  std::unique_ptr<HttpsServer> server_;
};

// Body text sent in part: `announced` bytes promised, `text` sent, then the connection closes.
httplib::Server::Handler PartBody(std::string text, size_t announced) {
  // For the launcher row, 14 bytes of the 400 announced arrive before the connection closes.
  return [text, announced](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(announced, "text/plain",
                                  [text](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset >= text.size()) return false;
                                    sink.write(text.data() + offset, text.size() - offset);
                                    return true;
                                  });
  };
}

httplib::Server::Handler Status(int status) {
  // Every request gets `status` with a small HTML body in place of the expected text.
  return [status](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    response.set_content("<html>error</html>", "text/html");
  };
}

const NetworkRow kRows[] = {
    {"server down",
     [](NetworkFaultTest& test) {
       // Starting then stopping a server leaves a port on which nothing listens.
       auto server = test.MakeServer();
       server->Start();
       const std::string base = server->base_url();
       server->Stop();  // nothing listens on its port any more
       return test.ReleaseServerAt(base);
     },
     kLauncherManifestUnavailable},
    {"connection closed mid launcher manifest",
     [](NetworkFaultTest& test) {
       return test.ReleaseServerAt(
           test.StartFaultServer("/core/LauncherRelease.txt", PartBody("5\nhttps://127.", 400)));
     },
     kLauncherManifestUnavailable},
    {"connection closed mid application manifest",
     [](NetworkFaultTest& test) {
       return test.ReleaseServerAt(
           test.StartFaultServer("/core/ZelkRelease.txt", PartBody("2.0.0\nhttps://127.", 400)));
     },
     {"UpdateZelkStep", "CheckingForUpdate", "succeeded", "[utility(Fetch())] [error] libcurl result code: (18)",
      0, true, "1.0.0"}},
    {"launcher manifest answers 500",
     [](NetworkFaultTest& test) {
       return test.ReleaseServerAt(test.StartFaultServer("/core/LauncherRelease.txt", Status(500)));
     },
     kLauncherManifestUnavailable},
    {"archive answers 500",
     [](NetworkFaultTest& test) {
       test.PublishFaultyArchive(Status(500));
       return std::map<std::string, std::string>{};
     },
     DownloadFailed("Update failed Download of new version failed, try again later")},
    {"launcher manifest answers 301",
     [](NetworkFaultTest& test) {
       // The redirect points at the release server's real launcher manifest; the row still expects
       // the manifest to be unavailable.
       const std::string target = test.release_server.Url("/core/LauncherRelease.txt");
       return test.ReleaseServerAt(test.StartFaultServer(
           "/core/LauncherRelease.txt", [target](const httplib::Request&, httplib::Response& response) {
             response.set_redirect(target, 301);
           }));
     },
     kLauncherManifestUnavailable},
    {"archive answers 301",
     [](NetworkFaultTest& test) {
       // A valid 2.0.0 archive waits at the redirect target, yet the row expects the download to
       // fail.
       test.release_server.ServeFile("/files/moved.zip", test.PackRelease("2.0.0"));
       const std::string target = test.release_server.Url("/files/moved.zip");
       test.PublishFaultyArchive([target](const httplib::Request&, httplib::Response& response) {
         response.set_redirect(target, 301);
       });
       return std::map<std::string, std::string>{};
     },
     DownloadFailed("Update failed Download of new version failed, try again later")},
    {"application manifest trickles one byte a second",
     [](NetworkFaultTest& test) {
       return test.ReleaseServerAt(test.StartFaultServer(
           "/core/ZelkRelease.txt", [](const httplib::Request&, httplib::Response& response) {
             // Six bytes, one per provider call, with a one-second pause before every call after
             // the first, so the body takes about five seconds; the row expects the check to still
             // read 1.0.0.
             static const std::string text = "1.0.0\n";
             response.set_content_provider(
                 text.size(), "text/plain", [](size_t offset, size_t, httplib::DataSink& sink) {
                   if (offset > 0) std::this_thread::sleep_for(1s);
                   sink.write(text.data() + offset, 1);
                   return true;
                 });
           }));
     },
     {"UpdateZelkStep", "CheckingForUpdate", "succeeded",
      "Checking versions. Current 1.0.0, available 1.0.0", 0, true, "1.0.0"}},
    {"archive body shorter than its Content-Length",
     [](NetworkFaultTest& test) {
       // Closed rather than reset: 60 % of the body arrives, and the row expects libcurl's code
       // 18.
       test.ServeCutArchive(0.6, false);
       return std::map<std::string, std::string>{};
     },
     DownloadFailed("libcurl result code: (18)")},
    {"archive connection reset at 10 %",
     [](NetworkFaultTest& test) {
       test.ServeCutArchive(0.10, true);
       return std::map<std::string, std::string>{};
     },
     DownloadFailed("download(Download())] [error] libcurl result code")},
    {"archive connection reset at 50 %",
     [](NetworkFaultTest& test) {
       test.ServeCutArchive(0.50, true);
       return std::map<std::string, std::string>{};
     },
     DownloadFailed("download(Download())] [error] libcurl result code")},
    {"archive connection reset at 99 %",
     [](NetworkFaultTest& test) {
       test.ServeCutArchive(0.99, true);
       return std::map<std::string, std::string>{};
     },
     DownloadFailed("download(Download())] [error] libcurl result code")},
    {"archive connection cut at 30 % and at 70 % by a server with ranges",
     [](NetworkFaultTest& test) {
       // For a 1,000-byte archive, answer 0 stops at 300 bytes, answer 1 at 700, and later answers
       // send the rest, so the third attempt completes.
       test.ServeFlakyArchive(true, [&test](size_t n) -> std::optional<size_t> {
         const size_t size = test.flaky_.content->size();
         if (n == 0) return size * 3 / 10;
         if (n == 1) return size * 7 / 10;
         return std::nullopt;
       });
       return std::map<std::string, std::string>{};
     },
     {"UpdateZelkStep", "ExtractingNewVersion", "succeeded", "bytes (attempt 3 of 5)", 0, true, "2.0.0"}},
    {"archive connection cut at 40 % every time by a server without ranges",
     [](NetworkFaultTest& test) {
       // Without ranges every answer starts from byte 0 and stops at 40 %, so no retry gets past
       // what an earlier one brought.
       test.ServeFlakyArchive(false, [&test](size_t) -> std::optional<size_t> {
         return test.flaky_.content->size() * 4 / 10;
       });
       return std::map<std::string, std::string>{};
     },
     DownloadFailed("brought no new bytes: giving up")},
    {"TLS certificate from an untrusted CA",
     [](NetworkFaultTest& test) {
       // The server's certificate comes from a CA that is not in the trust bundle; the row expects
       // libcurl's code 60.
       TestCa stranger;
       test.server_ = std::make_unique<HttpsServer>(stranger.Issue());
       test.server_->ServeText("/core/LauncherRelease.txt", "5\n");
       test.server_->Start();
       return test.ReleaseServerAt(test.server_->base_url());
     },
     {"SelfUpdateStep", "UpdateFailed", "Update Failed!", "libcurl result code: (60)", 0, false,
      "1.0.0"}},
    {"TLS certificate for another host name",
     [](NetworkFaultTest& test) {
       // Signed by the trusted CA but naming only another DNS host, while the launcher connects by
       // IP.
       test.server_ = test.MakeServer({"DNS:releases.example.net"});
       test.server_->ServeText("/core/LauncherRelease.txt", "5\n");
       test.server_->Start();
       return test.ReleaseServerAt(test.server_->base_url());
     },
     {"SelfUpdateStep", "UpdateFailed", "Update Failed!", "libcurl result code: (60)", 0, false,
      "1.0.0"}},
};

TEST_P(NetworkFaultTest, Row) {
  const NetworkRow& row = GetParam();
  Row("network: " + row.fault, "");
  // setup runs inside this test, so servers it keeps in server_ or flaky_ stay up through the run.
  auto environment = row.setup(*this);
  RunExpecting(row.expected, environment);
  // Only launched runs of the flaky rows are checked: for a 1,000-byte body at most 1,050 bytes
  // may have been sent.
  if (flaky_.content != nullptr && row.expected.launched) {
    EXPECT_LE(flaky_.sent.load(), flaky_.content->size() * 105 / 100) << "bytes sent twice";
  }
  // An archive row that ends without a launch must leave the installed Zelk.exe in place.
  if (row.expected.step == "UpdateZelkStep" && !row.expected.launched) {
    EXPECT_TRUE(fs::exists(sandbox.application_folder() / "Zelk.exe")) << "the application is kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, NetworkFaultTest, testing::ValuesIn(kRows));

}  // namespace
}  // namespace fault_matrix
