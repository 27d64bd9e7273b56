// The console's portable half: reading and checking the forms, the texts and colours the
// window shows for a status snapshot, the tables' cells and the limits of its files. The
// window (console_win) only moves values between these functions and its widgets.
#pragma once

#include "app/deployment.hpp"
#include "app/profile.hpp"
#include "base/error.hpp"
#include "claudeonly/manager.hpp"
#include "claudeonly/monitor.hpp"
#include "desktop/catalog.hpp"
#include "desktop/options.hpp"
#include "desktop/status.hpp"
#include "gateway/chain.hpp"
#include "guard/guard.hpp"
#include "studio/state.hpp"
#include "studio/text.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::studio {

// ---- places of ours ----

// The recommended static residential IP vendor and Claude's help-centre articles.
struct consoleLinks {
    std::string_view vendorName;
    std::string_view vendorHome;
    std::string_view vendorLocations;
    std::string_view supportedRegions;
    std::string_view warningsAndAppeals;
};
const consoleLinks& links();

// ---- forms ----

// What one hop's form holds, as typed.
struct endpointForm {
    int protocol = 0;  // combo box index: 0 SOCKS5, 1 HTTP CONNECT, 2 HTTPS CONNECT; -1 none
    std::string host, port, user, password, serverName;
};

// The fields of the connection form a check can find wrong.
enum class formField : int {
    none,
    exitProtocol, exitHost, exitPort, exitUser, exitPassword, exitServerName,
    relayProtocol, relayHost, relayPort, relayUser, relayPassword, relayServerName,
    expectedIP, country, extraDomains,
};

// What is wrong with the form: the field to mark and a message in the user's words.
struct formProblem {
    formField field = formField::none;
    std::string message;
    friend bool operator==(const formProblem&, const formProblem&) = default;
};
template <class T>
using formResult = std::expected<T, formProblem>;

// The form of one hop as an endpoint, refused on everything the gateway's checks refuse
// (in the order of the fields); credentials exactly as typed, everything else trimmed.
// `relay` names the relay's fields instead of the exit's; `listenerPort`, when not 0, is the
// local gateway's own port, which a loopback hop must not point back to.
formResult<gateway::Endpoint> readEndpoint(const endpointForm& form, bool relay = false, int listenerPort = 0);

struct profileForm {
    endpointForm exit;
    bool relayEnabled = false;
    endpointForm relay;
    std::string ip, country;
    bool shared = false, dns = false;
    std::string extra;  // one domain per line
    int listenerPort = 0;  // the local gateway's port; 0 unknown
};

// The connection profile of the form, refused on everything the backend's checks of a
// profile refuse, the first wrong field (exit, relay, expected exit, domains) named.
formResult<app::connectionProfile> readProfile(const profileForm& form);

// A multi-line text split at every CR and LF; empty pieces dropped, the others kept as typed.
std::vector<std::string> splitLines(std::string_view text);

claudeonly::Settings claudeOnlySettings(bool browser, bool code, bool shared, std::string_view extra);

// The core target of the advanced page; the secret untrimmed, the backend fills the rest.
desktop::Options coreTarget(std::string_view configPath, std::string_view controller, std::string_view pipe,
                            const std::string& secret);

// What an imported profile puts back into the form.
struct importedForm {
    std::string ip, country;
    std::optional<app::routingPreferences> routing;
};
Result<importedForm> decodeImported(std::string_view response);

// The migration password's rule: at least 12 characters, counted as code points.
inline constexpr std::size_t minMigrationPassword = 12;
bool migrationPasswordLongEnough(std::string_view password);

// An import file is read up to one byte past this limit; more is refused.
inline constexpr std::size_t maxImportFile = 65536;
Result<std::string> readImportFile(const std::string& path);

// The relay's port when the relay is enabled and is a loopback IP with a numeric port:
// the firewall scripts must let the desktop client reach it too.
std::vector<int> firewallExtraPorts(bool relayEnabled, std::string_view host, std::string_view port);
// The port part of host:port; 0 when there is none.
int portOf(std::string_view address);

// ---- texts of a status snapshot ----

// The poll's snapshot of api/status.
struct statusSnapshot {
    guard::Status Guard;
    desktop::Status Desktop;
    claudeonly::ModeStatus ClaudeOnly;
    app::deploymentState Deployment;

    template <class V>
    void fields(V& v) {
        v("guard", Guard);
        v("desktop", Desktop);
        v("claudeOnly", ClaudeOnly);
        v("deployment", Deployment);
    }
};

studioClaudeOnly claudeOnlyView(const claudeonly::ModeStatus& s);
studioState stateOf(const statusSnapshot& s);

// "尚未核验", or the last check's IP, country and latency; a failed check adds its cause.
std::string exitLine(const guard::Status& g);
// The monitor page's details text; a deployment that failed at the core check before the
// core could be inspected says so in place of "not yet checked".
std::string detailsText(const guard::Status& g, const desktop::Status& d, const app::deploymentState& dep = {});
// "出口 IP 与上次不同：…" when now's history has a sighting that before's has not and its
// IP differs from the one seen before it; else empty, so each change is told once.
std::string exitChangeNotice(const guard::Status& before, const guard::Status& now);
// The side status drawing's accessible name.
std::string sideStatusName(const studioState& s);
// What to do after a request to a route failed in the backend; for a deployment, by the
// step it failed at. Empty where the message says it already.
std::string nextStep(std::string_view route, std::string_view failedStep);
// A failed action's message with the cause of the exit check that failed it, when the
// check has one: a user can tell a wrong password from a time-out or a wrong country.
std::string withExitCause(const std::string& message, const guard::Status& g);

bool sameConnections(const std::vector<desktop::Connection>& a, const std::vector<desktop::Connection>& b);
std::string connCountText(const std::vector<desktop::Connection>& conns);

struct colouredText {
    std::string text;
    Colour colour = palette::muted;
    friend bool operator==(const colouredText&, const colouredText&) = default;
};

// The Claude-only status lines.
struct claudeOnlyLines {
    colouredText state;
    std::string upstream;
    std::string hosts;
};
claudeOnlyLines claudeOnlyText(const claudeonly::ModeStatus& s, bool clientsAllowed);
std::string warningsText(const std::vector<std::string>& warnings);

// The report's connections sorted for the table (not through the gateway first).
std::vector<claudeonly::Conn> reportRows(const claudeonly::Report& r);
std::string reportCountText(const claudeonly::Report& r);
// The desktop client's line from the report's processes.
colouredText desktopClientLine(const claudeonly::Report& r);

// ---- the notification-area icon ----

// What the tray icon shows of the program, most pressing first.
enum class trayState { allowed, checking, locked, unconfigured };
// A deployment running or a check that closed the gateway: checking; then allowed; then
// locked while a profile is configured; else unconfigured. A periodic re-check that keeps
// the clients allowed shows as allowed.
trayState trayStateOf(const guard::Status& g, const app::deploymentState& d);
// "已放行", "正在核验", "已锁定", "未配置".
const char* trayStateLabel(trayState s);
// The icon's tooltip: "Vantor · " and the state, with one short line on what it means.
std::string trayTip(trayState s);

// What the tray handed the shell, told to tests and the benchmark (consoleHooks::tray).
struct trayReport {
    enum class kind { shown, changed, balloon, removed } what = kind::shown;
    bool accepted = false;  // the shell took it
    trayState state = trayState::unconfigured;
    std::string tip;
    std::string title, text;  // a balloon's
    bool warning = false;
};

// ---- tables ----

std::string roleLabel(std::string_view role);
std::string verdictLabel(std::string_view verdict);

struct tableColumn {
    const char* title;
    int width;
};
extern const std::array<tableColumn, 6> connColumns;
extern const std::array<tableColumn, 4> catalogColumns;
extern const std::array<tableColumn, 5> claudeConnColumns;

std::string connCell(const desktop::Connection& c, int column);
std::optional<Colour> connCellColour(const desktop::Connection& c, int column);
std::string catalogCell(const desktop::Domain& d, int column);
std::optional<Colour> catalogCellColour(const desktop::Domain& d, int column);
std::string claudeConnCell(const claudeonly::Conn& c, int column);
std::optional<Colour> claudeConnCellColour(const claudeonly::Conn& c, int column);

// A row's cells; a row index outside the list gives nothing (the style callbacks' rule).
template <class Row, class Cell>
std::optional<Colour> cellColourAt(const std::vector<Row>& rows, int row, int column, Cell cell) {
    if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) return std::nullopt;
    return cell(rows[static_cast<std::size_t>(row)], column);
}

// ---- pages ----

struct pageInfo {
    const char* title;
    const char* note;
    const char* icon;
};
extern const std::array<pageInfo, 8> pageTable;
inline constexpr int helpPage = 6;
// Pages above which the route console is shown.
bool overviewShown(int page);

}  // namespace vantor::studio
