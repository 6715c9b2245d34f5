/*
 * Holds the two name tables and the lookups that resolve_application uses on the processes of a
 * chain. Both lookups try the name as given and then with ".exe" added, but they differ in case:
 * application names must arrive lower-cased, host names need not.
 */
#include "detector/known_apps.hpp"

#include <string>

namespace virel::detector {

// New rows must keep the ids ascending, since choose_candidate takes the first row that fits, and
// the names lower-case, since they are compared by bytes. The size must equal the number of rows:
// a spare element would have an empty name and id 0, and an empty process name would match it.
const std::array<KnownApp, 63> kKnownMeetingApps = {{
    {"zoom.exe", 0},
    {"ms-teams.exe", 1},
    {"teams.exe", 1},
    {"webex.exe", 2},
    {"ciscocollabhost.exe", 2},
    {"atmgr.exe", 2},
    {"goto.exe", 3},
    {"gotomeeting.exe", 3},
    {"g2mcomm.exe", 3},
    {"ringcentral.exe", 4},
    {"ringcentralmeetings.exe", 4},
    {"dialpad.exe", 5},
    {"connect.exe", 6},
    {"adobe connect.exe", 6},
    {"zohomeeting.exe", 7},
    {"clickmeeting.exe", 8},
    {"pexip.exe", 9},
    {"pexip-infinity-connect.exe", 9},
    {"lifesize.exe", 10},
    {"yandextelemost.exe", 11},
    {"мтс линк.exe", 12},
    {"kontur.talk.exe", 13},
    {"jazz.exe", 14},
    {"salutejazz.exe", 14},
    {"trueconf.exe", 15},
    {"iva connect.exe", 16},
    {"ivaconnect.exe", 16},
    {"videomost.exe", 17},
    {"dion.exe", 18},
    {"vk teams.exe", 19},
    {"vkteams.exe", 19},
    {"express.exe", 20},
    {"compass.exe", 21},
    {"squadus.exe", 22},
    {"r7-team.exe", 23},
    {"tamtam.exe", 24},
    {"slack.exe", 25},
    {"discord.exe", 26},
    {"telegram.exe", 27},
    {"whatsapp.exe", 28},
    {"signal.exe", 29},
    {"viber.exe", 30},
    {"mattermost.exe", 31},
    {"element.exe", 32},
    {"rocket.chat.exe", 33},
    {"line.exe", 34},
    {"wechat.exe", 35},
    {"chrome.exe", 36},
    {"msedge.exe", 37},
    {"firefox.exe", 38},
    {"browser.exe", 39},
    {"opera.exe", 40},
    {"brave.exe", 41},
    {"vivaldi.exe", 42},
    {"chromium.exe", 43},
    {"arc.exe", 44},
    {"atom.exe", 45},
    {"waterfox.exe", 46},
    {"librewolf.exe", 47},
    {"maxthon.exe", 48},
    {"avastbrowser.exe", 49},
    {"avgbrowser.exe", 50},
    {"duckduckgo.exe", 51},
}};

// Entries need their ".exe", because a bare name such as electron is matched by adding it.
const std::array<std::string_view, 5> kBrowserHostProcesses = {
    "msedgewebview2.exe", "webviewhost.exe", "cefsharp.browsersubprocess.exe", "qtwebengineprocess.exe", "electron.exe"};

namespace {

std::optional<AppId> exact_row(std::string_view name) {
  for (const auto& row : kKnownMeetingApps)
    if (row.name == name) return row.id;
  return std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A to Z stay as they are, so UTF-8 letters beyond ASCII must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool exact_host(std::string_view name) {
  for (auto host : kBrowserHostProcesses)
    if (ascii_iequal(host, name)) return true;
  return false;
}

}  // namespace

std::optional<AppId> match_known_app(std::string_view lowered) {
  if (auto id = exact_row(lowered)) return id;
  // A process named slack misses on the first try and finds slack.exe, id 25, on this one.
  return exact_row(std::string(lowered) + ".exe");
}

bool is_browser_host(std::string_view name) { return exact_host(name) || exact_host(std::string(name) + ".exe"); }

}  // namespace virel::detector
