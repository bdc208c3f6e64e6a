/*
 * Runs one application update on a std::async task and publishes its progress through atomics that
 * the frame loop reads without waiting. The task builds one verifier from the offer, tries the
 * delta fetch unless `whole_archive`, otherwise falls back to the full archive download, and then
 * installs whichever it got. The stage and the two percentages are written by the task and read by
 * Poll and the getters. Wait blocks on the same future.
 */
#include "steps/application_update.h"

#include "network/download.h"
#include "network/manifest_text.h"
#include "network/partial_download.h"
#include "network/release_download.h"
#include "steps/application_install.h"
#include "steps/background_task.h"
#include "steps/delta_update.h"

namespace fs = std::filesystem;

void ApplicationUpdate::Start(ReleaseOffer offer, fs::path archive, fs::path application_folder,
                              bool whole_archive, spdlog::logger& logger, nlohmann::json& record,
                              std::stop_token stop) {
  task_ = std::async(std::launch::async, [this, offer = std::move(offer), archive = std::move(archive),
                                          application_folder = std::move(application_folder),
                                          whole_archive, &logger, &record, stop = std::move(stop)] {
    ReleaseVerifier verifier({kZelkManifestPath, offer.version, offer.signature_line}, logger);
    DeltaUpdate delta(application_folder, logger);
    // With `whole_archive` set, the && short-circuits, so Fetch never runs and the full download
    // is taken.
    const bool delta_fetched =
        !whole_archive && delta.Fetch(offer.url, verifier, download_percent_, stop);
    if (!delta_fetched) {
      // A delta that failed part way may have raised the bar; the full download restarts it from
      // zero.
      download_percent_ = 0;
      if (!DownloadRelease(offer.url, archive.string(), &download_percent_, verifier, logger,
                           stop)) {
        stage_ = Stage::DownloadFailed;
        return;
      }
    }
    logger.info("Download completed");
    stage_ = Stage::Installing;
    const ArchiveInstallContext context{logger, record, install_percent_, stop};
    // The install follows how the bytes came: the delta's own staged tree, or the downloaded
    // archive file.
    const bool installed = delta_fetched ? delta.Install(context)
                                         : InstallApplication(archive, application_folder, context);
    if (installed) {
      // Only a successful install discards the partial download; after a failure it stays for a
      // later run.
      DiscardPartialDownloadAfterInstall(archive.string(), offer.url, logger);
      logger.info("Extraction completed");
    }
    stage_ = installed ? Stage::Installed : Stage::InstallFailed;
  });
}

ApplicationUpdate::Stage ApplicationUpdate::Poll(float dt) {
  (polled_ == Stage::Downloading ? download_seconds_ : install_seconds_) += dt;
  polled_ = stage_.load();
  return polled_;
}

void ApplicationUpdate::Wait() const { WaitUntilFinished(task_); }
