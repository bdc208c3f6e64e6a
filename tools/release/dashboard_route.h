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

#include <string>

namespace httplib {
class Server;
}
class RecordStore;

inline constexpr const char* kDashboardPath = "/_dashboard";

// Registers the dashboard's handlers; must come before the release folder's catch-all GET.
void AddDashboardRoutes(httplib::Server& server, RecordStore& store, const std::string& publisher_key);

// The cookie value that stands for `publisher_key`: hex SHA-256 of a fixed prefix and the key.
std::string DashboardCookieValue(const std::string& publisher_key);
