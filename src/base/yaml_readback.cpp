// Comparing trees, and reading a rendered document back against the tree it was meant to be.
#include "base/yaml.hpp"
#include "base/yaml_detail.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantor::yaml {

namespace {

using namespace detail;

// Decides whether two trees mean the same, and whether rendered bytes parse back to an intended
// tree. The tree comparison recurses over both sides, while the read-back builds no second tree:
// it follows the parser's events along the wanted one, with a stack of frames for the open
// collections. A difference there only clears a flag and parsing goes on, so a later syntax error
// is still reported as unreadable. Tags are compared after resolution, so an explicit tag and an
// implied one can match.
bool sameTreeAt(const Node& a, const Node& b, std::size_t depth) {
    // Bounds the recursion, even for a tree that contains itself; anything deeper counts as
    // different.
    if (depth > 2 * maxDepth + 2) return false;
    if (a.kind != b.kind || a.value != b.value || a.anchor != b.anchor) return false;
    // Style counts only between two parsed nodes. A created one may come back in another style,
    // and the tag check below still notices a change of type.
    if (a.original() && b.original() && a.style != b.style) return false;
    if (a.resolvedTag() != b.resolvedTag()) return false;
    if (a.children.size() != b.children.size()) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (!a.children[i] || !b.children[i]) return false;
        if (!sameTreeAt(*a.children[i], *b.children[i], depth + 1)) return false;
    }
    return true;
}

// sameTreeAt for one node against a parsed node given by its parts (children aside).
bool sameNode(const Node& a, Kind kind, std::string_view tag, Style style, std::string_view anchor,
              std::string_view value) {
    if (a.kind != kind || a.value != value || a.anchor != anchor) return false;
    if (a.original() && a.style != style) return false;
    if (a.tag == tag && a.style == style) return true;
    // A created scalar 5 tagged !!str is written in double quotes and comes back with no tag; both
    // sides resolve to !!str.
    return resolveTag(a.kind, a.tag, a.style, a.value) == resolveTag(kind, tag, style, value);
}

}  // namespace

// Events are compared with the intended tree as they arrive.
detail::ReadBack detail::readBack(std::string_view bytes, const Node& want) {
    if (bytes.size() >= std::numeric_limits<std::uint32_t>::max()) return ReadBack::unreadable;
    Parser parser(bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes);
    // An open collection, or the document at the bottom of the stack. count is the entries seen so
    // far; a mapping's keys and values count separately, as they do in children.
    struct Frame {
        const Node* want;  // null once the trees differ
        std::size_t count;
    };
    std::vector<Frame> frames;
    // libyaml's event parser does not check that an alias names an earlier anchor, so the names
    // are gathered here. A collection's name is added at its start, before its entries.
    std::unordered_set<std::string> anchors;
    bool document = false;
    bool same = true;
    // parse refuses a node outside the document or a second one at its top.
    auto misplaced = [&] { return frames.empty() || (frames.size() == 1 && frames[0].count > 0); };
    // The intended node for the next entry of the innermost collection; null when the trees differ.
    auto nextEntry = [&]() -> const Node* {
        Frame& f = frames.back();
        const Node* n = f.want && f.count < f.want->children.size() ? f.want->children[f.count].get() : nullptr;
        // Counted even after a difference, since misplaced relies on the document frame's count to
        // spot a second top node.
        ++f.count;
        if (!n) same = false;
        return same ? n : nullptr;
    };
    auto leaf = [&](Kind kind, std::string_view tag, Style style, std::string_view anchor, std::string_view value) {
        if (const Node* n = nextEntry(); n && !(sameNode(*n, kind, tag, style, anchor, value) && n->children.empty()))
            same = false;
    };
    auto close = [&](const Frame& f) {
        // Finds wanted entries the text lacks; surplus ones have already failed in nextEntry.
        if (f.want && f.count != f.want->children.size()) same = false;
    };
    auto sameDocument = [&] { return sameNode(want, Kind::document, {}, Style::none, {}, {}); };
    for (;;) {
        Event ev;
        if (!yaml_parser_parse(&parser.p, &ev.e)) return ReadBack::unreadable;
        const yaml_event_t& e = ev.e;
        switch (e.type) {
        case YAML_STREAM_END_EVENT:
            // An empty stream brings no document event, so it matches only a document node without
            // children.
            if (!document && !(sameDocument() && want.children.empty())) same = false;
            for (const Frame& f : frames) close(f);
            return same ? ReadBack::same : ReadBack::different;
        case YAML_DOCUMENT_START_EVENT:
            if (document) return ReadBack::unreadable;
            document = true;
            if (!sameDocument()) same = false;
            frames.push_back(Frame{same ? &want : nullptr, 0});
            break;
        case YAML_DOCUMENT_END_EVENT:
            for (const Frame& f : frames) close(f);
            frames.clear();
            break;
        case YAML_ALIAS_EVENT: {
            std::string_view name = view(e.data.alias.anchor);
            if (!anchors.contains(std::string(name)) || misplaced()) return ReadBack::unreadable;
            leaf(Kind::alias, {}, Style::none, {}, name);
            break;
        }
        case YAML_SCALAR_EVENT: {
            const auto& s = e.data.scalar;
            std::string_view anchor = view(s.anchor);
            if (!anchor.empty()) anchors.emplace(anchor);
            if (misplaced()) return ReadBack::unreadable;
            std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
            leaf(Kind::scalar, shortTag(s.tag), scalarStyle(s.style), anchor, value);
            break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            bool mapping = e.type == YAML_MAPPING_START_EVENT;
            // The document's frame is included, so at most maxDepth collections can be open at
            // once.
            if (frames.size() > maxDepth) return ReadBack::unreadable;
            const yaml_char_t* tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
            std::string_view anchor = view(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
            bool flow = mapping ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
            if (!anchor.empty()) anchors.emplace(anchor);
            if (misplaced()) return ReadBack::unreadable;
            // Counts the collection in its parent's frame, so this must come before its own frame
            // is pushed.
            const Node* n = nextEntry();
            if (n && !sameNode(*n, mapping ? Kind::mapping : Kind::sequence, shortTag(tag),
                               flow ? Style::flow : Style::block, anchor, {})) {
                same = false;
                // With a null want the subtree's entries are parsed and counted but no longer
                // compared.
                n = nullptr;
            }
            frames.push_back(Frame{n, 0});
            break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            if (frames.size() < 2) return ReadBack::unreadable;
            close(frames.back());
            frames.pop_back();
            break;
        default:
            break;
        }
    }
}

bool sameTree(const Node& a, const Node& b) { return sameTreeAt(a, b, 0); }

}  // namespace vantor::yaml
