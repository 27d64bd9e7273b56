// A YAML node tree that remembers where every parsed node sits in the original bytes, so that
// a changed tree is written back as the original text with a few splices: comments, blank
// lines, key order, quoting, indentation, anchors, line ends and a byte-order mark that the
// change does not touch stay byte for byte.
//
// The caller changes the tree in place with created nodes (newScalar, newMapping,
// newSequence): it may insert created entries anywhere among the parsed entries of a parsed
// mapping or sequence, replace the value of a parsed mapping key by a created node, and fill
// created collections with further created nodes, also after attaching them. Parsed nodes stay
// where they were parsed and keep their contents; render refuses anything else.
//
// Created nodes take the form of their place: block entries at their siblings' indentation
// (two spaces deeper under a new key), entries of flow collections in flow form, new items of
// a block sequence of one-line flow mappings as one-line flow mappings, a replaced value on the
// key's line (a created collection there in flow form), empty collections as {} and [].
// render parses its output again and fails unless that reads back as the intended tree.
//
// Error texts are internal and never quote the input (a configuration may hold secrets).
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::yaml {

enum class Kind { document, mapping, sequence, scalar, alias };
enum class Style { none, plain, singleQuoted, doubleQuoted, literal, folded, block, flow };

// Deeper documents are refused rather than walked recursively.
inline constexpr std::size_t maxDepth = 512;
// A document with more nodes is refused: a 16 MiB configuration of real rules holds well under
// half a million, while "[]," repeated would make millions.
inline constexpr std::size_t maxNodes = 1'000'000;

struct Node;
using NodePtr = std::shared_ptr<Node>;

// Byte offsets into Document::source, end exclusive. A block collection ends with its last
// token (trailing comments and blank lines are not part of it). An empty value written as
// nothing (`key:`) has an empty span right after the token before it.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

struct Node {
    Kind kind = Kind::scalar;
    std::string tag;             // as written, "!!x" for tag:yaml.org,2002:x; for created nodes the intended tag
    Style style = Style::none;   // as parsed; none for created nodes
    std::string anchor;          // anchor name, empty if none
    std::string value;           // scalar text after unescaping; alias: the anchor it refers to
    std::vector<NodePtr> children;  // document: 0 or 1; mapping: key, value, key, value ...; sequence: items
    std::optional<Span> span;    // set for parsed nodes only

    bool original() const { return span.has_value(); }

    // The tag the node resolves to: an explicit tag wins; plain scalars resolve by the YAML
    // 1.2 core schema ("!!null", "!!bool", "!!int", "!!float", "!!str"); quoted and block
    // scalars are "!!str"; collections "!!map" / "!!seq". Aliases and documents have none.
    std::string resolvedTag() const;

    // Where a parsed node sits; render places its splices by it. Unused for created nodes.
    struct Layout {
        const Node* parent = nullptr;
        std::size_t index = 0;        // among the parent's parsed entries (a key and its value share it)
        bool isKey = false;
        std::size_t parsedCount = 0;  // parsed entries of a collection (pairs for a mapping)
        std::size_t lead = 0;         // where the entry begins: the dash of a block sequence item, else span.start
        bool hasLead = false;
        std::size_t column = 0;       // block collection: column of its keys or dashes
        std::size_t lastEnd = 0;      // flow collection: end of the last token before the closing bracket
        char lastToken = 0;           // flow collection: that token ('[', '{', ',', ':' or 'x'); 0: no brackets
        bool afterValue = false;      // empty span right after a ':' value indicator
        Span valueSpan;               // key: where its value was parsed, for replacing it
        bool valueAfterValue = false; // key: that value was empty and right after the ':'
    } layout;
};

struct Document {
    std::string source;      // the parsed bytes, BOM included
    NodePtr root;            // Kind::document with 0 or 1 child
    std::string lineEnd = "\n";  // "\r\n" when the first line of the source ends so
    bool bom = false;        // source starts with a UTF-8 byte-order mark
};

// One document (an empty stream gives a document node without a child); more than one is an
// error. Duplicate keys and merge keys ("<<") stay ordinary pairs; aliases stay alias nodes.
Result<Document> parse(std::string_view bytes);

NodePtr newScalar(std::string value, std::string tag = "!!str");
NodePtr newMapping();
NodePtr newSequence();

// The source with splices for every change made to the tree, checked by parsing it again.
Result<std::string> render(const Document& doc);

// Kind, resolved tag, value, anchor and children (in order) are equal; styles are compared
// only when both nodes were parsed.
bool sameTree(const Node& a, const Node& b);

// How a created scalar is written: plain when that reads back as the same text and tag in
// the given context, otherwise double-quoted (or with an explicit tag for non-string tags).
// Fails on text that is not valid UTF-8.
Result<std::string> scalarText(const Node& scalar, bool flowContext);

}  // namespace vantor::yaml
