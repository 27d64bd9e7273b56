// The help page: first steps, what the states mean, the four fixed buttons, questions and
// answers, limits and the disclaimer.
#include "studio/console_window_win.hpp"

#include "base/files.hpp"
#include "base/supportlog.hpp"
#include "platform/paths.hpp"

namespace vantor::studio {

namespace {

using ui::ItemPtr;

std::shared_ptr<studioTextBox> text(const std::string& t, int points, bool bold, Colour colour, int width = 0,
                                    UINT align = DT_LEFT, studioFace face = faceText) {
    // The arguments go to makeStudioText by field name, so the positional order of this helper is
    // the one that counts here: width comes before alignment, and a caller that sets only the face
    // must also spell out both.
    return makeStudioText({.Text = t, .Points = points, .Bold = bold, .Color = colour, .Align = align, .Width = width, .Face = face});
}

std::shared_ptr<studioWrapText> muted(const std::string& t) { return makeStudioWrap({t, palette::muted}); }

std::shared_ptr<ui::Container> line() {
    auto d = ui::container(ui::vbox(), palette::divider);
    // Equal minimum and maximum keep the line one unit high however much spare room the page has.
    d->minH = d->maxH = 1;
    return d;
}

// Entries separated by dividers.
std::vector<ItemPtr> separated(std::vector<ItemPtr> entries) {
    // A divider goes in only when something already stands in the list, so none leads or trails:
    // three entries give five items, one entry stays alone, and an empty list gives an empty list.
    std::vector<ItemPtr> out;
    for (auto& e : entries) {
        if (!out.empty()) out.push_back(line());
        out.push_back(std::move(e));
    }
    return out;
}

ItemPtr titled(const std::string& title, const std::string& body) {
    auto c = ui::vbox(4);
    c->add(text(title, 10, true, palette::ink));
    c->add(muted(body));
    return c;
}

// The page is an index for nativeWindow::selectPage, which silently ignores values outside 0 to 7,
// so a wrong number here leaves a button that does nothing or opens another page.
struct step {
    const char* title;
    const char* button;
    int page;
    const char* text;
};

// The position in this array gives the badge number, and the button's words must name the page its
// index opens: 4 software, 0 connection, 1 monitoring.
const step steps[] = {
    {"准备网络组件", "前往软件中心", 4,
     "安装并启动 Clash Verge Rev 或其他 Mihomo 客户端，按它的提示完成服务模式的安装和系统授权，然后开启 TUN 并切换到规则模式。"
     "使用 Claude 专用模式时不需要网络客户端，可以跳过这一步。"},
    {"填写出口", "前往连接配置", 0,
     "在“连接配置”选择出口代理的协议，填写 IP、端口和认证信息。出口无法直接连通时，启用中继并填写本机已有代理的入口。"
     "最后填写已确认的实际公网出口 IP 和两位国家代码。还没有固定出口时，点击“购买出口 IP”查看推荐服务。"},
    {"一键部署并核对", "前往运行监测", 1,
     "在“接入方式”选择模式后点击右上角“一键部署”。完成后在“运行监测”核对实际出口与代理链；"
     "使用 Claude 专用模式时，到“Claude 专用”页以专用模式启动桌面客户端。"},
};

// The tone only picks the colour of the dot, through toneOnLight; the title and the note are drawn
// in the same colours for each state.
struct stateRow {
    studioTone tone;
    const char* title;
    const char* note;
};

// These rows are fixed text and do not follow the live state, so a title changed in the sidebar or
// the route console has to be changed here too.
const stateRow states[] = {
    {studioTone::neutral, "未配置", "尚未填写或导入配置。先完成“三步上手”的前两步。"},
    {studioTone::neutral, "配置已载入", "配置在内存中，通道锁定，尚未核验出口。点击一键部署。"},
    {studioTone::busy, "正在部署", "正在执行控制台显示的琥珀色步骤，可随时点击立即停止。"},
    {studioTone::good, "出口已验证", "实际出口与预期一致，通道已放行，但分流规则尚未应用。"},
    {studioTone::good, "分流已应用", "所选域名经固定出口；其他流量沿用原有规则。"},
    {studioTone::locked, "分流已应用 · 通道锁定", "规则仍在但出口未放行。可重新核验出口，或恢复原有分流。"},
    {studioTone::good, "专用模式已启用", "Claude 网页和 Code 经固定出口；其他网站和软件不变。"},
    {studioTone::locked, "专用模式 · 通道锁定", "出口未放行，Claude 暂时打不开，不会改走普通线路。"},
    {studioTone::failure, "部署未完成", "某一步失败，通道保持锁定。按底部状态栏的提示处理后重试。"},
    {studioTone::failure, "需要恢复", "上次接入未完成恢复，私有备份已保留。点击恢复原有分流。"},
    {studioTone::failure, "漂移 · 失败锁定", "运行规则被外部改动（如订阅更新）。先恢复原有分流，再重新部署。"},
};

// The titles repeat the labels of the header's four buttons as buildStudio writes them; renaming a
// button there means renaming its entry here.
const std::pair<const char*, const char*> buttons[] = {
    {"一键部署",
     "按“接入方式”中选择的模式依次执行。透明模式：核对内核的 TUN、规则模式与运行配置，经中继与出口核验预期 IP 和国家，备份原配置，"
     "应用限定域名的分流并核对结果。Claude 专用模式：读取系统代理与已有的浏览器策略，核验出口，然后写入浏览器策略和 Claude Code 设置。"},
    {"恢复原有分流",
     "撤销本程序做过的接入：透明模式按私有备份还原内核配置；Claude 专用模式删除写入的浏览器策略，并把 Claude Code 设置还原为原样。"
     "恢复后通道保持锁定。退出程序前建议先恢复。"},
    {"立即停止", "立即锁定本机网关，取消正在进行的操作，并清除内存中的连接配置。已应用的规则和备份保持不变，需要时再点击“恢复原有分流”。"},
    {"打开 Claude", "在默认浏览器中打开 Claude 网页版。需要部署完成且出口核验通过，否则 Claude 的连接会被锁定的网关拒绝。"},
};

// Shown in this order. The question about the support log is not here because its answer holds a
// path found at run time; helpPanels appends it as the last one.
const std::pair<const char*, const char*> questions[] = {
    {"还没有固定出口 IP，去哪里获得？",
     "需要一个长期固定、支持 SOCKS5 或 HTTP 的代理 IP。推荐的服务可以在“软件中心”和“最终出口”面板的“购买出口 IP”打开；"
     "任何提供固定 IP 和 SOCKS5 / HTTP 的同类服务同样可用。"},
    {"用了这个软件就不会被封号吗？",
     "不会有这样的保证。账号是否受限由服务提供方决定，固定出口只是网络条件之一。请阅读下方的“免责声明”。"},
    {"Claude 专用模式和 Clash 透明模式怎么选？",
     "没有安装 Mihomo 客户端时选 Claude 专用模式；已经在用 Clash Verge 等客户端时选透明模式，由内核按域名分流。"
     "Claude 专用模式目前仍是实验功能。"},
    {"专用模式下，别人能看到我访问 Claude 吗？",
     "专用模式只改变浏览器把 Claude 的连接交给谁：连接本身经过固定出口，但浏览器仍会用本机的 DNS 服务器解析"
     "它打开的每个网址，所以 Claude 的域名仍会出现在本机 DNS 服务器的查询里，不经过出口。"
     "需要连域名也隐藏时，请使用 Clash 透明模式并勾选 DNS 保护。"},
    {"专用模式下，桌面客户端为什么要从本程序启动？",
     "只有带着代理参数启动的桌面客户端才会经过本机网关。连接监测会标出未经网关的客户端；"
     "需要时可以导出防火墙规则，阻止其他方式打开的客户端直接联网。"},
    {"部署时提示没有 TUN 或不是规则模式？",
     "在网络客户端中启用服务模式并开启 TUN，把代理模式切换为规则模式。勾选了 DNS 保护时，还需要开启内核的 DNS 功能。"},
    {"出口核验一直不通过？",
     "预期 IP 要填实际的公网出口地址，它不一定是代理服务器本身的 IP。请同时核对国家代码、中继设置以及用户名和密码；"
     "底部状态栏会显示核验失败的原因。"},
    {"代理协议应该选哪个？",
     "按服务商实际提供的协议选择。服务商所说的“HTTPS 代理”多数其实是 HTTP CONNECT；只有真正使用 TLS 连接的代理才选 HTTPS CONNECT，"
     "并填写证书对应的域名。"},
    {"中继应该填什么？",
     "填写本机另一个代理程序的入口，例如回环地址和端口。三种协议都可以使用。出口能够直接连通时不需要中继。"},
    {"“运行监测”里没有任何连接？",
     "先在浏览器或客户端中使用一次 Claude，再点击“刷新实际连接”。暂时没有连接并不能证明分流有误或无误。"},
    {"提示漂移，或订阅更新后状态异常？",
     "订阅更新可能改写了内核的运行配置。请先点击“恢复原有分流”，成功后再重新一键部署。"},
    {"怎样完全撤销本程序的改动？",
     "点击“恢复原有分流”，等提示成功后再关闭程序。如果程序被强制结束，规则和恢复记录都会保留，下次打开本程序时仍可恢复。"},
    {"怎样在另一台电脑使用？",
     "在本机“配置迁移”页加密导出。在新电脑上安装网络组件并开启 TUN 与规则模式，导入加密配置，勾选“使用已载入 / 导入的配置”，再一键部署。"
     "浏览器 Cookie 和 Claude 的登录状态不会随配置迁移。"},
};

// Where the support log is: its full path in this user's data folder, and its bound.
std::string supportLogAnswer() {
    // When the folder cannot be determined, the answer still names a place, with %AppData% left
    // for the user's own system to expand.
    auto dir = platform::supportLogDir();
    const std::string where = dir ? files::utf8FromPath(*dir / std::string(supportlog::Log::fileName))
                                  : std::string("%AppData%\\VantorStudio\\logs\\vantor.log");
    // Default-constructed limits supply both the number of files and the size in the answer, so
    // the text follows the defaults of the struct.
    const supportlog::Limits limits;
    std::string older;
    // Index 0 is the current log, named separately, so the older ones run from 1 to files - 1.
    // With files = 4 the names end in .1, .2 and .3, joined by "、" and then " 和 " before the last,
    // where i + 1 equals files; with files = 2 there is one name and no joiner.
    for (int i = 1; i < limits.files; ++i) {
        if (!older.empty()) older += i + 1 == limits.files ? " 和 " : "、";
        older += std::string(supportlog::Log::fileName) + "." + std::to_string(i);
    }
    // Multiplication binds tighter than the shift, so the total is formed first and rounded down
    // to whole mebibytes once: three files of 512 KiB are 1572864 bytes, shown as 1.
    const auto megabytes = limits.fileBytes * static_cast<std::size_t>(limits.files) >> 20;
    return "程序把运行记录保存在 " + where + "，较早的记录在同一文件夹的 " + older + "，合计不超过约 " +
           std::to_string(megabytes) + " MB。"
           "记录包括启动和退出、每次部署的步骤和结果、出口核验及其原因、恢复和出错信息，"
           "不含密码、令牌、控制密钥、连接配置或配置文件的内容。遇到问题时，把这个文件夹里的文件发给支持人员即可。";
}

// The intervals of 60 and 30 seconds are plain words here, not taken from a constant, and must be
// kept in step with the timing by hand.
const char* const limits[] = {
    "· 只处理经过本机网关的连接，它不是系统级防火墙，其他程序和未接入的连接不受控制。",
    "· 出口 IP 核验只说明网络出口的地址和国家，不证明账号或地区的使用资格。",
    "· 共享的登录、验证和统计域名也会被其他软件使用，勾选后这些软件访问同名域名时同样经过固定出口。",
    "· 出口每 60 秒复验、规则每 30 秒核对，无法保证异常发生的同一瞬间就阻断。",
};

const char* const disclaimer[] = {
    "· 账号是否受限由服务提供方决定，本程序无法影响，也无法预测。",
    "· 固定出口 IP（包括推荐的服务）不构成任何保证。",
    "· 请遵守各项服务的条款和当地法律，是否使用由你自行判断并承担责任。",
    "· 本软件按现状提供，不附带任何担保；使用本软件造成的任何损失由使用者自行承担。",
};

// The "· " is part of each string, so nothing is put in front here. The caller gets its own vector
// and may add to it, as the limits panel does with its row of links.
std::vector<ItemPtr> bullets(std::span<const char* const> items) {
    std::vector<ItemPtr> out;
    for (const char* b : items) out.push_back(muted(b));
    return out;
}

}  // namespace

// The click handlers keep a reference to the window, so it must outlive the panels returned here.
std::vector<ItemPtr> helpPanels(nativeWindow& w) {
    std::vector<ItemPtr> stepItems;
    int number = 1;
    for (const step& s : steps) {
        auto head = ui::hbox(12);
        head->add(studioBadge(number++));
        head->add(text(s.title, 10, true, palette::ink));
        head->add(ui::stretchGap());
        // The click comes long after this loop has ended, so the handler holds its own copy of the
        // index.
        const int page = s.page;
        head->add(makeStudioButton({.Text = s.button, .Kind = studioButtonKind::soft, .Icon = "arrow",
                                    .OnClicked = [&w, page] { w.selectPage(page); }}));
        auto headBox = ui::container(head);
        headBox->minH = headBox->maxH = 36;
        auto body = ui::hbox(0);
        // The gap moves the text in past the badge, and the stretch factor of 1 gives the text the
        // rest of the width to wrap in.
        body->add(ui::gap(38));
        body->add(muted(s.text), 1);
        auto entry = ui::vbox(4);
        entry->add(headBox);
        entry->add(body);
        stepItems.push_back(entry);
    }
    auto first = studioPanel("三步上手",
                             "第一次使用时按顺序完成。软件安装、系统授权和账号登录需要你自己完成，程序不会静默安装或绕过系统提示。", {},
                             separated(std::move(stepItems)));

    std::vector<ItemPtr> stateItems;
    for (const stateRow& s : states) {
        auto r = ui::hbox(8);
        // Each state is a separate row with no grid behind it, so the fixed widths 14, 168 and 430
        // are what line the columns up. A longer title or note has to fit these widths or they
        // must change for all rows together.
        r->add(text("●", 9, false, toneOnLight(s.tone), 14));
        r->add(text(s.title, 9, true, palette::ink, 168));
        r->add(text(s.note, 9, false, palette::muted, 430));
        r->add(ui::stretchGap());
        stateItems.push_back(r);
    }
    auto reading = studioPanel("读懂状态", "侧栏底部和路由控制台显示的状态含义，以及下一步该做什么。", {}, stateItems);

    std::vector<ItemPtr> buttonItems;
    for (auto [title, body] : buttons) buttonItems.push_back(titled(title, body));
    auto fixed = studioPanel("四个固定按钮", "位于每页右上角。", {}, separated(std::move(buttonItems)));

    std::vector<ItemPtr> qa;
    for (auto [q, a] : questions) qa.push_back(titled(q, a));
    // Added before separated() runs, so it gets its divider like the others.
    qa.push_back(titled("出了问题，怎样把情况告诉支持人员？", supportLogAnswer()));
    auto faq = studioPanel("常见问题", "", {}, separated(std::move(qa)));

    auto limitItems = bullets(limits);
    const auto& l = links();
    auto linkRow = ui::hbox(10);
    linkRow->add(makeStudioButton({.Text = "Claude 支持地区", .Icon = "external",
                                   .OnClicked = [&w, u = std::string(l.supportedRegions)] { w.openOfficial(u); }}));
    linkRow->add(makeStudioButton({.Text = "账号警告与申诉", .Icon = "external",
                                   .OnClicked = [&w, u = std::string(l.warningsAndAppeals)] { w.openOfficial(u); }}));
    linkRow->add(ui::stretchGap());
    // Joins the same list as the bullets, so the links stand right under the last limit with no
    // divider between.
    limitItems.push_back(linkRow);
    auto bounds = studioPanel("使用边界", "这是网络配置工具，请了解以下限制。", {}, limitItems);

    auto legal = studioPanel("免责声明", "使用本软件即表示你已阅读并同意以下条款。", {}, bullets(disclaimer));
    // The order of this list is the order of the panels down the page.
    return {first, reading, fixed, faq, bounds, legal};
}

}  // namespace vantor::studio
