/*
 * Judges a parsed configuration without changing it: rulesAgree builds the rule list through
 * configRules, once per domain spelling if needed, while configReady reads just the mode and tun
 * keys.
 */
#include "desktop/readiness.hpp"

#include "base/encoding.hpp"
#include "desktop/target.hpp"


namespace vantor::desktop {

Result<std::vector<apiRule>> configRules(const yaml::Document& doc, domainForm form) {
    auto rules = topValue(doc, "rules");
    // An empty sequence passes and yields an empty list; a missing key is an error.
    if (!rules || rules->kind != yaml::Kind::sequence) return fail("运行配置缺少普通 rules 序列");
    std::vector<apiRule> out;
    out.reserve(rules->children.size());
    for (const auto& item : rules->children) {
        if (item->kind != yaml::Kind::scalar) return fail("运行配置包含无法安全核对的非文本规则");
        auto rule = normalizeRule(item->value, form);
        // Skipping the rule instead would shift later ones and spoil the element-by-element
        // comparison.
        if (!rule) return fail("配置包含暂不支持核对的规则；未修改配置");
        out.push_back(std::move(*rule));
    }
    return out;
}

Result<bool> rulesAgree(const yaml::Document& doc, const std::optional<std::vector<apiRule>>& reported) {
    auto current = configRules(doc, domainForm::unicode);
    if (!current) return fail(current.error());
    if (sameRules(reported, *current)) return true;
    // A core listing xn--bcher-kva.de for the file's bücher.de matches only in this pass.
    auto older = configRules(doc, domainForm::punycode);
    if (!older) return fail(older.error());
    return sameRules(reported, *older);
}

Result<void> configReady(const yaml::Document& doc) {
    auto mode = topValue(doc, "mode");
    // A missing or non-scalar mode becomes empty text, which the next check refuses.
    std::string_view text = mode && mode->kind == yaml::Kind::scalar ? std::string_view(mode->value) : "";
    if (!equalFoldASCII(text, "rule")) return fail("只支持 Rule/规则模式，请先在已有代理软件中启用规则模式");

    bool tunOn = false;
    if (auto tun = topValue(doc, "tun"); tun && tun->kind == yaml::Kind::mapping) {
        auto enable = mappingValue(*tun, "enable");
        // Only the exact text true counts as on.
        tunOn = enable && enable->kind == yaml::Kind::scalar && enable->value == "true";
    }
    if (!tunOn) return fail("请先在已有代理软件中启用 TUN；本工具不会擅自修改系统网络模式");
    return {};
}

}  // namespace vantor::desktop
