// A changed tree written back as the original text with splices for the changes.
#include "base/yaml.hpp"
#include "base/yaml_detail.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vantor::yaml {

namespace {

using namespace detail;

// Writes a changed tree as its source text with only the changed places replaced. A walk in child
// order matches parsed nodes to the places they were parsed at and gathers created ones between
// them; each change becomes a byte range of the source with new text, an empty range being an
// insertion. After the walk the ranges are sorted and pasted into the source, and the result is
// read back against the tree before it is returned. Moving or removing a parsed entry cannot be
// expressed this way and is an error.
struct Splice {
    std::size_t start;
    std::size_t end;
    std::string text;
};

using Entries = std::vector<std::pair<const Node*, const Node*>>;

// Refers to the document's source, so the Document must outlive it. visit has to succeed before
// build is called, and the splices add up, so one object serves one rendering.
class Renderer {
public:
    explicit Renderer(const Document& doc) : src_(doc.source), nl_(doc.lineEnd), emit_(doc.lineEnd) {}

    Result<void> visit(const Node& n, std::size_t depth) {
        if (depth > maxDepth) return fail("yaml: nesting too deep");
        switch (n.kind) {
        case Kind::scalar:
        case Kind::alias:
            // A parsed scalar yields no splice even if its value was assigned in place; only the
            // read-back in render notices that. To change a value in a mapping, a created node
            // must take its place.
            if (!n.children.empty()) return fail("yaml: unsupported change");
            return {};
        case Kind::document:
            // The top node can be neither added, dropped nor replaced, only changed inside.
            if (n.children.size() != n.layout.parsedCount) return fail("yaml: unsupported change");
            if (!n.children.empty()) {
                if (!parsedChild(n.children[0].get(), n, 0, false)) return fail("yaml: unsupported change");
                return visit(*n.children[0], depth + 1);
            }
            return {};
        case Kind::mapping: return visitMapping(n, depth);
        case Kind::sequence: return visitSequence(n, depth);
        }
        return {};
    }

    Result<std::string> build() {
        // Stable because insertions can share a position: appending to a block mapping and to the
        // last mapping inside it may both land at the same line end, and the inner lines, recorded
        // first, must stay first.
        std::stable_sort(splices_.begin(), splices_.end(),
                         [](const Splice& a, const Splice& b) { return a.start < b.start; });
        // An upper bound, since replaced source bytes are counted too.
        std::size_t size = src_.size();
        std::size_t pos = 0;
        for (const Splice& s : splices_) {
            // With sorted starts, comparing with the previous end is enough. Two insertions at 10
            // pass; a replacement of 5 to 12 followed by an insertion at 10 fails.
            if (s.start < pos || s.end < s.start || s.end > src_.size()) return fail("yaml: overlapping changes");
            pos = s.end;
            size += s.text.size();
        }
        std::string out;
        out.reserve(size);
        pos = 0;
        for (const Splice& s : splices_) {
            out.append(src_, pos, s.start - pos);
            out += s.text;
            pos = s.end;
        }
        out.append(src_, pos, std::string::npos);
        return out;
    }

private:
    // True if c still stands where it was parsed: same parent, index and role. In a mapping the
    // index counts pairs, so the second pair's key and value both have index 1.
    static bool parsedChild(const Node* c, const Node& parent, std::size_t index, bool isKey) {
        return c && c->original() && c->layout.parent == &parent && c->layout.index == index &&
               c->layout.isKey == isKey;
    }

    // next is the index the following parsed pair must have, and pending holds the created pairs
    // since the last one. With a and c parsed and b created between them, a matches 0, b waits, c
    // matches 1 and b is inserted before it.
    Result<void> visitMapping(const Node& n, std::size_t depth) {
        if (n.children.size() % 2 != 0) return fail("yaml: mapping with a key and no value");
        std::size_t next = 0;
        Entries pending;
        for (std::size_t i = 0; i < n.children.size(); i += 2) {
            const Node* k = n.children[i].get();
            const Node* v = n.children[i + 1].get();
            if (!k || !v) return fail("yaml: missing node");
            if (parsedChild(k, n, next, true)) {
                if (!pending.empty()) {
                    if (auto r = insertBefore(n, *k, pending, depth); !r) return r;
                    pending.clear();
                }
                if (auto r = visit(*k, depth + 1); !r) return r;
                if (parsedChild(v, n, next, false)) {
                    if (auto r = visit(*v, depth + 1); !r) return r;
                } else if (!v->original()) {
                    if (auto r = replaceValue(n, *k, *v, depth); !r) return r;
                } else {
                    return fail("yaml: parsed node moved");
                }
                ++next;
            } else if (!k->original() && !v->original()) {
                pending.emplace_back(k, v);
            } else {
                // Also reached when a created key is paired with a parsed value.
                return fail("yaml: parsed node moved or removed");
            }
        }
        // Catches pairs dropped from the end; one dropped earlier fails above, because its
        // successor's index is then ahead of next.
        if (next != n.layout.parsedCount) return fail("yaml: parsed node removed");
        if (!pending.empty()) return append(n, pending, depth);
        return {};
    }

    // Works like visitMapping with one node per entry. A parsed item cannot be swapped for a
    // created one: the new item waits in pending, and the missing index then fails the match or
    // the final count.
    Result<void> visitSequence(const Node& n, std::size_t depth) {
        std::size_t next = 0;
        Entries pending;
        for (const NodePtr& c : n.children) {
            if (!c) return fail("yaml: missing node");
            if (parsedChild(c.get(), n, next, false)) {
                if (!pending.empty()) {
                    if (auto r = insertBefore(n, *c, pending, depth); !r) return r;
                    pending.clear();
                }
                if (auto r = visit(*c, depth + 1); !r) return r;
                ++next;
            } else if (!c->original()) {
                // The second half stays null; blockEntry and flowEntries read it only for
                // mappings.
                pending.emplace_back(c.get(), nullptr);
            } else {
                return fail("yaml: parsed node moved");
            }
        }
        if (next != n.layout.parsedCount) return fail("yaml: parsed node removed");
        if (!pending.empty()) return append(n, pending, depth);
        return {};
    }

    // New entries of a block sequence follow their siblings' style when those are one-line
    // flow mappings (`- {name: a, type: ss}`).
    static bool flowItems(const Node& seq) {
        for (auto it = seq.children.rbegin(); it != seq.children.rend(); ++it)
            if (*it && (*it)->original()) return (*it)->kind == Kind::mapping && (*it)->style == Style::flow;
        return false;
    }

    // flowStyle: flowItems(coll), asked once per batch of entries.
    Result<void> blockEntry(const Node& coll, bool flowStyle, const std::pair<const Node*, const Node*>& e,
                            std::size_t col, std::string& out, std::size_t depth) const {
        if (coll.kind == Kind::mapping) return emit_.blockPair(*e.first, *e.second, col, out, depth + 1);
        if (flowStyle && e.first->kind == Kind::mapping && !e.first->original()) {
            out += "- ";
            return emit_.inlineValue(*e.first, false, out, depth + 1);
        }
        return emit_.blockItem(*e.first, col, out, depth + 1);
    }

    Result<void> flowEntries(const Node& coll, const Entries& items, std::string& out, std::size_t depth) const {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ", ";
            if (coll.kind == Kind::mapping) {
                if (auto r = emit_.inlineValue(*items[i].first, true, out, depth + 1); !r) return r;
                if (items[i].first->kind != Kind::scalar) return fail("yaml: only scalar keys can be written");
                out += ": ";
                if (auto r = emit_.inlineValue(*items[i].second, true, out, depth + 1); !r) return r;
            } else if (auto r = emit_.inlineValue(*items[i].first, true, out, depth + 1); !r) {
                return r;
            }
        }
        return {};
    }

    Result<void> insertBefore(const Node& coll, const Node& entry, const Entries& items, std::size_t depth) {
        if (!entry.layout.hasLead) return fail("yaml: cannot insert here");
        std::string text;
        if (coll.style == Style::flow) {
            if (coll.layout.lastToken == 0) return fail("yaml: cannot insert here");
            if (auto r = flowEntries(coll, items, text, depth); !r) return r;
            // The new text stands before an existing entry, so it ends with the separator.
            text += ", ";
        } else {
            std::size_t col = coll.layout.column;
            bool flowStyle = flowItems(coll);
            for (const auto& e : items) {
                if (auto r = blockEntry(coll, flowStyle, e, col, text, depth); !r) return r;
                // The insertion point is already indented, so the first entry gets no spaces. The
                // break and indent after each one put the next, and finally the existing entry,
                // back at col.
                text += nl_;
                text += spaces(col);
            }
        }
        splices_.push_back(Splice{entry.layout.lead, entry.layout.lead, std::move(text)});
        return {};
    }

    Result<void> append(const Node& coll, const Entries& items, std::size_t depth) {
        std::string text;
        if (coll.style == Style::flow) {
            // The separator depends on what the collection ends with: after an opening bracket
            // none is needed, after a trailing comma only a space. A key without a value keeps its
            // empty value, so {a:} grows to {a: , b: 1}, and [a] becomes [a, b].
            switch (coll.layout.lastToken) {
            case 0: return fail("yaml: cannot append here");
            case '[':
            case '{': break;
            case ',': text = " "; break;
            case ':': text = " , "; break;
            default: text = ", "; break;
            }
            if (auto r = flowEntries(coll, items, text, depth); !r) return r;
            splices_.push_back(Splice{coll.layout.lastEnd, coll.layout.lastEnd, std::move(text)});
            return {};
        }
        // A block collection grows after the line of its last token (a comment on that line
        // stays there); after a block scalar, which ends at a line start, it grows right there.
        std::size_t col = coll.layout.column;
        std::size_t p = coll.span->end;
        bool atLineStart = p > 0 && isBreak(src_[p - 1]);
        if (!atLineStart)
            while (p < src_.size() && !isBreak(src_[p])) ++p;
        bool flowStyle = flowItems(coll);
        for (const auto& e : items) {
            std::string entry;
            if (auto r = blockEntry(coll, flowStyle, e, col, entry, depth); !r) return r;
            // Away from a line start the break comes before the entry, so a source without a final
            // line break works: a: 1 plus b: 2 gives two lines and still no break at the end.
            if (!atLineStart) text += nl_;
            text += spaces(col);
            text += entry;
            if (atLineStart) text += nl_;
        }
        splices_.push_back(Splice{p, p, std::move(text)});
        return {};
    }

    Result<void> replaceValue(const Node& map, const Node& key, const Node& value, std::size_t depth) {
        Span old = key.layout.valueSpan;
        bool flow = map.style == Style::flow;
        std::string text;
        if (auto r = emit_.inlineValue(value, flow, text, depth + 1); !r) return r;
        // An empty span means the key had no value text. Where valueAfterValue is not set the
        // colon must be written too, as when {a} becomes {a: 1}.
        if (old.start == old.end) {
            text.insert(0, key.layout.valueAfterValue ? " " : ": ");
        } else {
            std::size_t ls = old.start;
            while (ls > 0 && (src_[ls - 1] == ' ' || src_[ls - 1] == '\t')) --ls;
            bool ownLine = ls == 0 || isBreak(src_[ls - 1]);
            if (!flow && ownLine) {
                // A value on the lines after its key must stay indented past the key (a block
                // sequence may sit at the key's own column).
                std::size_t col = old.start - ls;
                // With the mapping and the old value both at column 2, two spaces are added and
                // the new value starts at column 4.
                if (col <= map.layout.column) text.insert(0, spaces(map.layout.column + 2 - col));
            }
            if (isBreak(src_[old.end - 1])) {
                // A block scalar ends after its line break and any blank lines below it; the
                // blank lines stay.
                old.end = endOfContentLines(old.start, old.end);
                // The replaced range takes in the break of the last content line, so it is written
                // again.
                text += nl_;
            }
        }
        splices_.push_back(Splice{old.start, old.end, std::move(text)});
        return {};
    }

    // end is at a line start; walks back over the blank lines above it that follow start's line.
    std::size_t endOfContentLines(std::size_t start, std::size_t end) const {
        // For a bar, a break, two spaces, x and two breaks (7 bytes from 0), the empty last line
        // is given back and 6 is returned, just past the break after x. The walk stops at start's
        // own line, so a scalar with no content keeps its header in the range.
        while (end > start) {
            std::size_t e = end;
            if (src_[e - 1] == '\n') --e;
            if (e > start && src_[e - 1] == '\r') --e;
            if (e == end) break;
            std::size_t ls = e;
            while (ls > start && (src_[ls - 1] == ' ' || src_[ls - 1] == '\t')) --ls;
            if (ls == start || !isBreak(src_[ls - 1])) break;
            end = ls;
        }
        return end;
    }

    const std::string& src_;
    std::string nl_;
    Emitter emit_;
    std::vector<Splice> splices_;
};

}  // namespace

Result<std::string> render(const Document& doc) {
    if (!doc.root || doc.root->kind != Kind::document || !doc.root->original())
        return fail("yaml: not a parsed document");
    Renderer r(doc);
    if (auto v = r.visit(*doc.root, 0); !v) return std::unexpected(v.error());
    auto out = r.build();
    if (!out) return out;
    // The splices rest on recorded positions, so the text is returned only if it parses to the
    // wanted tree. An unchanged document goes through this check as well.
    switch (readBack(*out, *doc.root)) {
    case ReadBack::unreadable: return fail("yaml: the changed document does not parse");
    case ReadBack::different: return fail("yaml: the changed document reads back differently");
    case ReadBack::same: break;
    }
    return out;
}

}  // namespace vantor::yaml
