// The libyaml event fields as the tree holds them.
#include "base/yaml_detail.hpp"

#include <string>
#include <string_view>

namespace vantor::yaml::detail {

namespace {

// Turns libyaml's C strings and style codes into the tree's tags, text and styles. Null becomes
// empty throughout, so a missing tag or anchor looks the same as an empty one.
constexpr std::string_view coreTagPrefix = "tag:yaml.org,2002:";

}  // namespace

std::string shortTag(const yaml_char_t* tag) {
    if (!tag) return {};
    std::string_view t(reinterpret_cast<const char*>(tag));
    // The prefixed form of int becomes !!int, the spelling coreTag returns, so the two compare
    // equal.
    if (t.starts_with(coreTagPrefix)) return "!!" + std::string(t.substr(coreTagPrefix.size()));
    return std::string(t);
}

std::string text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

Style scalarStyle(yaml_scalar_style_t style) {
    switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::singleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::doubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::folded;
    default: return Style::plain;
    }
}

// Points into the event's memory and dies with it; text copies instead.
std::string_view view(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

}  // namespace vantor::yaml::detail
