// Shows every studio widget kind and status drawing in its states, for the black-box
// driver (studio_gallery_driver) to read, scroll, toggle and photograph.
#include "studio/drawings_win.hpp"
#include "studio/widgets_win.hpp"

#include <thread>

using namespace vantor;
using namespace vantor::studio;

namespace {

// Builds one window that holds studio widgets and status drawings in fixed states, then runs it
// until the message loop ends. The view functions fill a studioView from constants and derive its
// state, and drawing() binds such a view to a draw function as a painted item. wWinMain assembles
// the whole item tree first, creates the window next, and only then uses the items' hwnd members.
// Its callbacks capture locals of wWinMain by reference, so they rely on that frame staying alive
// while the loop runs. A worker thread hands one text change to the UI thread and is joined before
// the return.
std::shared_ptr<studioPainted> drawing(const std::string& name, int height, void (*draw)(Canvas&, int, int, const studioView&),
                                       studioView view, int width = 0) {
    auto w = std::make_shared<studioPainted>(name, roleGraphic);
    // Equal minimum and maximum pin the height, so the layout has no range to choose from. The
    // width is pinned the same way only when it is non-zero; 0 leaves the item's own width limits
    // as they were.
    w->minH = w->maxH = height;
    if (width) w->minW = w->maxW = width;
    // The view is captured by copy because painting happens after this function has returned, and
    // callers pass temporaries such as failedView().
    w->paint = [draw, view](Canvas& c, int cw, int ch) { draw(c, cw, ch, view); };
    return w;
}

studioView appliedView() {
    studioView v;
    v.lastGuard.Configured = v.lastGuard.ClientsAllowed = true;
    v.lastGuard.Expected = {"203.0.113.8", "US"};
    guard::Check check;
    check.IP = "203.0.113.8";
    check.Country = "US";
    check.LatencyMS = 182;
    v.lastGuard.LastCheck = check;
    v.lastDesktop.Active = true;
    v.lastDesktop.TUNEnabled = true;
    v.lastDesktop.CoreMode = "rule";
    v.lastDesktop.DNSProtected = true;
    v.lastDesktop.RulesAdded = 42;
    v.lastDesktop.CheckedAt = Time::fromUnix(1765800000);
    v.gatewayAddr = "127.0.0.1:18789";
    v.relayEnabled = true;
    // This runs after the guard and desktop fields are filled, because the state is computed from
    // their values at this moment; a field changed later would leave the state and its title
    // behind. The empty last argument stands for no deployment.
    v.state = deriveStudioState(v.lastGuard, v.lastDesktop, v.lastClaudeOnly, {});
    v.feedback = "分流已应用：限定域名经固定出口。";
    v.feedbackKind = feedbackTone::done;
    return v;
}

studioView failedView() {
    studioView v;
    v.lastGuard.Configured = true;
    v.lastGuard.Expected = {"198.51.100.23", "JP"};
    v.lastClaudeOnly.Active = true;
    v.lastClaudeOnly.Browser = true;
    v.lastClaudeOnly.Hosts = 12;
    v.lastDesktop.Drift = true;
    v.gatewayAddr = "127.0.0.1:18789";
    v.claudeOnlyMode = true;
    v.state = deriveStudioState(v.lastGuard, v.lastDesktop, v.lastClaudeOnly, {});
    // The text is a literal, not built from the fields: JP repeats the country in Expected above,
    // while SG appears only here and LastCheck stays unset. Change the expected country in both
    // places.
    v.feedback = "出口国家不匹配（预期 JP，实际 SG），本地通道保持锁定。";
    v.feedbackKind = feedbackTone::failure;
    v.next = "下一步：核对出口与中继后，再点击“一键部署”。";
    return v;
}

// A deployment that failed at the core check, with a note longer than one line.
studioView deployFailedView() {
    studioView v;
    v.lastGuard.Configured = true;
    v.lastGuard.Expected = {"198.51.100.23", "JP"};
    v.gatewayAddr = "127.0.0.1:18789";
    // The deployment record is not stored in the view. It reaches the drawings through the derived
    // state and through its message, which is reused below as the feedback text.
    app::deploymentState dep{"failed", "environment", "未找到唯一运行配置，请在高级设置指定；缺少代理软件时先从官方下载入口安装", {}, 0};
    v.state = deriveStudioState(v.lastGuard, v.lastDesktop, v.lastClaudeOnly, dep);
    v.feedback = dep.Message;
    v.feedbackKind = feedbackTone::failure;
    v.next = "下一步：在“高级设置”核对内核配置与控制接口，确认 TUN 与规则模式已开启，再重新部署。";
    return v;
}

studioView deployingView() {
    studioView v;
    v.lastGuard.Configured = true;
    v.gatewayAddr = "127.0.0.1:18789";
    app::deploymentState dep{"running", "verify", "正在经中继与出口核验预期 IP 和国家", {}, 0};
    v.state = deriveStudioState(v.lastGuard, v.lastDesktop, v.lastClaudeOnly, dep);
    v.busy = true;
    // The step's message goes into progress here, while feedback carries a separate waiting text,
    // so the two can be told apart when drawn.
    v.progress = dep.Message;
    v.feedback = "请稍候…";
    v.feedbackKind = feedbackTone::working;
    return v;
}

// The trailing stretch gap takes up the spare width, which keeps the items together at the start
// of the row instead of spreading them.
ui::ItemPtr row(std::vector<ui::ItemPtr> items, int spacing = 8) {
    auto r = ui::hbox(spacing);
    for (auto& i : items) r->add(i);
    r->add(ui::stretchGap());
    return r;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Must come before any window exists, since the process's DPI mode has to be settled by then.
    // Without it Windows would scale the window as a bitmap on high-DPI screens.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    ui::initUI();

    const studioView home = appliedView();
    // Only the gateway address is set; the state is never derived, so this view shows the drawings
    // with default values.
    studioView blank;
    blank.gatewayAddr = "127.0.0.1:18789";

    // Sidebar.
    auto side = ui::vbox(4, {12, 0, 12, 14});
    side->add(drawing("Vantor", 56, drawBrand, home));
    side->add(ui::gap(10));
    // Each pair is the button text followed by the icon name. No click handler is passed for these
    // buttons, so the selection set below is the only one made here.
    const char* navs[][2] = {{"连接配置", "sliders"}, {"运行监测", "pulse"}, {"Claude 专用", "chat"}, {"使用帮助", "help"}};
    std::vector<std::shared_ptr<studioButton>> nav;
    for (auto& n : navs) {
        nav.push_back(makeStudioButton({.Text = n[0], .Kind = studioButtonKind::nav, .Icon = n[1]}));
        side->add(nav.back());
    }
    nav[0]->selected = true;
    side->add(ui::stretchGap());
    side->add(drawing("当前状态：" + home.state.Title, 104, drawSideStatus, home));
    auto sidebar = ui::container(side, palette::night);

    // Page content.
    auto content = ui::vbox(16, {24, 16, 24, 24});

    std::shared_ptr<studioButton> deployHere;
    auto toggleBody = ui::container(row({makeStudioButton({.AssignTo = &deployHere, .Text = "部署到此区域", .Kind = studioButtonKind::primary, .Icon = "play"}),
                                         makeStudioButton({.Text = "前往软件中心", .Kind = studioButtonKind::soft, .Icon = "arrow"}),
                                         makeStudioButton({.Text = "打开文件夹", .Icon = "folder"})}));
    auto toggleName = std::make_shared<std::string>("可停用区域");
    content->add(studioPanel("可停用区域", "停用外层容器时，里面的按钮即使自身可用也显示为停用颜色。", {}, {toggleBody}));

    // These pointers are filled through AssignTo while the panels are built. The click handlers
    // below capture posted by reference before the text panel further down assigns it, so they see
    // the final value when clicked; capturing by value would keep a null pointer.
    std::shared_ptr<studioButton> disabled, focused;
    std::shared_ptr<studioTextBox> posted;
    HWND topWindow = nullptr;
    content->add(studioPanel(
        "按钮", "默认、柔和、主要、危险与其他类型；带图标与不带图标；停用与键盘焦点。",
        {studioTag("5 种", palette::green, palette::greenTint)},
        {row({makeStudioButton({.Text = "刷新状态", .Icon = "refresh"}), makeStudioButton({.Text = "前往连接配置", .Kind = studioButtonKind::soft, .Icon = "arrow"}),
              makeStudioButton({.Text = "一键部署", .Kind = studioButtonKind::primary, .Icon = "play"}),
              makeStudioButton({.Text = "恢复原配置", .Kind = studioButtonKind::danger, .Icon = "undo"}),
              makeStudioButton({.Text = "导出报告", .Kind = studioButtonKind{99}, .Icon = "download"})}),
         row({makeStudioButton({.Text = "取消"}), makeStudioButton({.AssignTo = &disabled, .Text = "重新核验", .Kind = studioButtonKind::primary, .Icon = "check"}),
              makeStudioButton({.AssignTo = &focused, .Text = "键盘焦点", .Kind = studioButtonKind::soft}),
              makeStudioButton({.Text = "导入配置", .Kind = studioButtonKind::danger}),
              makeStudioButton({.Text = "显示提示", .Icon = "help", .OnClicked = [&] {
                                    // topWindow is still null while this handler is being built,
                                    // but it is read at click time, when it holds the created
                                    // window and can own the dialog.
                                    const int r = ui::messageBox(topWindow, "部署会先核验出口，再应用分流。", "Vantor 提示",
                                                                 MB_OKCANCEL | MB_ICONINFORMATION);
                                    // Every result other than IDOK counts as cancelled, which
                                    // includes closing the box.
                                    if (posted) posted->SetText(r == IDOK ? "提示已确认" : "提示已取消");
                                }}),
              makeStudioButton({.Text = "导出文件", .Icon = "download", .OnClicked = [&] {
                                    const auto path = ui::saveFileDialog(topWindow, "导出诊断报告", "JSON 文件", "*.json",
                                                                         "Vantor-report.json");
                                    // Keeps what follows the last slash or backslash: for
                                    // "C:\out\a.json" the separator is at index 6, so substr(7)
                                    // gives "a.json". With no separator, npos + 1 wraps to 0 and
                                    // the whole string is kept. An empty path result yields an
                                    // empty name, which the next line does not use.
                                    const std::string name = path ? path->substr(path->find_last_of("\\/") + 1) : "";
                                    if (posted) posted->SetText(path ? "已选择 " + name : "未选择文件");
                                }})})}));

    auto wrap = makeStudioWrap({"第一次使用时按顺序完成。软件安装、系统授权和账号登录需要你自己完成，程序不会静默安装或绕过系统提示。"
                                "在透明模式下，Vantor 只把 Claude 的进程和域名（包括 claude.ai、anthropic.com）交给固定出口，其他流量沿用原有规则。",
                                palette::muted});
    content->add(studioPanel(
        "文本与标记", "",
        {studioTag("已放行", palette::green, palette::greenTint), studioTag("等待核验", palette::amber, palette::amberTint),
         studioTag("未启用", palette::muted, palette::divider), studioTag("失败锁定", palette::red, palette::redTint)},
        {row({makeStudioText({.Text = "分流已应用", .Points = 15, .Bold = true, .Face = faceDisplay}),
              makeStudioText({.Text = "127.0.0.1:18789", .Points = 10, .Color = palette::muted, .Face = faceNumeric}),
              makeStudioText({.AssignTo = &posted, .Text = "等待后台任务", .Points = 9, .Color = palette::amber, .Width = 160})}),
         wrap,
         studioCheckRow("check", palette::green, "TUN 已开启，内核处于规则模式"),
         studioCheckRow("cross", palette::red, "未找到运行中的内核配置文件"),
         row({studioBadge(1), makeStudioText({.Text = "准备网络组件", .Points = 10, .Bold = true}), ui::gap(16), studioBadge(2),
              makeStudioText({.Text = "填写出口", .Points = 10, .Bold = true}), ui::gap(16), studioBadge(3),
              makeStudioText({.Text = "一键部署并核对", .Points = 10, .Bold = true})})}));

    auto ipEdit = std::make_shared<ui::LineEdit>();
    ipEdit->setPlaceholder("最终代理的实际公网出口");
    auto countryEdit = std::make_shared<ui::LineEdit>("US");
    // Two characters match the length of a country code such as US.
    countryEdit->setMaxLength(2);
    auto password = std::make_shared<ui::LineEdit>("secret-value", true);
    auto protocol = std::make_shared<ui::ComboBox>(std::vector<std::string>{"SOCKS5", "HTTP", "HTTPS"}, false);
    auto configPath = std::make_shared<ui::ComboBox>(
        std::vector<std::string>{"C:\\Users\\demo\\AppData\\Roaming\\io.github.clash-verge-rev\\clash-verge.yaml"}, true);
    auto relayOn = std::make_shared<ui::CheckBox>("启用中继");
    auto shared = std::make_shared<ui::CheckBox>("包含共享登录与统计域名");
    auto modeT = std::make_shared<ui::CheckBox>("透明模式", true, true);
    auto modeC = std::make_shared<ui::CheckBox>("Claude 专用模式", true);
    auto extra = std::make_shared<ui::MultiEdit>("claude.ai\r\nanthropic.com\r\nstatsig.anthropic.com");
    auto grid = std::make_shared<ui::Grid>();
    // Equal stretch factors share the spare width evenly between the two columns. The numbers in
    // the add calls below are row, then column.
    grid->spacing(16, 14).columnStretch(0, 1).columnStretch(1, 1);
    grid->add(studioInput("预期公网 IP", ipEdit, 280), 0, 0);
    grid->add(studioInput("国家代码", countryEdit, 48), 0, 1);
    grid->add(studioComboInput("协议", protocol), 1, 0);
    grid->add(studioInput("配置包密码", password), 1, 1);
    grid->add(studioComboInput("运行配置文件", configPath), 2, 0);
    grid->add(row({relayOn, shared}, 16), 2, 1);
    grid->add(row({modeT, modeC}, 16), 3, 0);
    auto extraBox = studioFrame(extra);
    extraBox->minH = 90;
    content->add(studioPanel("表单", "输入框、下拉框、复选框、单选按钮与多行输入。", {}, {grid, extraBox}));

    auto table = std::make_shared<ui::TableView>(std::vector<ui::TableView::Column>{
        {"域名", 200}, {"进程", 130}, {"链路", 200}, {"状态", 110}});
    table->setRows({{"claude.ai", "claude.exe", "Vantor Local → 中继 → 出口", "经固定出口"},
                    {"api.anthropic.com", "node.exe", "Vantor Local → 出口", "经固定出口"},
                    {"statsig.anthropic.com", "chrome.exe", "DIRECT", "未经出口"},
                    {"sentry.io", "claude.exe", "Proxy", "共享域名"}});
    // Only column 3, the status, gets its own colour; nullopt leaves the other cells without one.
    // Rows are matched by position: 0 and 1 are green, 2 is red and 3 is faint, so reordering or
    // inserting rows above means updating these tests.
    table->cellColour = [](int r, int c) -> std::optional<Colour> {
        if (c != 3) return std::nullopt;
        return r < 2 ? palette::green : (r == 2 ? palette::red : palette::faint);
    };
    auto tableBox = studioFrame(table, palette::white, {0, 0, 0, 0});
    tableBox->minH = 150;
    content->add(studioPanel("连接表", "每个单元格可有自己的文字颜色。", {studioTag("4 条", palette::muted, palette::divider)}, {tableBox}));

    auto darkRow = ui::hbox(12, {12, 12, 12, 12});
    // The braced list holds its own copies of the views for the length of the loop, and drawing()
    // copies each again, so nothing painted later refers to the list.
    for (const studioView& v : {failedView(), deployingView(), blank})
        darkRow->add(drawing("当前状态：" + v.state.Title, 104, drawSideStatus, v, 208));
    darkRow->add(ui::stretchGap());
    auto dark = ui::container(darkRow, palette::night);
    auto drawings = ui::vbox(12);
    drawings->add(dark);
    // The accessible name takes the mode as a separate flag, so it has to agree with the view:
    // home leaves claudeOnlyMode unset and gets false, failedView() sets it and gets true.
    drawings->add(drawing(flowAccessibleName(false), 72, drawFlow, home));
    drawings->add(drawing(flowAccessibleName(true), 72, drawFlow, failedView()));
    drawings->add(drawing("路由状态：" + failedView().state.Title, 140, drawOverview, failedView()));
    drawings->add(drawing("路由状态：" + deployingView().state.Title, 140, drawOverview, deployingView()));
    drawings->add(drawing("路由状态：" + deployFailedView().state.Title, 140, drawOverview, deployFailedView()));
    auto activities = ui::vbox(8);
    for (const studioView& v : {deployingView(), failedView(), deployFailedView(), blank})
        activities->add(drawing("活动：" + activityText(activityOf(v)), 40, drawActivity, v));
    content->add(studioPanel("状态绘图", "侧栏状态卡、部署流程、路由控制台与活动栏的不同状态。", {}, {drawings, activities}));

    auto page = ui::container(content, palette::canvas);
    auto scroll = std::make_shared<ui::ScrollView>(page);
    scroll->stretch = 1;
    auto body = ui::vbox(0, {0, 0, 0, 0});
    auto overviewBox = ui::vbox(0, {24, 16, 24, 0});
    // Placed outside the scroll view, so this drawing stays put while the page below it scrolls.
    overviewBox->add(drawing("路由状态：" + home.state.Title, 140, drawOverview, home));
    body->add(ui::container(overviewBox, palette::canvas));
    body->add(scroll, 1);
    auto bodyBox = ui::container(body, palette::canvas);
    auto activity = drawing("活动：" + activityText(activityOf(home)), 40, drawActivity, home);

    ui::Window window("Vantor 组件库", std::make_shared<studioRootLayout>(std::vector<ui::ItemPtr>{sidebar, bodyBox, activity}),
                      1180, 780);
    window.create(nullptr);
    // Everything below needs a real window handle. Leaving here is also before the worker thread
    // starts, so there is nothing to join.
    if (!window.hwnd) return 1;
    topWindow = window.hwnd;
    if (HICON icon = makeStudioIcon()) {
        SendMessageW(window.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        SendMessageW(window.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }
    applyStudioWindowChrome(window.hwnd);
    studioCacheMinMax(window.hwnd);
    studioSmoothWheel(scroll->hwnd);
    for (HWND h : {ipEdit->hwnd, countryEdit->hwnd, password->hwnd, extra->hwnd, table->hwnd}) studioRemoveEdge(h);
    // The toggled container carries a name so the driver can find it.
    SetWindowTextW(toggleBody->hwnd, toUtf16(*toggleName).c_str());
    SetWindowTextW(scroll->hwnd, L"页面");
    // The enabled, checked and text changes from here on are made once the controls have been
    // created.
    disabled->SetEnabled(false);
    modeT->setChecked(true);
    relayOn->setChecked(true);
    window.addShortcut(MOD_CONTROL, 'R', [&] { posted->SetText("快捷键 Ctrl+R"); });
    ShowWindow(window.hwnd, SW_SHOW);
    UpdateWindow(window.hwnd);
    // Focus is set after the window is shown, so that the button meant to display the focus state
    // is the one holding it.
    SetFocus(focused->hwnd);
    window.showFocusCues();  // the gallery shows what the keyboard focus looks like

    // Work finished on another thread reaches the window through the UI thread.
    std::thread worker([&] {
        // The pause leaves the initial waiting text visible for a moment, so the change can be
        // observed.
        Sleep(300);
        // The text is set inside the posted callback because controls belong to the UI thread. The
        // inner capture refers to wWinMain's own variable, not to the worker's stack, so it stays
        // valid after the worker has finished.
        ui::postToUI([&] { posted->SetText("后台任务已完成"); });
    });
    const int rc = ui::runLoop(window);
    // Destroying a std::thread that is still joinable ends the process through std::terminate. If
    // the loop ends within the first 300 ms, this waits out the rest of the pause.
    worker.join();
    return rc;
}
