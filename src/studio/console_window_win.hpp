// The console window's controller: every widget it reads or writes, the bridge to the
// control API and the user's actions. Built by buildStudio (console_pages_win.cpp), driven
// by console_win.cpp. Every member but `closed` belongs to the UI thread.
#pragma once

#include "app/application.hpp"
#include "studio/console.hpp"
#include "studio/console_client.hpp"
#include "studio/drawings_win.hpp"
#include "studio/tray_win.hpp"
#include "studio/widgets_win.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantor::studio {

// The form fields of one hop.
struct endpointFields {
    std::shared_ptr<ui::ComboBox> protocol;
    std::shared_ptr<ui::LineEdit> host, port, user, password, serverName;
    std::shared_ptr<ui::Container> httpsBox;

    endpointForm form() const;
    void clearCredentials();
    // Shows the certificate field for HTTPS CONNECT only; hidden, it is emptied.
    void updateProtocol();
};

// A table's rows and how they become cells; replacing the rows republishes the table.
template <class Row>
struct studioTableModel {
    std::vector<Row> rows;
    std::string (*cell)(const Row&, int column);
    std::optional<Colour> (*colour)(const Row&, int column);
    std::shared_ptr<ui::TableView> view;

    void publish(int columns) {
        std::vector<std::vector<std::string>> cells;
        cells.reserve(rows.size());
        for (const Row& r : rows) {
            std::vector<std::string> line;
            for (int c = 0; c < columns; ++c) line.push_back(cell(r, c));
            cells.push_back(std::move(line));
        }
        if (view) view->setRows(std::move(cells));
    }
    // The style callback: only rows the model holds, only the coloured column.
    std::optional<Colour> style(int row, int column) const { return cellColourAt(rows, row, column, colour); }
};
using studioConnModel = studioTableModel<desktop::Connection>;
using studioCatalogModel = studioTableModel<desktop::Domain>;
using studioClaudeConnModel = studioTableModel<claudeonly::Conn>;

class nativeWindow {
public:
    explicit nativeWindow(app::application& backend);
    ~nativeWindow();

    app::application& a;
    std::shared_ptr<ui::Window> mw;
    endpointFields exit, relay;
    std::shared_ptr<ui::CheckBox> relayEnabled, loaded, shared, dns, reconnect, remember;
    std::shared_ptr<ui::LineEdit> ip, country, profilePassword;
    std::shared_ptr<ui::ComboBox> configPath;
    std::shared_ptr<ui::LineEdit> controller, pipe, controllerSecret;
    std::shared_ptr<ui::MultiEdit> extra, details;
    std::shared_ptr<ui::TableView> connTable, catalogTable;
    studioConnModel connModel{{}, connCell, connCellColour, nullptr};
    studioCatalogModel catalogModel{{}, catalogCell, catalogCellColour, nullptr};
    std::shared_ptr<studioTextBox> connCount, pageTitle, pageNote;
    studioTextSlot progress, feedback;
    feedbackTone feedbackKind = feedbackTone::note;
    std::string feedbackNext;  // after a failure: what to do next
    std::shared_ptr<studioButton> deploy, load, importButton, exportButton, restore, verify, refresh, retry, forget;
    std::shared_ptr<studioPainted> brand, overview, flow, activity, sideStatus;
    std::shared_ptr<ui::Container> pageHost, relayBody, connEmpty, connBox;
    std::array<std::shared_ptr<ui::Container>, 8> pages;
    std::array<std::shared_ptr<ui::ScrollView>, 8> scrolls;
    std::array<std::shared_ptr<studioButton>, 8> nav;
    guard::Status lastGuard;
    desktop::Status lastDesktop;
    claudeonly::ModeStatus lastClaudeOnly;
    std::shared_ptr<ui::CheckBox> modeTransparent, modeClaudeOnly, coBrowser, coCode;
    std::shared_ptr<ui::TableView> coTable;
    studioClaudeConnModel coModel{{}, claudeConnCell, claudeConnCellColour, nullptr};
    std::shared_ptr<ui::Container> coEmpty, coBox, coUpdate;
    std::shared_ptr<studioTextBox> coState, coUpstream, coHosts, coDesktop, coCount;
    std::shared_ptr<studioButton> coLaunch, coRefresh, coFirewall, coUpdateButton;
    studioState state = deriveStudioState({}, {}, {}, {});
    std::string gatewayAddr;
    HICON appIcon = nullptr;
    bool showMaximised = false;  // the placement to restore was maximised, not shown yet
    bool busy = false;
    std::atomic<bool> closed{false};
    std::shared_ptr<ui::Container> sidebar, body;
    // How the program lives on the machine (the advanced page), as the backend holds it.
    std::shared_ptr<ui::CheckBox> autostartBox, closeToTrayBox, autoReapplyBox;
    std::shared_ptr<ui::Container> autostartMissing;
    // The notification-area icon; none when the window was built without one.
    std::unique_ptr<trayIcon> tray;
    // Told of each read of the status by the poll (tests); set before the poll starts.
    std::function<void()> statusRead;

    // ---- building (console_pages_win.cpp) ----
    Result<void> buildStudio(const std::vector<app::requirement>& requirements,
                             const std::vector<std::string>& configPaths);
    void selectPage(int index);
    void activityChanged();
    void installHelpShortcut();
    studioView view() const;
    bool claudeOnlyMode() const;

    // ---- the bridge and the actions (console_win.cpp) ----
    using continuation = std::function<void(const std::string& raw)>;
    // Runs before the success text: its error is shown instead (a file the answer goes to).
    using precondition = std::function<Result<void>(const std::string& raw)>;
    void action(const std::string& route, std::string body, const std::string& success, continuation then = nullptr,
                precondition first = nullptr);
    // The activity bar's feedback with its tone.
    void say(const std::string& text, feedbackTone tone = feedbackTone::note, const std::string& next = {});
    void showError(const Error& e) { showError(e.message()); }
    void showError(const std::string& message, const std::string& next = {});
    // A wrong field of the form: the message, the field marked and focused on its page.
    void showProblem(const formProblem& p);
    void setBusy(bool on);

    void deployProfile();
    void deployClaudeOnly();
    void loadProfile();
    void verifyExit();
    void stop();
    void restoreAll();
    void exportProfile();
    void importProfile();
    void chooseConfig();
    void openOfficial(const std::string& url);
    void refreshClaudeMonitor();
    void launchClaude();
    void updateClaudeOnly();
    void exportFirewall();
    void setClaudeOnlyMode(bool on);
    // The profile remembered on this machine: read once at start, the option, forgetting it.
    void readRemembered();
    void setRemembered(bool on);
    void forgetRemembered();
    void fillForm(const app::connectionProfile& p);
    void rememberedAction(const std::string& route, std::string request);

    // The user's choices of how the program lives: read when the page is built, each box
    // written as it is toggled.
    void readPreferences();
    void setPreference(const char* field, bool on);

    // ---- the tray (console_win.cpp) ----
    // Shows the window (restored, in front) and wakes the poll.
    void showConsole();
    // Hides the window into the tray; the first time in a run a balloon says so.
    void hideToTray();
    // The window's close button: into the tray when the user chose that and the icon is
    // there, else the close confirmation.
    bool closeButton();
    void trayCommandChosen(trayCommand c);
    // The state re-read in this process; the icon changes only when the state did.
    // The poll reads the backend at once instead of at its next tick; any thread.
    void pollSoon();
    void refreshTray();
    // A balloon, unless it repeats the last one shown and the state has not changed since.
    void trayNotice(const app::notice& n);

    formResult<app::connectionProfile> profile() const;
    desktop::Options target() const;
    claudeonly::Settings claudeOnlySettings() const;

    void render(const statusSnapshot& s);
    void renderClaudeOnly(const claudeonly::ModeStatus& s);
    void showClaudeReport(const claudeonly::Report& r);

    // The close confirmation; true lets the window close now.
    bool confirmClose();
    void poll();
    // Waits while the window is hidden; false when the window closed.
    bool waitShown();
    // Whether the window is on screen, for the poll.
    void setShown(bool on);
    // Ends the background work: no task survives the window.
    void finish();
    // Starts work on a task of the window; finish() waits for them all.
    void spawn(std::function<void()> work);

private:
    controlAddress control() const { return {a.host(), a.token()}; }
    // Sleeps until the time has passed (true) or the window closed (false).
    bool sleepOpen(std::chrono::milliseconds d);
    // The poll's one wait between two reads: until the time has passed, the window was
    // hidden or the backend changed (true), or it closed (false).
    bool waitTick(std::chrono::milliseconds d);
    // The status the backend holds now, the records api/status answers with; off the UI
    // thread (the managers' calls wait for a running operation of theirs).
    statusSnapshot statusNow() const;
    // Runs on the UI thread unless the window has closed by then.
    void post(std::function<void()> work);
    void clearHopCredentials();
    ui::Control* formControl(formField f) const;
    void clearInvalid();
    void setColoured(studioTextBox& box, const colouredText& t);

    ScopePtr life_ = Scope::withCancel(Scope::background());
    std::mutex tasksMu_;
    std::list<std::future<void>> tasks_;
    std::mutex sleepMu_;
    std::condition_variable sleepCv_;
    bool closing_ = false;  // the close check runs
    bool mayClose_ = false; // the close check said yes
    bool shown_ = false;    // under sleepMu_: the window is on screen, so the poll runs
    bool pollNow_ = false;  // under sleepMu_: the backend changed, read it without waiting
    bool toldInTray_ = false;
    std::optional<app::notice> lastNotice_;
    ui::Control* invalid_ = nullptr;           // the field marked wrong
    std::vector<ui::Control*> editWatched_;  // fields whose edits clear the mark
};

// The help page (console_help_win.cpp).
std::vector<ui::ItemPtr> helpPanels(nativeWindow& w);

}  // namespace vantor::studio
