/*
 * One HTTPS server carries four routes: the two manifest GETs, the analytics POST and a catch-all
 * GET for served files. Every GET route first asks AnswerByHandler, so a custom handler wins over
 * a manifest or a file. The manifests, files, handlers and analytics bodies are shared between
 * server threads and the test, and are only touched under mutex_.
 */
#include "support/release_server.h"

// ca_ is declared before https_, so it is built first and can issue the certificate passed here.
ReleaseServer::ReleaseServer(const std::string& zelk_version) : https_(ca_.Issue()) {
  https_.server().Get(kLauncherManifestPath, [this](const httplib::Request& request, httplib::Response& response) {
    if (AnswerByHandler(request, response)) return;
    std::lock_guard lock(mutex_);
    // The text is copied while the lock is held, so a concurrent SetLauncherManifest never hands
    // out a half-replaced manifest.
    response.set_content(launcher_manifest_, "text/plain");
  });
  https_.server().Get(kZelkManifestPath, [this](const httplib::Request& request, httplib::Response& response) {
    if (AnswerByHandler(request, response)) return;
    std::lock_guard lock(mutex_);
    response.set_content(zelk_manifest_, "text/plain");
  });
  https_.server().Post(kAnalyticsPath, [this](const httplib::Request& request, httplib::Response& response) {
    {
      std::lock_guard lock(mutex_);
      analytics_bodies_.push_back(request.body);
    }
    // Every upload is answered with 201 and an error-free bulk reply, whatever its body.
    response.status = 201;
    response.set_content(R"({"errors":false,"items":[]})", "application/json");
  });
  // The pattern "/.*" matches any path. httplib tries GET handlers in registration order, so the
  // manifest routes, registered first, keep their own answers.
  https_.server().Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    if (AnswerByHandler(request, response)) return;
    std::filesystem::path file;
    {
      std::lock_guard lock(mutex_);
      const auto it = files_.find(request.path);
      if (it == files_.end()) {
        response.status = 404;
        return;
      }
      file = it->second;
    }
    // The file is read at request time and outside the lock, so a test may rewrite it between
    // requests, and disk reads never hold up other routes.
    response.set_content(ReadFile(file), "application/octet-stream");
  });
  https_.Start();
  // The handlers may already run: the manifests change under the lock like any later change.
  std::lock_guard lock(mutex_);
  launcher_manifest_ = std::string(kLauncherVersion) + "\n" + base_url() + "/files/ZelkLauncher.exe\n";
  zelk_manifest_ = zelk_version + "\n" + base_url() + "/files/Zelk.zip\n";
}

// Handlers may still run until the server has stopped; they use the members below.
ReleaseServer::~ReleaseServer() { https_.Stop(); }

void ReleaseServer::ServeFile(const std::string& path, std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(file);
}

bool ReleaseServer::AnswerByHandler(const httplib::Request& request, httplib::Response& response) {
  // The handler is copied under the lock and called after the lock is released, so a handler that
  // stalls on purpose blocks neither other requests nor ServeHandler.
  httplib::Server::Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (const auto custom = handlers_.find(request.path); custom != handlers_.end()) {
      handler = custom->second;
    }
  }
  if (!handler) return false;
  handler(request, response);
  return true;
}

void ReleaseServer::ServeHandler(const std::string& path, httplib::Server::Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void ReleaseServer::SetLauncherManifest(std::string text) {
  std::lock_guard lock(mutex_);
  launcher_manifest_ = std::move(text);
}

void ReleaseServer::SetZelkManifest(std::string text) {
  std::lock_guard lock(mutex_);
  zelk_manifest_ = std::move(text);
}

// Both URLs are this one server: the analytics path is served beside the manifests.
std::map<std::string, std::string> ReleaseServer::Environment() const {
  return {{"ZELK_RELEASE_SERVER_URL", base_url()},
          {"ZELK_ANALYTICS_PROXY_URL", base_url()},
          {"CURL_CA_BUNDLE", ca_file().string()},
          {"ZELK_ANALYTICS_API_KEY", "test-key"}};
}

std::vector<std::string> ReleaseServer::AnalyticsBodies() const {
  std::lock_guard lock(mutex_);
  return analytics_bodies_;
}

// Only GETs with exactly this path count, so the analytics POST never does.
size_t ReleaseServer::CountRequests(const std::string& path) const {
  size_t count = 0;
  for (const auto& request : https_.requests()) {
    if (request.method == "GET" && request.path == path) ++count;
  }
  return count;
}
