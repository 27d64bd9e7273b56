// Created nodes written in block or flow form.
#include "base/yaml_detail.hpp"

#include <cstddef>
#include <string>

namespace vantor::yaml::detail {

namespace {

// Created nodes carry Style::none, so they count as block unless marked flow. An empty collection
// answers false and so reaches inlineValue, which writes it as {} or [].
bool nonEmptyBlock(const Node& n) {
    return (n.kind == Kind::mapping || n.kind == Kind::sequence) && !n.children.empty() && n.style != Style::flow;
}

}  // namespace

// Once inside a collection every child is written with flow set, whatever the caller passed, since
// block form cannot appear between brackets. On failure, out keeps the text appended so far, so
// the caller must discard it.
Result<void> Emitter::inlineValue(const Node& n, bool flow, std::string& out, std::size_t depth) const {
    if (auto r = check(n, depth); !r) return r;
    if (n.kind == Kind::scalar || n.kind == Kind::alias) {
        auto t = scalarText(n, flow);
        if (!t) return std::unexpected(t.error());
        out += *t;
        return {};
    }
    bool mapping = n.kind == Kind::mapping;
    out += mapping ? '{' : '[';
    for (std::size_t i = 0; i < n.children.size(); i += mapping ? 2 : 1) {
        if (i > 0) out += ", ";
        if (mapping) {
            if (auto r = flowPair(n, i, out, depth); !r) return r;
        } else if (auto r = inlineValue(child(n, i), true, out, depth + 1); !r) {
            return r;
        }
    }
    out += mapping ? '}' : ']';
    return {};
}

Result<void> Emitter::flowPair(const Node& map, std::size_t i, std::string& out, std::size_t depth) const {
    if (i + 1 >= map.children.size()) return fail("yaml: mapping with a key and no value");
    if (auto r = key(child(map, i), true, out, depth); !r) return r;
    out += ": ";
    return inlineValue(child(map, i + 1), true, out, depth + 1);
}

// col is the column the key stands at. With col 2, a non-empty block value puts its entries on new
// lines at column 4.
Result<void> Emitter::blockPair(const Node& k, const Node& v, std::size_t col, std::string& out,
                                std::size_t depth) const {
    if (auto r = key(k, false, out, depth); !r) return r;
    out += ':';
    // blockEntries does not check the collection it is given, so this must come before the branch.
    if (auto r = check(v, depth + 1); !r) return r;
    if (!nonEmptyBlock(v)) {
        // The space belongs to the inline form only; a block value starts with a line end right
        // after the colon.
        out += ' ';
        return inlineValue(v, false, out, depth + 1);
    }
    return blockEntries(v, col + 2, true, out, depth + 1);
}

Result<void> Emitter::blockItem(const Node& n, std::size_t col, std::string& out, std::size_t depth) const {
    out += "- ";
    if (auto r = check(n, depth); !r) return r;
    if (!nonEmptyBlock(n)) return inlineValue(n, false, out, depth);
    // Two columns is the width of "- ", so later entries line up with the first: a mapping item at
    // column 2 gives "- a: 1", then "b: 2" after four spaces.
    return blockEntries(n, col + 2, false, out, depth);
}

// The entries of a non-empty block collection at column col; the first one goes on the
// current line unless newLine.
Result<void> Emitter::blockEntries(const Node& n, std::size_t col, bool newLine, std::string& out,
                                   std::size_t depth) const {
    bool mapping = n.kind == Kind::mapping;
    // Tested before the loop because child(n, i + 1) below indexes without a bounds check.
    if (mapping && n.children.size() % 2 != 0) return fail("yaml: mapping with a key and no value");
    for (std::size_t i = 0; i < n.children.size(); i += mapping ? 2 : 1) {
        if (i > 0 || newLine) {
            out += nl_;
            out += spaces(col);
        }
        Result<void> r = mapping ? blockPair(child(n, i), child(n, i + 1), col, out, depth + 1)
                                 : blockItem(child(n, i), col, out, depth + 1);
        if (!r) return r;
    }
    return {};
}

Result<void> Emitter::key(const Node& k, bool flow, std::string& out, std::size_t depth) const {
    if (auto r = check(k, depth); !r) return r;
    if (k.kind != Kind::scalar) return fail("yaml: only scalar keys can be written");
    auto t = scalarText(k, flow);
    if (!t) return std::unexpected(t.error());
    out += *t;
    return {};
}

// A null child becomes a document node, which check refuses, so an empty pointer ends as an error
// rather than a dereference. i must be in range.
const Node& Emitter::child(const Node& n, std::size_t i) {
    static const Node missing = [] {
        Node m;
        m.kind = Kind::document;
        return m;
    }();
    return n.children[i] ? *n.children[i] : missing;
}

// The depth limit also ends the recursion when a created node contains itself.
Result<void> Emitter::check(const Node& n, std::size_t depth) {
    if (depth > maxDepth) return fail("yaml: nesting too deep");
    if (n.original()) return fail("yaml: parsed node moved into a created one");
    if (n.kind == Kind::document) return fail("yaml: missing or misplaced node");
    if (!n.anchor.empty()) return fail("yaml: anchors on created nodes are not supported");
    // Collections are written without a tag, so any but the default would be lost silently.
    if (n.kind == Kind::mapping && !(n.tag.empty() || n.tag == "!!map")) return fail("yaml: tag cannot be written");
    if (n.kind == Kind::sequence && !(n.tag.empty() || n.tag == "!!seq")) return fail("yaml: tag cannot be written");
    return {};
}

}  // namespace vantor::yaml::detail
