/*
 * Runs an in-process HTTP imitation of the proxy core's control interface, which tests load with
 * YAML and then query or disturb. The constructor starts a thread in serve(), which takes one
 * connection at a time, passes the request to handle() and sends what answer() makes of the
 * result. Configurations arrive through load(), regenerate() or a PUT and end in loadLocked(),
 * which prints each rule through printRule() in the form the listing shows. Configuration, rules,
 * groups and records are shared with the test's thread under mu_; methods ending in Locked expect
 * the caller to hold it. The destructor closes the listener to end the thread.
 */
#include "fake_core.hpp"

#include "base/beast_stream.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/yaml.hpp"
#include "desktop/casefold.hpp"
#include "platform/sessions.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <fstream>
#include <set>

namespace vantor::testing {

namespace http = boost::beast::http;

// Makes the listener-owner lookup work where the system's table names no process. The first call
// looks up its own port and settles the question for the whole process, so that listener must
// already be open. If the system does name an owner, this and later calls change nothing.
void ownListener(int port, bool owned) {
    static std::mutex mu;
    // A multiset, so that a port registered twice stays known until it has been released twice.
    // Erasing by iterator below removes one entry; erasing by value would remove both.
    static std::multiset<int> ports;
    static std::once_flag installed;
    // Asked once: Wine's table takes about a second to read.
    static const bool systemTells = [port] {
        auto real = platform::listenerOwner({ip::Addr::v4({127, 0, 0, 1}), static_cast<std::uint16_t>(port)});
        return real && *real && **real != 0;
    }();
    if (systemTells) return;
    std::lock_guard lock(mu);
    if (!owned) {
        if (auto it = ports.find(port); it != ports.end()) ports.erase(it);
        return;
    }
    ports.insert(port);
    // The hook is installed once and stays in place; later calls only change the set of ports it
    // consults.
    std::call_once(installed, [] {
        platform::listenerOwnerHook = [](const ip::AddrPort& target) -> Result<std::optional<std::uint32_t>> {
            {
                // The inner block ends the lock before the system is asked, so a slow table read
                // does not hold up other threads that register or look up a port.
                std::lock_guard inner(mu);
                // Only loopback targets on a registered port are answered here. Anything else gets
                // the system's own answer.
                if (target.addr.isLoopback() && ports.contains(target.port)) {
                    return std::optional<std::uint32_t>(platform::systemUsers()->processId());
                }
            }
            return platform::listenerOwner(target);
        };
    });
}

namespace {

// Strips spaces and tabs only. A string of nothing else gives an empty one, and in the other case
// e is valid because b was found.
std::string trim(std::string s) {
    auto b = s.find_first_not_of(" \t");
    auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Changes ASCII letters only and so does not depend on the locale; bytes of UTF-8 text pass
// unchanged.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Maps the spelling in a configuration to the type name in the rules listing. IP-CIDR and IP-CIDR6
// share one name, so the listing does not tell them apart. matcher() refuses a kind that has no
// entry here.
const std::map<std::string, std::string>& typeNames() {
    static const std::map<std::string, std::string> names{
        {"DOMAIN", "Domain"}, {"DOMAIN-SUFFIX", "DomainSuffix"}, {"DOMAIN-KEYWORD", "DomainKeyword"},
        {"DOMAIN-REGEX", "DomainRegex"}, {"GEOSITE", "GeoSite"}, {"GEOIP", "GeoIP"}, {"SRC-GEOIP", "SrcGeoIP"},
        {"IP-CIDR", "IPCIDR"}, {"IP-CIDR6", "IPCIDR"}, {"SRC-IP-CIDR", "SrcIPCIDR"}, {"DST-PORT", "DstPort"},
        {"SRC-PORT", "SrcPort"}, {"IN-PORT", "InPort"}, {"IN-TYPE", "InType"}, {"PROCESS-NAME", "ProcessName"},
        {"PROCESS-PATH", "ProcessPath"}, {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
        {"PROCESS-PATH-REGEX", "ProcessPathRegex"}, {"NETWORK", "Network"}, {"RULE-SET", "RuleSet"},
        {"SUB-RULE", "SubRules"}, {"MATCH", "Match"}, {"AND", "AND"}, {"OR", "OR"}, {"NOT", "NOT"}};
    return names;
}

bool logicKind(const std::string& k) { return k == "AND" || k == "OR" || k == "NOT"; }

// One matcher as the core builds it; false with error set when the core refuses it.
bool matcher(const std::string& kind, const std::string& payload, bool plain, std::string& type, std::string& out,
             std::string& error);

// The core's logic parser: every top-level "( … )" inside the outer pair is one child.
bool logic(const std::string& kind, const std::string& payload, bool plain, std::string& out, std::string& error) {
    // The comma expressions here and below store the error text and return false in one statement.
    // With out of "((NETWORK,UDP),(DOMAIN,a.com))" as payload, the children are "NETWORK,UDP" and
    // "DOMAIN,a.com", and the result is "((Network,udp) && (Domain,a.com))".
    if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') return error = "payload format error", false;
    std::string inner = payload.substr(1, payload.size() - 2);
    std::vector<std::string> children;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '(') {
            // Only a parenthesis opened at depth 0 starts a child. Deeper ones stay in the child's
            // text, where a nested AND, OR or NOT needs them for its own call of logic().
            if (depth++ == 0) start = i;
        } else if (inner[i] == ')') {
            if (--depth == 0) children.push_back(inner.substr(start + 1, i - start - 1));
            // Catches a closing parenthesis that comes too early, such as inner text ")(", which
            // the final depth check would miss because the count returns to 0.
            if (depth < 0) return error = "format error", false;
        }
    }
    if (depth != 0) return error = "format error", false;
    if (kind == "NOT" && children.size() != 1) return error = "not rule must contain one rule", false;
    std::vector<std::string> printed;
    for (const auto& child : children) {
        auto comma = child.find(',');
        if (comma == std::string::npos) return error = "format is error", false;
        std::string tp = upper(trim(child.substr(0, comma)));
        std::string rest = child.substr(comma + 1);
        if (tp == "MATCH" || tp == "SUB-RULE") return error = "unsupported rule type on logic rule", false;
        // A plain matcher ends at its next comma, which drops trailing parameters. A nested logic
        // rule keeps its commas, since they belong to its children.
        if (!logicKind(tp)) rest = rest.substr(0, rest.find(','));
        std::string type, p;
        // matcher() and logic() call each other, so nesting may go to any depth the parentheses
        // describe. An error in an inner rule ends the whole parse with its text.
        if (!matcher(tp, rest, plain, type, p, error)) return false;
        printed.push_back("(" + type + "," + p + ")");
    }
    // The size check above guarantees printed[0]. A child DOMAIN,a.com prints as
    // "(!(Domain,a.com))".
    if (kind == "NOT") {
        out = "(!" + printed[0] + ")";
        return true;
    }
    out = "(";
    for (std::size_t i = 0; i < printed.size(); ++i) out += (i ? (kind == "AND" ? " && " : " || ") : "") + printed[i];
    out += ")";
    return true;
}

// Looks up the type name first, then brings the payload into the form the listing shows: domains,
// GEOIP codes and networks in lower case, inbound types in upper case. Both outputs can be partly
// written when it returns false, so callers use them only on success.
bool matcher(const std::string& kind, const std::string& payload, bool plain, std::string& type, std::string& out,
             std::string& error) {
    auto it = typeNames().find(kind);
    if (it == typeNames().end()) return error = "unsupported rule type: " + kind, false;
    type = it->second;
    if (logicKind(kind)) return logic(kind, payload, plain, out, error);
    if (kind == "DOMAIN" || kind == "DOMAIN-SUFFIX" || kind == "DOMAIN-KEYWORD") {
        auto lower = desktop::lowerUnicode(payload);
        if (!lower) return error = "domain", false;
        // The plain variant lists domain labels in punycode, the other one in lowered Unicode.
        // ASCII names come out the same in both.
        out = plain ? *desktop::punycodeLabels(*lower) : *lower;
    } else if (kind == "GEOIP" || kind == "SRC-GEOIP") {
        out = lowerASCII(payload);
    } else if (kind == "NETWORK") {
        out = lowerASCII(payload);
        if (out != "tcp" && out != "udp") return error = "network", false;
    } else if (kind == "IN-TYPE") {
        out = upper(payload);
    } else if ((kind == "IP-CIDR" || kind == "IP-CIDR6" || kind == "SRC-IP-CIDR") &&
               payload.find('/') == std::string::npos) {
        return error = "payloadRule error", false;
    } else {
        out = payload;  // the tests write prefixes in canonical form already
    }
    return true;
}

// Builds an HTTP/1.1 response, the 11 being Beast's number for that version. It announces the
// close because serve() handles a single request per connection. prepare_payload() must come after
// the body is set, as it derives the length header from it.
http::response<http::string_body> answer(int status, std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::connection, "close");
    if (status == 302) res.set(http::field::location, "http://127.0.0.1:1/");
    if (!body.empty()) {
        res.set(http::field::content_type, "application/json; charset=utf-8");
        res.body() = std::move(body);
    }
    res.prepare_payload();
    return res;
}

std::string pctDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Needs two characters behind the percent sign; a cut-off escape at the end is copied as
        // it stands. "Media%2FStream" becomes "Media/Stream". A plus sign is not turned into a
        // space.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// Cuts the line at its commas and puts the payload together again by kind.
// "DOMAIN-SUFFIX,Example.Org,Proxy" gives type DomainSuffix, payload example.org and proxy Proxy.
// On failure it returns nothing and sets error.
std::optional<nlohmann::json> FakeCore::printRule(const std::string& line, bool plainCore, std::string& error) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        auto comma = line.find(',', start);
        // Even an empty line yields one piece, so pieces[0] below exists.
        pieces.push_back(trim(line.substr(start, comma == std::string::npos ? comma : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string kind = upper(pieces[0]), payload, target;
    // Behind the target of the IP kinds, "src" matches the source address instead.
    bool src = false;
    // These payloads may contain commas themselves, so the target is the last piece and what lies
    // between is joined again. "AND,((NETWORK,UDP),(DOMAIN,a.com)),REJECT" falls into six pieces,
    // and the middle four become the payload. Blanks next to a comma are lost on the way, because
    // the pieces were trimmed.
    if (logicKind(kind) || kind == "SUB-RULE" || kind.ends_with("-REGEX")) {
        if (pieces.size() < 2) return error = "format invalid", std::nullopt;
        target = pieces.back();
        for (std::size_t i = 1; i + 1 < pieces.size(); ++i) payload += (i > 1 ? "," : "") + pieces[i];
    } else if (kind == "MATCH") {
        if (pieces.size() < 2) return error = "format invalid", std::nullopt;
        target = pieces[1];
    } else {
        if (pieces.size() < 3) return error = "format invalid", std::nullopt;
        payload = pieces[1];
        target = pieces[2];
        // Further parameters are allowed but only src has an effect. It turns IPCIDR into
        // SrcIPCIDR, the same type a SRC-IP-CIDR rule gets.
        src = std::find(pieces.begin() + 3, pieces.end(), "src") != pieces.end() &&
              (kind == "GEOIP" || kind == "IP-CIDR" || kind == "IP-CIDR6");
    }
    std::string type, printed;
    if (kind == "SUB-RULE") {
        type = "SubRules", printed = payload;
    } else if (!matcher(kind, payload, plainCore, type, printed, error)) {
        return std::nullopt;
    }
    if (src) type = "Src" + type;
    nlohmann::ordered_json rule;
    // The plain variant lists neither index nor extra. The 0 is a placeholder that loadLocked()
    // replaces with the rule's position.
    if (!plainCore) rule["index"] = 0;
    rule["type"] = type;
    rule["payload"] = printed;
    rule["proxy"] = target;
    rule["size"] = -1;
    if (!plainCore) rule["extra"] = {{"disabled", false}, {"hitCount", 0}};
    return nlohmann::json::parse(rule.dump());
}

// Without a listener it opens a loopback port chosen by the system and registers it before a
// client can learn the address. A listener handed in, such as a named pipe, is not registered. The
// thread starts last, when listener_ is set for serve().
FakeCore::FakeCore(std::string secret, bool plainCore, net::ListenerPtr listener)
    : secret_(std::move(secret)), plain_(plainCore), listener_(std::move(listener)) {
    if (!listener_) {
        listener_ = std::move(*net::listenTCP("127.0.0.1:0"));
        ownListener(port(), true);
    }
    thread_ = std::thread([this] { serve(); });
}

// The port is released while the listener can still name it. Closing the listener makes the
// pending accept fail and serve() return; without that, join() would wait forever.
FakeCore::~FakeCore() {
    if (listener_->port() != 0) ownListener(port(), false);
    listener_->close();
    thread_.join();
}

std::string FakeCore::url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()); }
int FakeCore::port() const { return listener_->port(); }

// Sets up a configuration directly: the error text is dropped and the reload counter does not
// move, so reloads() reflects only PUT requests and regenerate().
bool FakeCore::load(const std::string& yaml) {
    std::lock_guard lock(mu_);
    std::string error;
    return loadLocked(yaml, error);
}

bool FakeCore::loadPathLocked(const std::string& path, std::string& error) {
    auto text = files::readFile(files::pathFromUtf8(path));
    if (!text) return error = "open " + path + ": no such file", false;
    return loadLocked(*text, error);
}

// Replaces the file and loads it as one counted reload. The inner block closes the stream first,
// so the load reads the finished text and not a partly buffered one.
bool FakeCore::regenerate(const std::string& path, const std::string& generated) {
    {
        std::ofstream out(files::pathFromUtf8(path), std::ios::binary | std::ios::trunc);
        out << generated;
    }
    std::lock_guard lock(mu_);
    std::string error;
    if (!loadPathLocked(path, error)) return false;
    ++reloads_;
    return true;
}

// Changes only top-level keys that already exist and ignores others. An object for tun is merged,
// so {"tun":{"enable":false}} leaves the stack entry alone, whereas another key is replaced whole.
void FakeCore::patchLocked(const nlohmann::json& change) {
    for (const auto& [key, value] : change.items()) {
        if (key == "tun" && value.is_object()) {
            for (const auto& [k, v] : value.items()) settings_["tun"][k] = v;
        } else if (settings_.contains(key)) {
            settings_[key] = value;
        }
    }
}

void FakeCore::patchSettings(const nlohmann::json& change) {
    std::lock_guard lock(mu_);
    patchLocked(change);
}

std::string FakeCore::loaded() const {
    std::lock_guard lock(mu_);
    return config_;
}
nlohmann::json FakeCore::rulesListing() const {
    std::lock_guard lock(mu_);
    return rules_;
}
std::vector<std::string> FakeCore::deleted() const {
    std::lock_guard lock(mu_);
    return deleted_;
}
std::vector<std::string> FakeCore::proxyPuts() const {
    std::lock_guard lock(mu_);
    return puts_;
}
void FakeCore::setConnections(std::vector<fakeConnection> list) {
    std::lock_guard lock(mu_);
    connections_ = std::move(list);
}
// Stores the choice without checking that the group or member exists. The next load drops it if it
// does not fit.
void FakeCore::select(const std::string& group, const std::string& member) {
    std::lock_guard lock(mu_);
    selected_[group] = member;
}

// Loads everything or nothing: the results are collected in local variables and moved into the
// members at the end, so a bad document or rule leaves the previous configuration running. The
// caller holds mu_.
bool FakeCore::loadLocked(const std::string& text, std::string& error) {
    auto doc = yaml::parse(text);
    if (!doc || doc->root->children.empty() || doc->root->children[0]->kind != yaml::Kind::mapping)
        return error = "yaml: invalid", false;
    const yaml::Node& top = *doc->root->children[0];
    // Children of a mapping alternate between key and value, hence the step of two. A missing key
    // gives nullptr, which the callers test for.
    auto value = [](const yaml::Node& m, const std::string& key) -> yaml::NodePtr {
        for (std::size_t i = 0; i + 1 < m.children.size(); i += 2)
            if (m.children[i]->value == key) return m.children[i + 1];
        return nullptr;
    };
    nlohmann::json rules = nlohmann::json::array();
    if (auto list = value(top, "rules"); list && list->kind == yaml::Kind::sequence) {
        for (std::size_t i = 0; i < list->children.size(); ++i) {
            std::string err;
            auto r = printRule(list->children[i]->value, plain_, err);
            if (!r) return error = "rules[" + std::to_string(i) + "] error: " + err, false;
            if (!plain_) (*r)["index"] = i;
            rules.push_back(*r);
        }
    }
    std::vector<std::string> proxies;
    if (auto list = value(top, "proxies"); list && list->kind == yaml::Kind::sequence)
        for (const auto& p : list->children)
            if (auto n = p->kind == yaml::Kind::mapping ? value(*p, "name") : nullptr) proxies.push_back(n->value);
    std::map<std::string, std::vector<std::string>> groups;
    if (auto list = value(top, "proxy-groups"); list && list->kind == yaml::Kind::sequence) {
        for (const auto& g : list->children) {
            if (g->kind != yaml::Kind::mapping) continue;
            auto n = value(*g, "name");
            auto t = value(*g, "type");
            auto members = value(*g, "proxies");
            // Only select groups with a member list are kept; a group of another type does not
            // appear in the /proxies answer.
            if (!n || !t || t->value != "select" || !members) continue;
            auto& m = groups[n->value];
            for (const auto& item : members->children) m.push_back(item->value);
        }
    }
    auto scalar = [&](const yaml::Node& m, const std::string& key, const std::string& otherwise) {
        auto v = value(m, key);
        return v && v->kind == yaml::Kind::scalar ? v->value : otherwise;
    };
    bool tun = false, sniffing = false;
    if (auto t = value(top, "tun"); t && t->kind == yaml::Kind::mapping) tun = scalar(*t, "enable", "") == "true";
    if (auto s = value(top, "sniffer"); s && s->kind == yaml::Kind::mapping) sniffing = scalar(*s, "enable", "") == "true";
    // The keys listed here are also the ones a later PATCH can change, since patchLocked() skips
    // keys it does not find.
    nlohmann::json settings = {
        {"port", 0},
        {"mixed-port", 7897},
        {"tun", {{"enable", tun}, {"device", ""}, {"stack", "gVisor"}, {"dns-hijack", {"any:53"}}}},
        {"mode", lowerASCII(scalar(top, "mode", "rule"))},
        {"log-level", scalar(top, "log-level", "info")},
        {"allow-lan", false},
        {"find-process-mode", lowerASCII(scalar(top, "find-process-mode", "strict"))},
        {"sniffing", sniffing},
        {"global-ua", "clash.meta" + marker},
    };
    config_ = text;
    rules_ = std::move(rules);
    settings_ = std::move(settings);
    proxies_ = std::move(proxies);
    groups_ = std::move(groups);
    // A selection survives a reload only if its group still exists and still has that member.
    // Otherwise it is erased, and /proxies falls back to the group's first member. erase()
    // supplies the next iterator, as the old one is no longer valid.
    for (auto it = selected_.begin(); it != selected_.end();) {
        auto g = groups_.find(it->first);
        bool keep = g != groups_.end() && std::find(g->second.begin(), g->second.end(), it->second) != g->second.end();
        it = keep ? std::next(it) : selected_.erase(it);
    }
    return true;
}

// Works out status and body for one request. The switches for a dead core, a forced status and a
// wrong secret are looked at in that order, before mu_ is taken. With drop set, serve() sends no
// answer at all.
std::string FakeCore::handle(const std::string& method, const std::string& target, const std::string& auth,
                             const std::string& body, int& status, bool& drop) {
    if (down) return drop = true, "";
    // Comes before the secret check, so a forced status reaches a caller with the wrong secret
    // too. Zero means that nothing is forced.
    if (int forced = forceStatus) return status = forced, R"({"message":"forced)" + marker + R"("})";
    if (!secret_.empty() && auth != "Bearer " + secret_) return status = 401, R"({"message":"Unauthorized"})";
    std::unique_lock lock(mu_);
    status = 200;
    // About 33 MiB of blanks before "{}" is still valid JSON, so a client that refuses it does so
    // for its size and not its content.
    if (method == "GET" && oversized) return std::string(33 * 1024 * 1024, ' ') + "{}";
    if (method == "GET" && target == "/configs") return settings_.dump();
    if (method == "PUT" && target == "/configs?force=true") {
        auto req = nlohmann::json::parse(body, nullptr, false);
        // Counts down with each reload request, so failReloads = 2 refuses two requests and lets
        // the third through.
        bool failing = failReloads > 0;
        if (failing) --failReloads;
        // A request that carries both payload and path is treated as a payload; the path counts
        // only on its own.
        bool byPath = req.is_object() && !req.contains("payload") && req.contains("path") && req["path"].is_string();
        if (failing || !req.is_object() || !(req.contains("payload") || byPath)) {
            status = 400;
            return R"({"message":"Body invalid )" + marker + R"("})";
        }
        // The lock is released during the wait, so the test's thread can still read or change the
        // state. Other requests do wait, because serve() is busy with this one.
        if (int delay = reloadDelayMs) {
            // The real core answers only once every provider has loaded.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            lock.lock();
        }
        std::string error;
        // Tells a payload that contains "Vantor Local" from one without it, so that dropAddedRule
        // leaves other reloads alone. It then removes the first rule from the listing only;
        // config_ keeps the full text.
        bool adds = !byPath && req["payload"].get<std::string>().find("Vantor Local") != std::string::npos;
        bool ok = byPath ? loadPathLocked(req["path"].get<std::string>(), error)
                         : loadLocked(req["payload"].get<std::string>(), error);
        if (!ok) {
            status = 400;
            return nlohmann::json{{"message", error + marker}}.dump();
        }
        ++reloads_;
        if (dropAddedRule && adds && !rules_.empty()) rules_.erase(rules_.begin());
        // Works for one reload: the name is cleared after use, and the next load brings the group
        // back if the text still has it.
        if (!vanishGroupAfterReload.empty()) groups_.erase(vanishGroupAfterReload);
        vanishGroupAfterReload.clear();
        // Takes effect from the next request on; the answer to this one is still sent.
        if (downAfterReload) down = true;
        status = 204;
        if (afterReload) {
            // The hook runs before the 204 goes out and with mu_ released, so it may call methods
            // that take the lock, such as regenerate(). Working on a copy lets it replace
            // afterReload while it runs.
            auto hook = afterReload;
            lock.unlock();
            hook();
        }
        return "";
    }
    if (method == "PATCH" && target == "/configs") {
        auto req = nlohmann::json::parse(body, nullptr, false);
        if (!req.is_object()) return status = 400, R"({"message":"Body invalid"})";
        patchLocked(req);
        return status = 204, "";
    }
    if (method == "GET" && target == "/rules") return nlohmann::json{{"rules", rules_}}.dump();
    if (method == "GET" && target == "/proxies") {
        nlohmann::json all = nlohmann::json::object();
        all["DIRECT"] = {{"type", "Direct"}, {"name", "DIRECT"}};
        all["REJECT"] = {{"type", "Reject"}, {"name", "REJECT"}};
        for (const auto& p : proxies_) all[p] = {{"type", "Socks5"}, {"name", p + marker}};
        for (const auto& [g, members] : groups_) {
            auto sel = selected_.find(g);
            // Without a stored selection the first member counts as selected, and a group without
            // members reports an empty name.
            std::string now = sel != selected_.end() ? sel->second : members.empty() ? "" : members[0];
            all[g] = {{"type", "Selector"}, {"name", g}, {"now", now}, {"all", members}};
        }
        return nlohmann::json{{"proxies", all}}.dump();
    }
    if (method == "PUT" && target.starts_with("/proxies/")) {
        std::string group = pctDecode(target.substr(9));
        // Recorded before the checks, so proxyPuts() also lists requests that end in 404 or 400.
        puts_.push_back(group);
        auto g = groups_.find(group);
        if (g == groups_.end()) return status = 404, R"({"message":"Resource not found"})";
        auto req = nlohmann::json::parse(body, nullptr, false);
        // A missing name becomes an empty string, which then fails the membership test unless the
        // group has such a member.
        std::string name = req.is_object() && req.contains("name") ? req["name"].get<std::string>() : "";
        if (std::find(g->second.begin(), g->second.end(), name) == g->second.end())
            return status = 400, R"({"message":"Selector update error: proxy not exist"})";
        selected_[group] = name;
        return status = 204, "";
    }
    if (method == "GET" && target == "/connections") {
        // Stays null when there are no connections and turns into an array with the first one, so
        // clients have to cope with both.
        nlohmann::json list = nullptr;
        for (const auto& c : connections_) {
            if (list.is_null()) list = nlohmann::json::array();
            list.push_back({{"id", c.id},
                            {"metadata",
                             {{"network", c.network}, {"type", "Tun"}, {"host", c.host}, {"process", c.process},
                              {"processPath", c.processPath}, {"uid", 0}}},
                            {"upload", 1},
                            {"chains", c.chains},
                            {"rule", "Match"}});
        }
        return nlohmann::json{{"downloadTotal", 0}, {"connections", list}, {"memory", 1}}.dump();
    }
    if (method == "DELETE" && target.starts_with("/connections/")) {
        // Returns before the id is recorded, so deleted() holds only connections whose removal was
        // confirmed.
        if (failDelete) return status = 500, R"({"message":"failed)" + marker + R"("})";
        deleted_.push_back(pctDecode(target.substr(13)));
        return status = 204, "";
    }
    status = 404;
    return "404 page not found" + marker;
}

// Serves connections one after the other on the thread from the constructor and ends when accept
// fails, as it does once the destructor has closed the listener.
void FakeCore::serve() {
    while (true) {
        auto conn = listener_->accept();
        if (!conn) return;
        net::Conn& c = **conn;
        // Limits how long a silent client can occupy the only serving thread.
        c.setDeadline(Clock::now() + std::chrono::seconds(10));
        net::BeastStream stream(c);
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // Beast limits request bodies to 1 MiB by default, which a large configuration in a PUT
        // could exceed.
        parser.body_limit(64 * 1024 * 1024);
        boost::system::error_code ec;
        http::read(stream, buffer, parser, ec);
        // Counts connections that delivered at least one byte, even if the request was broken off.
        // A client that connects and leaves without sending is not counted, which lets a test
        // prove that nothing was sent.
        if (parser.got_some()) ++heard_;
        if (ec) continue;
        auto& req = parser.get();
        int status = 200;
        bool drop = false;
        std::string text = handle(std::string(req.method_string()), std::string(req.target()),
                                  std::string(req[http::field::authorization]), req.body(), status, drop);
        if (drop) continue;
        c.setDeadline(Clock::now() + std::chrono::seconds(10));  // a delayed reload took its time
        // A 204 must not carry a body, so text is discarded for it. Successful bodies get a
        // trailing newline, error bodies do not.
        auto res = answer(status, status == 204 ? "" : text + (status == 200 ? "\n" : ""));
        http::write(stream, res, ec);
        (void)c.closeWrite();
        c.close();
    }
}

}  // namespace vantor::testing
