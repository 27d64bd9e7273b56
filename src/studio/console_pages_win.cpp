// The console's widget tree: frame, sidebar, header, route console, the eight pages and the
// activity bar, built once.
#include "studio/console_window_win.hpp"
#include "platform/instance.hpp"

#include <algorithm>
#include <cstdio>

namespace vantor::studio {

namespace {

using ui::ItemPtr;

// The window's minimum client size: its frame fits the work area of a 1920x1080 screen at
// 150 % (about 1280x690), with the header's buttons in one row and the sidebar's navigation
// whole.
constexpr int minimumWidth = 1100, minimumHeight = 620;

// The window's minimum size, whatever its content would allow.
class minimumSize : public ui::Item {
public:
    minimumSize(ItemPtr inner, int w, int h) : inner_(std::move(inner)), w_(w), h_(h) {}
    // Creation, placing and DPI changes pass straight to the wrapped layout; only the minimum is
    // replaced.
    void create(HWND parent) override { inner_->create(parent); }
    // The wrapped layout's own minimum is never asked for. At 144 dpi, 1100 x 620 becomes 1650 x
    // 930 pixels, and whatever the content would like beyond that has to be solved by the layouts
    // inside.
    SIZE minimum(int dpi) override { return {ui::scale(w_, dpi), ui::scale(h_, dpi)}; }
    void place(const RECT& r) override { inner_->place(r); }
    void dpiChanged(int dpi) override { inner_->dpiChanged(dpi); }

private:
    ItemPtr inner_;
    // Kept unscaled, because the DPI can change when the window moves to another screen.
    int w_, h_;
};

// The sidebar: the navigation from the top, the status card and the version line at the
// bottom. On a short window the group headings tighten first (they stretch up to their full
// height), then the version line gives way, then the status card shortens and at last goes,
// so no navigation button is ever cut.
class sidebarLayout : public ui::Item {
public:
    // The navigation may be any layout item, but the card and the version line must be widgets:
    // place() shows and hides them through their window handles.
    sidebarLayout(ItemPtr navigation, std::shared_ptr<ui::Widget> status, std::shared_ptr<ui::Widget> line)
        : nav_(std::move(navigation)), status_(std::move(status)), line_(std::move(line)) {}
    void create(HWND parent) override {
        // place() is given only a rectangle, so the DPI it scales with is remembered here and
        // renewed in dpiChanged().
        dpi_ = ui::dpiOf(parent);
        for (ui::Item* i : parts()) i->create(parent);
    }
    void dpiChanged(int dpi) override {
        dpi_ = dpi;
        for (ui::Item* i : parts()) i->dpiChanged(dpi);
    }
    // Only the navigation and the bottom margin count towards the height. The card and the version
    // line are left out on purpose, since place() can drop both; counting them would make the
    // sidebar demand room it is able to do without.
    SIZE minimum(int dpi) override {
        const SIZE n = nav_->minimum(dpi);
        return {n.cx + ui::scale(2 * side, dpi), n.cy + ui::scale(bottom, dpi)};
    }
    void place(const RECT& r) override {
        const int dpi = dpi_, gap = ui::scale(spacing, dpi), pad = ui::scale(side, dpi);
        // What is left once the navigation has its tightest height. It can be negative on a very
        // short sidebar; then the comparisons below fail and both parts get height 0.
        const int room = r.bottom - r.top - ui::scale(bottom, dpi) - nav_->minimum(dpi).cy;
        const int card = status_->minimum(dpi).cy, line = line_->minimum(dpi).cy;
        // The short card keeps the state's title and drops the exit and address lines.
        const int statusH = card + gap <= room ? card : ui::scale(shortCard, dpi) + gap <= room ? ui::scale(shortCard, dpi) : 0;
        // The version line needs the full card: it must not take the place that would let a
        // shortened card grow back.
        const int lineH = statusH == card && card + line + 2 * gap <= room ? line : 0;
        // Each part that is shown brings one gap with it, a dropped one brings none.
        const int below = (statusH ? statusH + gap : 0) + (lineH ? lineH + gap : 0);
        // The navigation takes everything not used below it, which is what lets its group headings
        // stretch: with 200 to spare and 138 used, it gets 62 more than its minimum.
        const int navBottom = r.bottom - ui::scale(bottom, dpi) - below;
        nav_->place({r.left, r.top, r.right, navBottom});
        int y = navBottom + gap;
        // Top to bottom, with height 0 standing for hidden. The handle is tested because the
        // layout may be placed when a part has no window.
        for (auto [part, h] : {std::pair{status_.get(), statusH}, std::pair{line_.get(), lineH}}) {
            // Shown and hidden here, where the layout runs, not through the window's relayout.
            if (part->hwnd) ShowWindow(part->hwnd, h ? SW_SHOWNA : SW_HIDE);
            // A hidden part keeps its old rectangle and does not move y, so nothing is left empty
            // in its place.
            if (!h) continue;
            part->place({r.left + pad, y, r.right - pad, y + h});
            y += h + gap;
        }
    }

private:
    // Unscaled units; each use goes through ui::scale with the current DPI.
    static constexpr int side = 16, bottom = 16, spacing = 2, shortCard = 60;
    // Plain pointers for one pass over the parts; the members below keep the ownership.
    std::vector<ui::Item*> parts() { return {nav_.get(), status_.get(), line_.get()}; }
    ItemPtr nav_;
    std::shared_ptr<ui::Widget> status_, line_;
    int dpi_ = 96;
};

std::shared_ptr<studioTextBox> label(const std::string& text, int points, bool bold, Colour colour, int width = 0,
                                     int height = 0, UINT align = DT_LEFT, studioFace face = faceText) {
    return makeStudioText({.Text = text, .Points = points, .Bold = bold, .Color = colour, .Align = align, .Width = width,
                           .Height = height, .Face = face});
}

std::shared_ptr<studioWrapText> note(const std::string& text) { return makeStudioWrap({text, palette::muted}); }

// A line across a panel.
std::shared_ptr<ui::Container> divider(Colour colour = palette::divider) {
    auto d = ui::container(ui::vbox(), colour);
    d->minH = d->maxH = 1;
    return d;
}

// The stretching gap at the end keeps the items together on the left. Pass false when the list
// already has such a gap inside it, as the component rows of page4 do to push their buttons to the
// right edge; a second one would share the free room and pull them back.
ItemPtr row(std::vector<ItemPtr> items, int spacing = 10, bool stretchEnd = true) {
    auto r = ui::hbox(spacing);
    for (auto& i : items) r->add(i);
    if (stretchEnd) r->add(ui::stretchGap());
    return r;
}

ItemPtr column(std::vector<ItemPtr> items, int spacing = 6, ui::Insets in = {}) {
    auto c = ui::vbox(spacing, in);
    for (auto& i : items) c->add(i);
    return c;
}

// Indented text under a check box or a radio button.
ItemPtr indented(ItemPtr item, int by = 24) {
    auto r = ui::hbox(0);
    r->add(ui::gap(by));
    r->add(std::move(item), 1);
    return r;
}

std::shared_ptr<ui::CheckBox> check(const std::string& text, bool radio = false, bool first = false) {
    auto c = std::make_shared<ui::CheckBox>(text, radio, first);
    c->fontPoints = 10;
    c->fontBold = true;
    return c;
}

// A length of 0 leaves the control's own limit in place, and an empty placeholder is not set at
// all.
std::shared_ptr<ui::LineEdit> edit(const std::string& placeholder = {}, const std::string& text = {}, int maxLength = 0,
                                   bool password = false) {
    auto e = std::make_shared<ui::LineEdit>(text, password);
    if (!placeholder.empty()) e->setPlaceholder(placeholder);
    if (maxLength) e->setMaxLength(maxLength);
    return e;
}

// assign names the window field that should receive the button, for those that later code has to
// reach, such as the navigation buttons in selectPage; it stays null for buttons nobody touches
// again.
std::shared_ptr<studioButton> button(const std::string& text, studioButtonKind kind, const std::string& icon,
                                     std::function<void()> onClick, std::shared_ptr<studioButton>* assign = nullptr,
                                     int width = 0) {
    return makeStudioButton({.AssignTo = assign, .Text = text, .Kind = kind, .Icon = icon, .Width = width,
                             .OnClicked = std::move(onClick)});
}

// The column texts and widths are copied, so the table does not depend on the span after this
// call.
std::shared_ptr<ui::TableView> table(std::span<const tableColumn> columns, int minHeight) {
    std::vector<ui::TableView::Column> cols;
    for (const auto& c : columns) cols.push_back({c.title, c.width});
    auto t = std::make_shared<ui::TableView>(std::move(cols));
    t->minH = minHeight;
    return t;
}

// A live table in its white frame, hidden until the model has rows; cells coloured by the model.
template <class Model>
std::shared_ptr<ui::Container> liveTable(Model& model, std::span<const tableColumn> columns,
                                         std::shared_ptr<ui::TableView>& view) {
    // view is a field of the window, filled through the reference. Model and table then point at
    // each other: the model reaches the table through its view, and the colour callback reads the
    // model by reference, so the model must live as long as the table.
    view = table(columns, 220);
    model.view = view;
    view->cellColour = [&model](int r, int c) { return model.style(r, c); };
    auto box = studioFrame(view, palette::white, {0, 0, 0, 0});
    box->minH = 222;
    // A placeholder stands beside this box in its panel, so at the start the user sees the
    // placeholder alone rather than an empty grid.
    box->setVisible(false);
    return box;
}

// A placeholder block on field background.
std::shared_ptr<ui::Container> placeholder(const std::string& title, const std::string& text) {
    return ui::container(column({label(title, 10, true, palette::ink), note(text)}, 6, {20, 18, 20, 18}), palette::field);
}

// The format must hold exactly one %zu, matching the size_t passed. The result is cut at 63 bytes,
// which leaves room to spare for "%zu 个域名": at most 20 digits, a space and 9 bytes of UTF-8 make
// 30.
std::string countText(const char* fmt, std::size_t n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, n);
    return buf;
}

}  // namespace

// Standard controls carry their label as accessible name; the pairs wait for the window.
struct namedControls {
    // Filled while the page builders run and emptied into the controls by buildStudio after the
    // window exists. The shared pointers keep each control alive in between.
    std::vector<std::pair<std::shared_ptr<ui::Widget>, std::string>> list;
    void operator()(std::shared_ptr<ui::Widget> w, std::string name) { list.emplace_back(std::move(w), std::move(name)); }
};

namespace {

// A labelled field, named after its label.
std::shared_ptr<ui::Container> field(namedControls& names, const std::string& text, std::shared_ptr<ui::LineEdit> e,
                                     int width = 0) {
    // The name is registered first because the next line moves the pointer away.
    names(e, text);
    return studioInput(text, std::move(e), width);
}

// The fields of one hop.
ItemPtr studioFields(endpointFields& f, namedControls& names) {
    // The order of the entries is the protocol number of endpointForm: 0 SOCKS5, 1 HTTP CONNECT, 2
    // HTTPS CONNECT. Reordering them here would change what a chosen entry means to readEndpoint.
    f.protocol = std::make_shared<ui::ComboBox>(std::vector<std::string>{"SOCKS5", "HTTP CONNECT", "HTTPS CONNECT"}, false);
    names(f.protocol, "连接协议");
    // The handler keeps a reference to the hop's fields, which are members of the window. Windows
    // sends CBN_SELCHANGE for the user's choice but not for a selection set by code, so
    // buildStudio calls updateProtocol itself to set the starting look.
    f.protocol->onCommand = [&f](int code) {
        if (code == CBN_SELCHANGE) f.updateProtocol();
    };
    f.host = edit("服务商提供的 IP");
    // Five characters are enough for the highest port, 65535; the limit bounds the length only,
    // not the value or the kind of characters.
    f.port = edit({}, "7085", 5);
    f.user = edit("无需认证可留空", {}, 1024);
    f.password = edit({}, {}, 1024, true);
    f.serverName = edit("代理证书对应的域名");
    // Wrapped in a box of its own so that the label and the edit can be shown and hidden as one.
    f.httpsBox = ui::container(column({field(names, "HTTPS 证书域名", f.serverName)}, 0));
    f.httpsBox->setVisible(false);
    auto hostField = field(names, "代理 IP 地址", f.host);
    // The address takes the width that the fixed port field leaves; in the row below, user name
    // and password share theirs equally.
    hostField->stretch = 1;
    auto userField = field(names, "用户名", f.user);
    auto passwordField = field(names, "密码", f.password);
    userField->stretch = passwordField->stretch = 1;
    auto hostRow = ui::hbox(12);
    hostRow->add(hostField, 1);
    hostRow->add(field(names, "端口", f.port, 64));
    auto userRow = ui::hbox(12);
    userRow->add(userField, 1);
    userRow->add(passwordField, 1);
    return column({studioComboInput("连接协议", f.protocol), hostRow, userRow, f.httpsBox}, 12);
}

// One page: a scroll view over the page's panels.
void addPage(nativeWindow& w, int index, std::vector<ItemPtr> panels) {
    // The panels go into a scroll view made for this page alone, so the pages do not share one
    // scroll position.
    auto content = ui::vbox(16, {0, 0, 6, 24});
    for (auto& p : panels) content->add(p);
    auto scroll = std::make_shared<ui::ScrollView>(ui::container(content, palette::canvas));
    scroll->stretch = 1;
    auto page = ui::container(column({scroll}, 0), palette::canvas);
    page->stretch = 1;
    // Page 0 is the one visible at creation, which agrees with the selectPage(0) at the end of
    // buildStudio.
    page->setVisible(index == 0);
    // The index is not checked. It must be the page's number in pageTable and in the navigation
    // array too, because selectPage uses one index for all of them.
    w.pages[static_cast<std::size_t>(index)] = page;
    w.scrolls[static_cast<std::size_t>(index)] = scroll;
}

std::shared_ptr<studioPainted> drawing(nativeWindow& w, const std::string& name, int height,
                                       void (*draw)(Canvas&, int, int, const studioView&)) {
    auto d = std::make_shared<studioPainted>(name, roleGraphic);
    d->minH = d->maxH = height;
    // The view is built anew at each paint, so a drawing holds no state of its own: code changes
    // the window's fields and calls repaint(), and forgetting the repaint leaves the old picture
    // standing.
    d->paint = [&w, draw](Canvas& c, int cw, int ch) { draw(c, cw, ch, w.view()); };
    return d;
}

ItemPtr page0(nativeWindow& w, namedControls& names) {
    // The two radio buttons form one pair; only the first is marked as first, and the second has
    // to be created after it.
    w.modeTransparent = check("Clash 透明模式", true, true);
    w.modeClaudeOnly = check("Claude 专用模式", true);
    // The toggle value is ignored: each button names the mode it stands for outright.
    w.modeTransparent->onToggled = [&w](bool) { w.setClaudeOnlyMode(false); };
    w.modeClaudeOnly->onToggled = [&w](bool) { w.setClaudeOnlyMode(true); };
    auto mode = studioPanel(
        "接入方式", "两种方式使用同一个固定出口和出口核验。右上角“一键部署”按这里选择的方式执行。", {},
        {w.modeTransparent, indented(note("需要 Clash Verge 等 Mihomo 客户端开启 TUN 与规则模式，按域名把 Claude 分到固定出口。")),
         divider(), row({w.modeClaudeOnly, studioTag("实验", palette::amber, palette::amberTint)}, 8),
         indented(note("不需要 Clash。通过浏览器策略接管 Chrome / Edge 中的 Claude，在 Claude Code 设置里写入代理，桌面客户端由本程序启动。"
                       "尚未在测试机完成全部验证。"))});

    auto exitPanel = studioPanel("最终出口", "Claude 连接将从此代理访问目标服务。",
                                 {button("购买出口 IP", studioButtonKind::soft, "external",
                                         [&w] { w.openOfficial(std::string(links().vendorHome)); })},
                                 {studioFields(w.exit, names)});
    w.relayEnabled = std::make_shared<ui::CheckBox>("启用");
    // The visible text is only "启用", which says nothing without the panel's heading, so the
    // accessible name spells out what is switched on.
    names(w.relayEnabled, "启用中继代理");
    // Switching the relay off greys its fields but does not clear them, so what was typed is there
    // again when it is switched back on. The route console is repainted because view() reads this
    // check box and the drawing depends on it.
    w.relayEnabled->onToggled = [&w](bool on) {
        w.relayBody->setEnabled(on);
        w.overview->repaint();
    };
    w.relayBody = ui::container(studioFields(w.relay, names));
    auto relayPanel = studioPanel("中继代理", "可选。出口无法直连时，先经过已有代理。", {w.relayEnabled}, {w.relayBody});
    auto hops = std::make_shared<ui::Grid>();
    // Equal stretch factors keep the exit and the relay panel at the same width.
    hops->spacing(16, 16).columnStretch(0, 1).columnStretch(1, 1);
    hops->add(exitPanel, 0, 0);
    hops->add(relayPanel, 0, 1);

    w.ip = edit("最终代理的实际公网出口");
    // Two characters is the length of a country code; whether it is a valid one is left to the
    // check of the form.
    w.country = edit({}, "US", 2);
    w.loaded = std::make_shared<ui::CheckBox>("使用已载入 / 导入的配置（包含其分流范围）");
    names(w.loaded, "使用已载入 / 导入的配置（包含其分流范围）");
    w.remember = std::make_shared<ui::CheckBox>("记住此配置（仅本机本用户可解密）");
    names(w.remember, "记住此配置（仅本机本用户可解密）");
    w.remember->onToggled = [&w](bool on) { w.setRemembered(on); };
    auto forget = button("忘记已保存的配置", studioButtonKind::plain, "", [&w] { w.forgetRemembered(); }, &w.forget);
    w.flow = drawing(w, flowAccessibleName(false), 72, drawFlow);
    auto verify = studioPanel("出口核验", "部署时核对实际公网 IP 和国家，匹配后才放行接入的连接。", {},
                              {row({field(names, "预期公网 IP", w.ip, 280), field(names, "国家代码", w.country, 48)}, 16),
                               w.loaded, row({w.remember, forget}), w.flow});
    return column({mode, hops, verify}, 16);
}

std::vector<ItemPtr> page1(nativeWindow& w) {
    w.details = std::make_shared<ui::MultiEdit>(std::string{}, true);
    w.details->minH = 76;
    w.details->maxH = 96;
    auto detailsFrame = studioFrame(w.details);
    // The frame may grow 14 beyond the edit's own maximum of 96, room for the border and padding
    // around it.
    detailsFrame->maxH = 96 + 14;
    auto status = studioPanel(
        "接入状态", "以本机内核及代理链的实际检查结果为准。",
        {button("刷新实际连接", studioButtonKind::soft, "refresh", [&w] { w.action("api/traffic", "{}", "连接已刷新"); }, &w.refresh),
         button("重新核验出口", studioButtonKind::plain, "check", [&w] { w.verifyExit(); }, &w.verify),
         button("重连识别到的连接", studioButtonKind::plain, "relink", [&w] { w.action("api/reconnect", "{}", "已请求重连"); },
                &w.retry)},
        {detailsFrame});

    w.connCount = label("0 条", 9, false, palette::muted, 150, 0, DT_RIGHT);
    // The panel holds both the placeholder and the table's box; liveTable hides the box, so the
    // two are not seen together at the start.
    w.connEmpty = placeholder("尚未捕获到连接", "部署后在原浏览器或客户端访问 Claude，再点击“刷新实际连接”。");
    w.connBox = liveTable(w.connModel, connColumns, w.connTable);
    auto live = studioPanel("实时连接", "仅展示连接元数据。“未接入”的候选项不经过固定出口。", {w.connCount}, {w.connEmpty, w.connBox});
    return {status, live};
}

// A check box with its note below, indented.
ItemPtr checkRow(std::shared_ptr<ui::CheckBox> box, const std::string& text) { return column({box, indented(note(text))}, 4); }

std::vector<ItemPtr> page2(nativeWindow& w, namedControls& names) {
    w.shared = check("纳入已识别的登录、验证和统计域名");
    w.dns = check("所选域名使用加密 DNS，经同一代理出口发送");
    w.reconnect = check("部署后重连已识别的 Claude 连接");
    // The accessible name is read back from the check box, so it cannot drift from the visible
    // text.
    for (auto* c : {&w.shared, &w.dns, &w.reconnect}) names(*c, (*c)->text());
    auto scope = studioPanel(
        "分流范围", "只有所选域名经固定出口；未匹配的流量继续使用原有规则与节点。", {},
        {checkRow(w.shared, "共享域名也可能被其他软件使用；其他软件访问这些同名域名时同样受此规则影响。"), divider(),
         checkRow(w.dns, "仅对所选域名添加 DoH 策略，其他 DNS 上游保持不变；不证明解析器所在国家。"), divider(),
         checkRow(w.reconnect, "只关闭明确归属当前识别范围的连接，网页请求可能短暂中断。")});

    // Loaded before the panel is put together, because the number in its heading is formatted from
    // rows.size(). The table itself is told of the rows only in buildStudio, once it has a window.
    w.catalogModel.rows = desktop::catalogRows();
    // The whole list, its columns as wide as their texts: the page scrolls, the table does not.
    w.catalogTable = table(catalogColumns, 0);
    w.catalogTable->fitContent = true;
    w.catalogModel.view = w.catalogTable;
    w.catalogTable->cellColour = [&w](int r, int c) { return w.catalogModel.style(r, c); };
    auto catalogFrame = studioFrame(w.catalogTable, palette::white, {0, 0, 0, 0});
    auto catalog = studioPanel("内置域名清单", "域名嗅探使用可见的连接信息，不解密 HTTPS 内容。",
                               {label(countText("%zu 个域名", w.catalogModel.rows.size()), 9, false, palette::muted)},
                               {catalogFrame});
    return {scope, catalog};
}

std::vector<ItemPtr> page3(nativeWindow& w, namedControls& names) {
    // The field's label states the minimum of 12 characters in words; the number that is checked
    // is minMigrationPassword, so changing one means changing both.
    w.profilePassword = edit({}, {}, 1024, true);
    auto transfer = studioPanel(
        "加密导出 / 导入", "密码不会随文件保存。导入后通道保持锁定，返回“连接配置”点击一键部署。", {},
        {field(names, "配置包密码 · 至少 12 个字符", w.profilePassword, 280),
         row({button("加密导出", studioButtonKind::plain, "upload", [&w] { w.exportProfile(); }, &w.exportButton),
              button("导入加密配置", studioButtonKind::plain, "download", [&w] { w.importProfile(); }, &w.importButton)}),
         divider(),
         row({label("先把“连接配置”页的表单载入内存，再加密导出。", 9, false, palette::muted), ui::gap(8),
              button("载入表单配置", studioButtonKind::plain, "", [&w] { w.loadProfile(); }, &w.load)})});

    // The colour and the icon apply to the whole list, so the included and the excluded items
    // differ only in the arguments passed here.
    auto listed = [](const char* heading, Colour colour, const char* icon, std::vector<const char*> items) {
        auto c = ui::vbox(6);
        c->add(label(heading, 8, true, colour));
        for (const char* i : items) {
            auto mark = std::make_shared<studioPainted>("", roleGraphic);
            mark->setFixedSize(18, 18);
            // The callback holds a plain pointer to its own widget. A shared pointer stored inside
            // the widget's own callback would keep the widget alive forever. The icon name may be
            // captured as a pointer because the callers pass string literals.
            mark->paint = [m = mark.get(), icon, colour](Canvas& cv, int cw, int ch) {
                // The background goes first, in the colour of whatever lies behind the mark, since
                // the icon covers only part of the square.
                studioFill(cv, studioBackdrop(*m), 0, 0, cw, ch, 0);
                studioIcon(cv, icon, 16, colour, 0, 0, cw, ch);
            };
            c->add(row({mark, label(i, 9, false, palette::ink)}, 8));
        }
        return c;
    };
    auto columns = ui::hbox(32);
    columns->add(listed("包含", palette::green, "check", {"代理地址与凭据", "中继代理", "预期出口 IP 与国家", "分流范围与补充域名"}), 1);
    columns->add(listed("不包含", palette::red, "cross", {"浏览器 Cookie", "Claude 登录状态", "本机控制器密钥"}), 1);
    auto contents = studioPanel("配置包内容", "AES-256-GCM 认证加密 · PBKDF2-SHA256 · 随机盐与 nonce", {},
                                {columns, note("在新电脑上仍需准备网络组件，并开启本机 TUN 与规则模式。")});
    return {transfer, contents};
}

std::vector<ItemPtr> page4(nativeWindow& w, const std::vector<app::requirement>& requirements) {
    std::vector<ItemPtr> blocks;
    for (const auto& r : requirements) {
        // A divider comes before each component but the first, so none stands at the top or the
        // bottom.
        if (!blocks.empty()) blocks.push_back(divider());
        // The head starts with the name and one tag chosen by Required; the tag for files found on
        // this computer is an addition to it, not an alternative.
        std::vector<ItemPtr> head{label(r.Name, 10, true, palette::ink),
                                  r.Required ? studioTag("透明接入所需", palette::amber, palette::amberTint)
                                             : studioTag("按需安装", palette::muted, palette::divider)};
        if (r.Detected) head.push_back(studioTag("已发现本机文件", palette::green, palette::greenTint));
        // Everything after this gap is pushed to the right edge, which puts the two buttons of
        // each component in the same place whatever the length of its name.
        head.push_back(ui::stretchGap());
        // Without a help address the second button opens the same page as the first. Both strings
        // are copies, because the list of requirements belongs to the caller and the clicks come
        // later.
        const std::string url = r.URL, help = r.HelpURL.empty() ? r.URL : r.HelpURL;
        head.push_back(button("官方下载", studioButtonKind::soft, "download", [&w, url] { w.openOfficial(url); }));
        head.push_back(button("官方说明", studioButtonKind::plain, "external", [&w, help] { w.openOfficial(help); }));
        // No stretching end here: the head has its gap in the middle already.
        auto line = row(head, 8, false);
        auto lineBox = ui::container(line);
        lineBox->minH = lineBox->maxH = 36;
        blocks.push_back(column({lineBox, note(r.Note)}, 4));
    }
    auto software = studioPanel("网络与客户端组件", "只打开官方页面，不在本程序内下载或安装任何文件。", {}, blocks);

    const auto& l = links();
    auto vendor = studioPanel(
        "固定出口 IP", "“最终出口”需要一个固定不变的代理 IP。还没有的话，推荐以下服务。", {},
        {row({label(std::string(l.vendorName) + " 静态住宅 IP", 10, true, palette::ink),
              studioTag("推荐", palette::green, palette::greenTint), ui::stretchGap(),
              button("前往购买", studioButtonKind::soft, "external", [&w, u = std::string(l.vendorHome)] { w.openOfficial(u); }),
              button("可选地区", studioButtonKind::plain, "globe",
                     [&w, u = std::string(l.vendorLocations)] { w.openOfficial(u); })},
             8, false),
         note("静态住宅 IP，长期固定不变，支持 SOCKS5 与 HTTP，可直接填作“最终出口”。购买后把服务器地址、端口、用户名和密码填到“连接配置”，"
              "再填写该 IP 的实际出口地址和国家代码。任何提供固定 IP 和 SOCKS5 / HTTP 的服务同样可用。固定 IP "
              "只是网络条件之一，不能保证账号不被限制或封禁。")});
    return {software, vendor};
}

std::vector<ItemPtr> page5(nativeWindow& w, namedControls& names, const std::vector<std::string>& configPaths) {
    // The title and the hint have a fixed width of 236, so the controls of all the rows start at
    // the same place although each row is laid out on its own.
    auto labelled = [](const char* title, const char* hint, ItemPtr control) {
        auto block = column({label(title, 10, true, palette::ink, 236, 22), label(hint, 8, false, palette::muted, 236, 18)}, 0);
        auto r = ui::hbox(16);
        r->add(block);
        r->add(std::move(control), 1);
        return r;
    };
    w.configPath = std::make_shared<ui::ComboBox>(configPaths, true);
    w.configPath->setPlaceholder("留空，自动识别");
    names(w.configPath, "运行配置文件");
    // The combo box takes the free width and the browse button keeps its own, so a long path has
    // as much room as the window gives.
    auto pathRow = ui::hbox(8);
    auto combo = studioCombo(w.configPath);
    pathRow->add(combo, 1);
    pathRow->add(button("浏览…", studioButtonKind::plain, "folder", [&w] { w.chooseConfig(); }));
    w.controller = edit("留空，从配置读取");
    w.pipe = edit("留空，自动读取");
    // The last argument makes this a masked field; the 0 before it means that no length limit is
    // set.
    w.controllerSecret = edit("留空，从配置读取", {}, 0, true);
    names(w.controller, "控制器 HTTP 地址");
    names(w.pipe, "Windows 命名管道");
    names(w.controllerSecret, "控制器密钥");
    auto core = studioPanel("本机内核接入", "一般无需填写；有多份配置时，选择当前运行内核使用的文件。", {},
                            {labelled("运行配置文件", "当前内核使用的 YAML，留空自动识别", pathRow), divider(),
                             labelled("控制器 HTTP 地址", "仅限本机回环，留空从配置读取", studioFrame(w.controller)), divider(),
                             labelled("Windows 命名管道", "优先使用；留空自动读取", studioFrame(w.pipe)), divider(),
                             labelled("控制器密钥", "不参与迁移导出；留空从配置读取", studioFrame(w.controllerSecret))});

    // One host name per line; the text is later split at line ends by splitLines, which drops
    // empty lines. The 32 in the panel's note is wording only and has to follow the real limit by
    // hand.
    w.extra = std::make_shared<ui::MultiEdit>();
    w.extra->fontFamily = studioFontFaces().mono;
    w.extra->fontPoints = 10;
    w.extra->minH = 110;
    names(w.extra, "补充域名");
    auto extraFrame = studioFrame(w.extra);
    auto domains = studioPanel("补充域名", "每行一个完整主机名，只精确匹配。最多 32 个，不接受网址、IP 或通配符。", {}, {extraFrame});

    // Read from the backend once the window is up; until then they show the defaults' look.
    w.autostartBox = check("开机时启动 Vantor");
    w.closeToTrayBox = check("关闭窗口时最小化到托盘");
    w.autoReapplyBox = check("Clash Verge 重新生成配置后自动重新接入");
    for (auto* c : {&w.autostartBox, &w.closeToTrayBox, &w.autoReapplyBox}) names(*c, (*c)->text());
    // The strings are the keys under which setPreference stores the three choices, so they must
    // match the names it knows. Each click is passed on at once, as the panel's note promises;
    // there is no separate save step.
    w.autostartBox->onToggled = [&w](bool on) { w.setPreference("autostart", on); };
    w.closeToTrayBox->onToggled = [&w](bool on) { w.setPreference("closeToTray", on); };
    w.autoReapplyBox->onToggled = [&w](bool on) { w.setPreference("autoReapply", on); };
    w.autostartMissing = ui::container(indented(note("此系统上无法设置开机启动。")));
    // Hidden at first, so the note appears only when autostart turns out to be unavailable.
    w.autostartMissing->setVisible(false);
    auto living = studioPanel(
        "启动与托盘", "程序在本机怎样运行。每项更改立即保存。", {},
        {column({checkRow(w.autostartBox, "登录 Windows 后在通知区域启动，不打开窗口。"), w.autostartMissing}, 4), divider(),
         checkRow(w.closeToTrayBox, "关闭按钮把窗口收进托盘，通道和已部署的模式保持不变；右键托盘图标可退出。"), divider(),
         checkRow(w.autoReapplyBox, "透明模式下，配置文件被重新生成后自动核验出口并重新写入接入规则。")});
    return {core, living, domains};
}

std::vector<ItemPtr> page7(nativeWindow& w, namedControls& names) {
    w.coState = label("未启用", 9, true, palette::muted, 200, 0, DT_RIGHT);
    w.coBrowser = check("Chrome / Edge 中的 Claude 网页");
    w.coCode = check("Claude Code");
    names(w.coBrowser, "Chrome / Edge 中的 Claude 网页");
    names(w.coCode, "Claude Code");
    // Held in a variable because the text is used twice: as a label in the first panel and,
    // further down, to measure a column width.
    const std::string other = "其他网站";
    w.coUpstream = label("—", 9, false, palette::ink, 160, 0, DT_LEFT, faceNumeric);
    w.coHosts = label("—", 9, false, palette::ink, 60, 0, DT_LEFT, faceNumeric);
    // The monitor only marks a changed system proxy: the update may bring up Windows' consent
    // prompt, so it waits for the user's click.
    w.coUpdate = ui::container(
        column({row({label("系统代理已变化，点击更新浏览器策略", 9, true, palette::amber),
                     button("更新浏览器策略", studioButtonKind::soft, "refresh", [&w] { w.updateClaudeOnly(); },
                            &w.coUpdateButton)},
                    12)},
               0, {14, 8, 14, 8}),
        palette::amberTint);
    // Starts hidden: the strip makes sense only after a change of the system proxy has been seen.
    w.coUpdate->setVisible(false);
    auto scope = studioPanel(
        "接管范围", "只把勾选的对象交给本机网关，其他网站和软件保持原样。共享域名和补充域名沿用“规则与 DNS”和“高级设置”。", {w.coState},
        {checkRow(w.coBrowser, "写入当前用户的浏览器策略：Claude 域名只走本机网关，网关停止时 Claude 打不开，不会改走普通线路；其他网站沿用原有代理。"
                               "浏览器设置页会显示“由你的组织管理”。"
                               "写入和还原策略需要管理员授权，Windows 会弹出确认窗口；完成后请重启已打开的浏览器。"),
         divider(),
         checkRow(w.coCode, "在 Claude Code 的 settings.json 的 env 中写入 HTTPS_PROXY，它优先于系统环境变量里的代理；"
                            "文件其余内容不动，恢复时只取走写入的部分。"),
         divider(),
         row({label(other, 9, false, palette::muted), w.coUpstream, label("Claude 域名", 9, false, palette::muted), w.coHosts}, 8),
         w.coUpdate});

    w.coDesktop = label("尚未读取，点击下方“刷新”", 9, true, palette::muted, 400);
    // Gives the short label "当前" the estimated width of "其他网站" at the same size plus 8, so that
    // its value starts near where the values of the panel above do. The estimate is cut to a whole
    // number before the 8 is added: 48.6 would give 56.
    const int labelWidth = static_cast<int>(studioEstimate(other, 9)) + 8;
    auto desktopPanel = studioPanel(
        "Claude 桌面客户端",
        "先完全退出 Claude（包括托盘图标），再从这里启动。开机自启或从开始菜单打开的 Claude 不经过网关，连接监测会标出来。",
        {button("以专用模式启动", studioButtonKind::soft, "play", [&w] { w.launchClaude(); }, &w.coLaunch)},
        {row({label("当前", 9, false, palette::muted, labelWidth), w.coDesktop}, 8)});

    // Empty until the first reading, but its width of 230 is reserved, so the count can appear
    // without shifting the heading.
    w.coCount = label("", 9, false, palette::muted, 230, 0, DT_RIGHT);
    w.coEmpty = placeholder("尚未读取连接", "点击“刷新”查看 Claude 桌面客户端和 Claude Code 当前的连接。浏览器中的 Claude 由浏览器策略接管，不在此列。");
    // Built like the connection table of page1, with its own model and columns; only the columns
    // passed here decide which cells the model is asked for.
    w.coBox = liveTable(w.coModel, claudeConnColumns, w.coTable);
    auto monitor = studioPanel(
        "连接监测", "只读取本机连接表，不发起任何连接。“未经网关”表示这条连接没有走固定出口；子进程（如 MCP 服务）单独标出。",
        {w.coCount, button("刷新", studioButtonKind::soft, "refresh", [&w] { w.refreshClaudeMonitor(); }, &w.coRefresh)},
        {w.coEmpty, w.coBox});

    auto firewall = studioPanel(
        "防火墙兜底",
        "可选，需要管理员权限运行导出的文件。规则只允许 Claude 桌面客户端连接本机回环地址，从开始菜单直接打开的 Claude 也无法绕过网关。Claude "
        "更新后需重新导出。",
        {button("导出规则文件…", studioButtonKind::plain, "folder", [&w] { w.exportFirewall(); }, &w.coFirewall)}, {});
    return {scope, desktopPanel, monitor, firewall};
}

}  // namespace

// Copies what the drawings need into one value, so a drawing works on a fixed picture of the
// window's state. It runs on each repaint and each change of the activity text, and should stay
// cheap.
studioView nativeWindow::view() const {
    studioView v;
    v.state = state;
    v.lastGuard = lastGuard;
    // The desktop status is handed on field by field, these six and no more. A drawing that needs
    // another one finds only its default value until it is added here.
    v.lastDesktop.Active = lastDesktop.Active;
    v.lastDesktop.TUNEnabled = lastDesktop.TUNEnabled;
    v.lastDesktop.CoreMode = lastDesktop.CoreMode;
    v.lastDesktop.DNSProtected = lastDesktop.DNSProtected;
    v.lastDesktop.RulesAdded = lastDesktop.RulesAdded;
    v.lastDesktop.CheckedAt = lastDesktop.CheckedAt;
    v.lastClaudeOnly = claudeOnlyView(lastClaudeOnly);
    v.gatewayAddr = gatewayAddr;
    v.busy = busy;
    v.progress = progress.text;
    v.feedback = feedback.text;
    v.feedbackKind = feedbackKind;
    v.next = feedbackNext;
    // The check box does not exist until page0 has run, so a view taken before that reports the
    // relay as off.
    v.relayEnabled = relayEnabled && relayEnabled->checked();
    v.claudeOnlyMode = claudeOnlyMode();
    return v;
}

Result<void> nativeWindow::buildStudio(const std::vector<app::requirement>& requirements,
                                       const std::vector<std::string>& configPaths) {
    // Lives only as long as this call: the page builders add to it, and the names are applied near
    // the end, after the window has been created.
    namedControls names;

    // Sidebar.
    auto side = ui::vbox(2, {16, 18, 16, 0});
    brand = drawing(*this, "Vantor · Claude 网络路由控制台", 56, drawBrand);
    side->add(brand);
    side->add(ui::gap(10));
    // A group's heading sits on the strip's bottom; the strip tightens on a short window.
    auto group = [&](const char* title) {
        auto strip = ui::container(column({ui::stretchGap(), label(title, 8, true, palette::groupLabel)}, 0, {12, 0, 0, 2}));
        strip->maxH = 36;
        strip->stretch = 1;
        side->add(strip);
    };
    // The index is the page number, not the place in the sidebar. The sidebar shows 0, 1, 7, 2, 3,
    // 4, 5, 6, so the button is stored under its page number for selectPage to find it.
    auto navButton = [&](int i) {
        const auto& p = pageTable[static_cast<std::size_t>(i)];
        side->add(button(p.title, studioButtonKind::nav, p.icon, [this, i] { selectPage(i); }, &nav[static_cast<std::size_t>(i)]));
    };
    group("运行");
    for (int i : {0, 1, 7}) navButton(i);
    group("策略");
    navButton(2);
    group("工作区");
    for (int i : {3, 4, 5}) navButton(i);
    group("支持");
    navButton(6);
    // Takes up the height that remains once the group headings have reached their maximum of 36,
    // so the buttons stay together at the top.
    side->add(ui::stretchGap());
    // The height of 104 is the full card that sidebarLayout tries to fit; on a short window it
    // places the card at a smaller height instead.
    sideStatus = drawing(*this, "当前状态", 104, drawSideStatus);
    auto brandLine = ui::container(column({label("VANTOR 3.0 · WINDOWS", 7, false, palette::brandLine)}, 0, {4, 10, 0, 0}));
    brandLine->minH = brandLine->maxH = 30;
    sidebar = ui::container(std::make_shared<sidebarLayout>(side, sideStatus, brandLine), palette::night);

    // Header.
    pageTitle = label(pageTable[0].title, 17, true, palette::ink, 250, 34, DT_LEFT, faceDisplay);
    // The note takes the room the buttons leave; on a narrow window a long one ends in "…"
    // (its tooltip reads in full) rather than pushing the buttons out.
    pageNote = makeStudioText({.Text = pageTable[0].note, .Points = 9, .Color = palette::muted, .Width = 250, .Height = 20,
                               .Stretch = true});
    auto separator = ui::container(ui::vbox(), palette::line);
    separator->setFixedSize(1, 24);
    auto header = ui::hbox(10);
    auto titles = column({pageTitle, pageNote}, 2);
    // Lets the title and the note absorb changes of the window's width, while the buttons beside
    // them keep theirs.
    titles->stretch = 1;
    header->add(titles);
    header->add(button("恢复原有分流", studioButtonKind::plain, "undo", [this] { restoreAll(); }, &restore));
    header->add(button("立即停止", studioButtonKind::danger, "stop", [this] { stop(); }));
    header->add(separator);
    header->add(button("打开 Claude", studioButtonKind::plain, "external", [this] { action("api/open", "{}", "已请求打开 Claude"); }));
    header->add(button("一键部署", studioButtonKind::primary, "play", [this] { deployProfile(); }, &deploy, 120));
    auto headerBox = ui::container(header);
    headerBox->minH = headerBox->maxH = 56;

    overview = drawing(*this, "路由控制台", 140, drawOverview);

    // Pages.
    addPage(*this, 0, {page0(*this, names)});
    addPage(*this, 1, page1(*this));
    addPage(*this, 2, page2(*this, names));
    addPage(*this, 3, page3(*this, names));
    addPage(*this, 4, page4(*this, requirements));
    addPage(*this, 5, page5(*this, names, configPaths));
    // The index must equal helpPage, which the F1 shortcut opens.
    addPage(*this, 6, helpPanels(*this));
    addPage(*this, 7, page7(*this, names));
    auto hostBox = ui::vbox(0);
    // All the pages lie in the same box with the same stretch factor. selectPage keeps one of them
    // visible, and that one fills the box.
    for (auto& p : pages) hostBox->add(p, 1);
    pageHost = ui::container(hostBox, palette::canvas);
    pageHost->stretch = 1;

    auto bodyBox = ui::vbox(18, {32, 22, 32, 0});
    bodyBox->add(headerBox);
    bodyBox->add(overview);
    bodyBox->add(pageHost, 1);
    body = ui::container(bodyBox, palette::canvas);

    activity = drawing(*this, "操作反馈", 40, drawActivity);

    // The wrapper goes around the whole layout, so the window's lower limit is the fixed pair of
    // numbers and not the sum of what the pages ask for.
    auto root = std::make_shared<minimumSize>(
        std::make_shared<studioRootLayout>(std::vector<ItemPtr>{sidebar, body, activity}), minimumWidth, minimumHeight);
    mw = std::make_shared<ui::Window>("Vantor", root, 1320, 860);
    // Set before create(), since Windows ties a window to its class when it is made.
    mw->className = platform::consoleWindowClass;
    mw->create(nullptr);
    // Checked before anything below uses a handle. GetLastError() is read here at once, before
    // another system call can replace the code.
    if (!mw->hwnd) return fail(Error("无法创建主窗口：" + std::to_string(GetLastError())));

    // After creation.
    applyStudioWindowChrome(mw->hwnd);
    studioCacheMinMax(mw->hwnd);
    appIcon = makeStudioIcon();
    // Without an icon the window goes on with the default one. WM_SETICON does not copy the icon,
    // so appIcon must stay valid for as long as the window shows it.
    if (appIcon) {
        SendMessageW(mw->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(appIcon));
        SendMessageW(mw->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(appIcon));
    }
    // These controls were not registered by their page builders; the list must be complete before
    // the loop below applies it.
    names(details, "运行详情");
    names(connTable, "实时连接");
    names(catalogTable, "内置域名清单");
    names(coTable, "Claude 连接监测");
    names(modeTransparent, "Clash 透明模式");
    names(modeClaudeOnly, "Claude 专用模式");
    // Has to come after create(), because the names are attached to the controls' windows.
    for (auto& [widget, name] : names.list) widget->setAccessibleName(name);
    // Only a single suggestion fills the field; with several the user chooses.
    configPath->setCurrent(-1);
    // The starting choice: full scope, encrypted DNS, reconnecting, and both Claude-only targets.
    // The page builders give none of these five a toggle handler, so ticking them here starts no
    // action.
    for (auto* c : {&shared, &dns, &reconnect, &coBrowser, &coCode}) (*c)->setChecked(true);
    ui::setTooltip(loaded->hwnd, "勾选后使用内存配置，不读取上方代理字段。");
    // The catalogue does not change while the program runs, so this one call fills its table; it
    // passes the number of columns, four.
    catalogModel.publish(static_cast<int>(catalogColumns.size()));
    // The starting page and mode go through the same functions as a click, so the navigation, the
    // heading and the mode buttons agree from the start.
    selectPage(0);
    setClaudeOnlyMode(false);
    // The relay starts unticked, but its toggle handler has not run, so the fields are greyed here
    // by hand.
    relayBody->setEnabled(false);
    for (auto* hop : {&exit, &relay}) {
        for (auto* e : {&hop->host, &hop->port, &hop->user, &hop->password, &hop->serverName}) studioRemoveEdge((*e)->hwnd);
        // Brings the HTTPS field in line with the protocol selected at the start, for which no
        // selection message arrives.
        hop->updateProtocol();
    }
    // The type is spelled out because the controls are of different classes and the list needs
    // their common base.
    for (ui::Widget* e : std::initializer_list<ui::Widget*>{ip.get(), country.get(), profilePassword.get(), controller.get(), pipe.get(),
                                                            controllerSecret.get(), details.get(), extra.get(), connTable.get(),
                                                            catalogTable.get(), coTable.get()})
        studioRemoveEdge(e->hwnd);
    for (auto& s : scrolls) studioSmoothWheel(s->hwnd);
    // Tab goes from the navigation into the page, then to the header's buttons; F6 and
    // Ctrl+Tab move between the three.
    SetWindowPos(headerBox->hwnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // The order of the handles is the order in which F6 moves on: navigation, page, header.
    mw->setFocusRegions({sidebar->hwnd, pageHost->hwnd, headerBox->hwnd});
    installHelpShortcut();
    // Last, so that the activity bar's accessible name and tooltip already describe the finished
    // window instead of the fixed name it was created with.
    activityChanged();
    return {};
}

void nativeWindow::selectPage(int index) {
    if (index < 0 || index > 7) return;
    // Focus in the navigation follows the selection (its one tab stop), and focus on a page
    // that goes away moves there too, so one button looks selected and Tab enters the page.
    const HWND focus = GetFocus();
    // Both focus tests come before any page is hidden, since hiding changes what can hold the
    // focus. With the focus in a field of page 0, F1 hides that page, so the focus goes to the
    // help button in the navigation. With the focus on a header button neither test is true and
    // the focus stays there.
    bool refocus = focus && IsChild(sidebar->hwnd, focus);
    for (int i = 0; i < 8; ++i)
        if (i != index && focus && IsChild(pages[static_cast<std::size_t>(i)]->hwnd, focus)) refocus = true;
    {
        // Holds back the layout while pages, headings and the route console change together, so
        // they are laid out once and no half-changed window is seen. The block ends before
        // SetFocus, so the focus moves in the finished layout.
        ui::LayoutPause pause(*mw);
        for (int i = 0; i < 8; ++i) {
            const bool on = i == index;
            pages[static_cast<std::size_t>(i)]->setVisible(on);
            auto& b = nav[static_cast<std::size_t>(i)];
            // Only a button whose state differs is touched: normally two, the one left and the one
            // chosen.
            if (b->selected != on) b->SetSelected(on);
        }
        overview->setVisible(overviewShown(index));
        pageTitle->SetText(pageTable[static_cast<std::size_t>(index)].title);
        pageNote->SetText(pageTable[static_cast<std::size_t>(index)].note);
        // The note may be cut short on a narrow window, so its tooltip has to change along with
        // the text.
        ui::setTooltip(pageNote->hwnd, pageTable[static_cast<std::size_t>(index)].note);
    }
    if (refocus) SetFocus(nav[static_cast<std::size_t>(index)]->hwnd);
}

void nativeWindow::installHelpShortcut() {
    // The 0 stands for no modifier key, so plain F1 opens the page.
    mw->addShortcut(0, VK_F1, [this] { selectPage(helpPage); });
}

void nativeWindow::activityChanged() {
    // The bar is among the last things buildStudio makes; a call before that has nothing to
    // update.
    if (!activity) return;
    const std::string text = activityText(activityOf(view()));
    // The name and the tooltip are replaced only when the text is new, so a repeated status does
    // not disturb a screen reader or an open tooltip. The repaint below is unconditional, because
    // the drawing reads the whole view and can change while its text stays the same.
    if (text != activity->name) {
        activity->setName(text);
        ui::setTooltip(activity->hwnd, text);
    }
    activity->repaint();
}

}  // namespace vantor::studio
