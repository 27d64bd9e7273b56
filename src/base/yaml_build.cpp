// The node tree from libyaml's events and tokens; marks count characters, so they are mapped
// to byte offsets. Block collection end events sit at the next token (after comments and
// blank lines), so a collection's text ends with the last real token before that mark.
#include "base/yaml.hpp"
#include "base/yaml_detail.hpp"
#include "base/yaml_offsets.hpp"
#include "base/yaml_pool.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vantor::yaml {

namespace {

using namespace detail;

// A token with a width (zero-width tokens such as KEY and BLOCK-END carry no text).
struct Token {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t column;
    char type;  // '-' block entry, ',' flow entry, ':' value, '?' key, '[' '{' ']' '}', 'x' other
};

char tokenType(yaml_token_type_t t) {
    switch (t) {
    case YAML_BLOCK_ENTRY_TOKEN: return '-';
    case YAML_FLOW_ENTRY_TOKEN: return ',';
    case YAML_VALUE_TOKEN: return ':';
    case YAML_KEY_TOKEN: return '?';
    case YAML_FLOW_SEQUENCE_START_TOKEN: return '[';
    case YAML_FLOW_MAPPING_START_TOKEN: return '{';
    case YAML_FLOW_SEQUENCE_END_TOKEN: return ']';
    case YAML_FLOW_MAPPING_END_TOKEN: return '}';
    default: return 'x';
    }
}

class Builder {
public:
    Builder(std::string_view source, std::size_t base)
        : src_(source), body_(source.substr(base)), base_(base), scanner_(body_), tokenAt_(body_, base) {}

    Result<NodePtr> run() { return buildTree(); }

private:
    struct Frame {
        Node* node;
        bool columnKnown;
        // The last attached entry's last token, when known without the token list: where it
        // ends and its type (0: unknown).
        std::size_t lastEnd = 0;
        char lastType = 0;
    };

    // Tokens are scanned just ahead of the events that ask about them, so a document refused
    // early (too deep) is never scanned to its end; libyaml's scanner slows down with flow depth.
    // The common questions are answered from the bytes (the fast paths below), so most
    // documents are never scanned a second time.
    Result<void> scanPast(std::size_t pos) {
        while (!scanDone_ && (tokens_.empty() || tokens_.back().start <= pos)) {
            TokenHolder tok;
            if (!yaml_parser_scan(&scanner_.p, &tok.t)) return std::unexpected(scanner_.error());
            if (tok.t.type == YAML_STREAM_END_TOKEN) {
                scanDone_ = true;
                break;
            }
            if (tok.t.start_mark.index == tok.t.end_mark.index) continue;
            std::size_t start = tokenAt_(tok.t.start_mark.index);
            std::size_t end = tokenAt_(tok.t.end_mark.index);
            tokens_.push_back(Token{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                                    static_cast<std::uint32_t>(tok.t.start_mark.column), tokenType(tok.t.type)});
        }
        return {};
    }

    // The last token that ends at or before pos.
    Result<const Token*> lastEndingBy(std::size_t pos) {
        if (auto r = scanPast(pos); !r) return std::unexpected(r.error());
        auto it = std::upper_bound(tokens_.begin(), tokens_.end(), pos,
                                   [](std::size_t p, const Token& t) { return p < t.end; });
        return it == tokens_.begin() ? nullptr : &*std::prev(it);
    }

    // The last token that starts before pos.
    Result<const Token*> lastStartingBefore(std::size_t pos) {
        if (auto r = scanPast(pos); !r) return std::unexpected(r.error());
        auto it = std::lower_bound(tokens_.begin(), tokens_.end(), pos,
                                   [](const Token& t, std::size_t p) { return t.start < p; });
        return it == tokens_.begin() ? nullptr : &*std::prev(it);
    }

    // ------------------------------------------------ fast paths
    // Each one answers only when the bytes leave no doubt, and gives the token list's answer.

    // From a token's end, what the scanner skips before the next token: blanks, line breaks and
    // comments. Returns the first byte before `to` that is not skipped, `to` when all are, npos
    // where the bytes are unusual (other line breaks, a BOM, a comment running past `to`).
    // Nested collections ending together ask about the same gap, so the last walk is remembered.
    std::size_t skipGap(std::size_t from, std::size_t to) {
        std::size_t i = from == gapFrom_ && gapTo_ <= to ? gapTo_ : from;
        while (i < to) {
            char c = src_[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i;
            } else if (c == '#') {
                // A comment ends at any line break, NEL, LS and PS included.
                while (i < src_.size() && src_[i] != '\n' && src_[i] != '\r') {
                    auto u = static_cast<unsigned char>(src_[i]);
                    if (u == 0xC2 || u == 0xE2) {
                        std::string_view rest = src_.substr(i, 3);
                        if (rest.starts_with("\xC2\x85") || rest == "\xE2\x80\xA8" || rest == "\xE2\x80\xA9")
                            return std::string_view::npos;
                    }
                    ++i;
                }
                if (i > to) return std::string_view::npos;
            } else {
                return i;
            }
        }
        if (i != to) return std::string_view::npos;
        gapFrom_ = from;
        gapTo_ = to;
        return to;
    }

    // The dash of a block sequence entry written on the dash's line, the dash indented by
    // spaces only: its position and column.
    std::optional<std::pair<std::size_t, std::size_t>> dashBefore(std::size_t pos) const {
        std::size_t q = pos;
        while (q > base_ && (src_[q - 1] == ' ' || src_[q - 1] == '\t')) --q;
        if (q == base_ || src_[q - 1] != '-') return std::nullopt;
        std::size_t dash = q - 1;
        std::size_t ls = dash;
        while (ls > base_ && src_[ls - 1] == ' ') --ls;
        if (ls > base_ && src_[ls - 1] != '\n' && src_[ls - 1] != '\r') return std::nullopt;
        return std::pair{dash, dash - ls};
    }

    // The last token ending by pos, when only skipped bytes follow the frame's last entry.
    std::optional<Token> lastAfterEntry(const Frame& f, std::size_t pos) {
        if (f.lastType == 0 || f.lastEnd > pos || skipGap(f.lastEnd, pos) != pos) return std::nullopt;
        return Token{0, static_cast<std::uint32_t>(f.lastEnd), 0, f.lastType};
    }

    // An empty mapping value: the ':' after its key when only skipped bytes surround it.
    std::optional<Token> valueIndicator(const Frame& f, std::size_t pos) {
        const Node& parent = *f.node;
        if (parent.kind != Kind::mapping || parent.children.size() % 2 == 0) return std::nullopt;
        if (f.lastType == 0 || f.lastEnd > pos) return std::nullopt;
        std::size_t colon = skipGap(f.lastEnd, pos);
        if (colon >= pos || src_[colon] != ':') return std::nullopt;
        // ':' followed by a blank always starts a value indicator.
        std::size_t after = colon + 1;
        if (after < src_.size() && !(src_[after] == ' ' || src_[after] == '\t' || src_[after] == '\n' ||
                                     src_[after] == '\r'))
            return std::nullopt;
        if (skipGap(after, pos) != pos) return std::nullopt;
        return Token{static_cast<std::uint32_t>(colon), static_cast<std::uint32_t>(after), 0, ':'};
    }

    // ------------------------------------------------

    Result<void> attach(NodePtr child, std::size_t startColumn) {
        if (frames_.empty()) return fail("yaml: unexpected node");
        Frame& f = frames_.back();
        Node& parent = *f.node;
        if (parent.kind == Kind::document && !parent.children.empty()) return fail("yaml: unexpected node");
        Node::Layout& l = child->layout;
        l.parent = &parent;
        l.isKey = parent.kind == Kind::mapping && parent.children.size() % 2 == 0;
        l.index = parent.kind == Kind::mapping ? parent.children.size() / 2 : parent.children.size();
        l.lead = child->span->start;
        l.hasLead = parent.kind != Kind::document;
        if (parent.kind == Kind::sequence && parent.style == Style::block) {
            std::size_t dashStart = 0, dashColumn = 0;
            if (auto dash = dashBefore(child->span->start)) {
                std::tie(dashStart, dashColumn) = *dash;
                l.hasLead = true;
            } else {
                auto found = lastStartingBefore(child->span->start);
                if (!found) return std::unexpected(found.error());
                const Token* dashToken = *found;
                l.hasLead = dashToken && dashToken->type == '-';
                if (l.hasLead) dashStart = dashToken->start, dashColumn = dashToken->column;
            }
            if (l.hasLead) l.lead = dashStart;
            if (!f.columnKnown && l.hasLead) parent.layout.column = dashColumn;
            f.columnKnown = true;
        }
        if (parent.kind == Kind::mapping && parent.style == Style::block && !f.columnKnown) {
            parent.layout.column = startColumn;
            f.columnKnown = true;
        }
        if (parent.kind == Kind::mapping && !l.isKey) {
            Node::Layout& key = parent.children.back()->layout;
            key.valueSpan = *child->span;
            key.valueAfterValue = child->layout.afterValue;
        }
        parent.children.push_back(std::move(child));
        parent.layout.parsedCount =
            parent.kind == Kind::mapping ? (parent.children.size() + 1) / 2 : parent.children.size();
        return {};
    }

    // Records where the entry just attached (a scalar or an alias) or just ended ends.
    void entryEnds(std::size_t end, char type) {
        frames_.back().lastEnd = end;
        frames_.back().lastType = type;
    }

    NodePtr makeNode(Kind kind, const yaml_event_t& e, Offsets& at) {
        auto n = std::allocate_shared<Node>(pool_);
        n->kind = kind;
        std::size_t start = at(e.start_mark.index);
        n->span = Span{start, at(e.end_mark.index)};
        return n;
    }

    NodePtr newDocument() {
        auto doc = std::allocate_shared<Node>(pool_);
        doc->kind = Kind::document;
        doc->span = Span{0, base_ + body_.size()};
        return doc;
    }

    Result<NodePtr> buildTree() {
        Parser parser(body_);
        Offsets at(body_, base_);
        NodePtr doc;
        std::size_t nodes = 0;
        for (;;) {
            Event ev;
            if (!yaml_parser_parse(&parser.p, &ev.e)) return std::unexpected(parser.error());
            const yaml_event_t& e = ev.e;
            const bool isNode = e.type == YAML_ALIAS_EVENT || e.type == YAML_SCALAR_EVENT ||
                                e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT;
            if (isNode && ++nodes > maxNodes) return fail("yaml: too many nodes");
            switch (e.type) {
            case YAML_STREAM_END_EVENT:
                return doc ? doc : newDocument();
            case YAML_DOCUMENT_START_EVENT:
                if (doc) return fail("yaml: more than one document");
                doc = newDocument();
                frames_.push_back(Frame{doc.get(), true});
                break;
            case YAML_DOCUMENT_END_EVENT:
                frames_.clear();
                break;
            case YAML_ALIAS_EVENT: {
                NodePtr n = makeNode(Kind::alias, e, at);
                n->value = text(e.data.alias.anchor);
                // Loaders refuse an alias whose anchor does not come before it (a replaced
                // value can take an anchor with it).
                if (!anchors_.contains(n->value)) return fail("yaml: alias to an unknown anchor");
                std::size_t end = n->span->end;
                if (auto r = attach(std::move(n), e.start_mark.column); !r) return std::unexpected(r.error());
                entryEnds(end, 'x');
                break;
            }
            case YAML_SCALAR_EVENT: {
                NodePtr n = makeNode(Kind::scalar, e, at);
                const auto& s = e.data.scalar;
                n->value.assign(reinterpret_cast<const char*>(s.value), s.length);
                n->tag = shortTag(s.tag);
                if (s.anchor) {
                    n->anchor = text(s.anchor);
                    if (!n->anchor.empty()) anchors_.insert(n->anchor);
                }
                n->style = scalarStyle(s.style);
                char endType = 'x';
                if (e.start_mark.index == e.end_mark.index) {
                    // An empty plain scalar's mark may lie past comments at the next token;
                    // it is placed right after the token before it.
                    std::optional<Token> before;
                    if (!frames_.empty()) before = valueIndicator(frames_.back(), n->span->start);
                    if (!before) {
                        auto found = lastEndingBy(n->span->start);
                        if (!found) return std::unexpected(found.error());
                        if (*found) before = **found;
                    }
                    std::size_t pos = before ? before->end : n->span->start;
                    n->span = Span{pos, pos};
                    n->layout.afterValue = before && before->type == ':';
                    endType = before ? before->type : 0;
                }
                std::size_t end = n->span->end;
                if (auto r = attach(std::move(n), e.start_mark.column); !r) return std::unexpected(r.error());
                entryEnds(end, endType);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                bool mapping = e.type == YAML_MAPPING_START_EVENT;
                if (frames_.size() > maxDepth) return fail("yaml: nesting too deep");
                NodePtr n = makeNode(mapping ? Kind::mapping : Kind::sequence, e, at);
                const yaml_char_t* tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
                const yaml_char_t* anchor = mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
                bool flow = mapping ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                    : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
                n->tag = shortTag(tag);
                n->anchor = text(anchor);
                if (!n->anchor.empty()) anchors_.insert(n->anchor);
                n->style = flow ? Style::flow : Style::block;
                Node* node = n.get();
                if (auto r = attach(std::move(n), e.start_mark.column); !r) return std::unexpected(r.error());
                // Without properties a block collection starts at its first key or dash, whose
                // column is its indentation; with them the first entry tells.
                node->layout.column = e.start_mark.column;
                frames_.push_back(Frame{node, flow || (!tag && !anchor)});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                if (frames_.size() < 2) return fail("yaml: unexpected end");
                Node& n = *frames_.back().node;
                std::size_t mark = at(e.start_mark.index);
                std::optional<Token> last = lastAfterEntry(frames_.back(), mark);
                if (!last) {
                    auto found = lastEndingBy(mark);
                    if (!found) return std::unexpected(found.error());
                    if (*found) last = **found;
                }
                std::size_t lastEnd = last ? std::max<std::size_t>(last->end, n.span->start) : n.span->start;
                char endType = last && last->end >= n.span->start ? last->type : 0;
                if (n.style == Style::flow && e.start_mark.index != e.end_mark.index) {
                    n.span->end = at(e.end_mark.index);
                    n.layout.lastEnd = lastEnd;
                    char t = last ? last->type : 'x';
                    n.layout.lastToken = (t == '[' || t == '{' || t == ',' || t == ':') ? t : 'x';
                    endType = e.type == YAML_MAPPING_END_EVENT ? '}' : ']';
                } else {
                    // Block collections end with their last token. A single-pair mapping inside a
                    // flow sequence has no brackets (lastToken stays 0: it takes no new entries).
                    n.span->end = lastEnd;
                }
                frames_.pop_back();
                Node& parent = *frames_.back().node;
                if (parent.kind == Kind::mapping && !n.layout.isKey)
                    parent.children[2 * n.layout.index]->layout.valueSpan = *n.span;
                entryEnds(n.span->end, endType);
                break;
            }
            default:
                break;
            }
        }
    }

    std::string_view src_;
    std::string_view body_;
    std::size_t base_;
    Parser scanner_;
    Offsets tokenAt_;
    bool scanDone_ = false;
    std::size_t gapFrom_ = std::string_view::npos;  // [gapFrom_, gapTo_) is known to hold no token
    std::size_t gapTo_ = 0;
    std::vector<Token> tokens_;
    std::vector<Frame> frames_;
    std::unordered_set<std::string> anchors_;
    PoolAllocator<Node> pool_{new NodePool};
};

}  // namespace

Result<Document> parse(std::string_view bytes) {
    if (bytes.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("yaml: input too large");
    Document doc;
    doc.source.assign(bytes);
    doc.bom = bytes.starts_with("\xEF\xBB\xBF");
    if (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos && lf > 0 && bytes[lf - 1] == '\r')
        doc.lineEnd = "\r\n";
    auto root = Builder(doc.source, doc.bom ? 3 : 0).run();
    if (!root) return std::unexpected(root.error());
    doc.root = std::move(*root);
    return doc;
}

}  // namespace vantor::yaml
