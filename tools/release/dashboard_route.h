// The dashboard's place in `zelk-release serve`: GET /_dashboard, for holders of the publisher key
// only. The launchers' upload key never opens it: every launcher carries that one.
//
// A client proves it holds the publisher key in one of three ways:
//   - the header the launchers use for theirs, "ApiKey: <publisher key>" (scripts, curl);
//   - once, in a browser: the key typed into the form that /_dashboard shows without it (a POST,
//     so the key stays out of the address bar, the history and any log), or given as
//     /_dashboard?key=<key> (for a bookmark or a script that drives a browser). Either answers
//     with a redirect to /_dashboard and a cookie, HttpOnly, Secure, SameSite=Strict, for the
//     dashboard path only, holding a SHA-256 digest of the key: the browser keeps no copy of the
//     key itself, and the cookie cannot post records;
//   - that cookie, on every later visit.
// Anything else gets 401 and the form, with no data. Every answer forbids caching, framing and
// loading anything from elsewhere (Content-Security-Policy).
#pragma once

#include <cstddef>
#include <string>

#include "https_engine.h"

class RecordStore;

inline constexpr const char* kDashboardPath = "/_dashboard";
// The key form's body; a longer one is refused (413) before it is read.
inline constexpr size_t kMaxDashboardFormBytes = 4 * 1024;

// The answer to a request for kDashboardPath: a GET or HEAD shows the dashboard or asks for the
// key, a POST is the key form.
HttpResponse AnswerDashboard(const HttpRequest& request, RecordStore& store, const std::string& publisher_key);

// The cookie value that stands for `publisher_key`: hex SHA-256 of a fixed prefix and the key.
std::string DashboardCookieValue(const std::string& publisher_key);
