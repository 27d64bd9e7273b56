// Pieces the YAML files share: scalar resolution, the libyaml wrappers, the emitter of created
// nodes and the read-back check. Not for use outside src/base/yaml_*.cpp.
#pragma once

#include "base/yaml.hpp"

#include <yaml.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor::yaml::detail {

// ---------------------------------------------------------------- scalar resolution

// The YAML 1.2 core schema tag of a plain scalar's text.
std::string_view coreTag(std::string_view s);

// Node::resolvedTag for the parts of a node; the result points into tag or at a literal.
std::string_view resolveTag(Kind kind, std::string_view tag, Style style, std::string_view value);

inline bool isBreak(char c) { return c == '\n' || c == '\r'; }

inline std::string spaces(std::size_t n) { return std::string(n, ' '); }

// ---------------------------------------------------------------- libyaml

struct Parser {
    yaml_parser_t p;
    explicit Parser(std::string_view body) {
        yaml_parser_initialize(&p);
        yaml_parser_set_encoding(&p, YAML_UTF8_ENCODING);
        yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    }
    ~Parser() { yaml_parser_delete(&p); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // libyaml's problem texts can quote the input; only the position is kept.
    Error error() const {
        if (p.error == YAML_MEMORY_ERROR) return Error("yaml: out of memory");
        return Error("yaml: invalid syntax at line " + std::to_string(p.problem_mark.line + 1) + " column " +
                     std::to_string(p.problem_mark.column + 1));
    }
};

struct Event {
    yaml_event_t e{};
    ~Event() { yaml_event_delete(&e); }
};

struct TokenHolder {
    yaml_token_t t{};
    ~TokenHolder() { yaml_token_delete(&t); }
};

// "!!x" for tag:yaml.org,2002:x, other tags as they are, empty for none.
std::string shortTag(const yaml_char_t* tag);
std::string text(const yaml_char_t* s);
std::string_view view(const yaml_char_t* s);
Style scalarStyle(yaml_scalar_style_t style);

// ---------------------------------------------------------------- emitting created nodes

// Writes created nodes. Every function writes its first line without indentation and every
// further line as a line end plus absolute indentation.
class Emitter {
public:
    explicit Emitter(std::string nl) : nl_(std::move(nl)) {}

    Result<void> inlineValue(const Node& n, bool flow, std::string& out, std::size_t depth) const;
    // key: value, inside a flow mapping; children[i] is the key.
    Result<void> flowPair(const Node& map, std::size_t i, std::string& out, std::size_t depth) const;
    Result<void> blockPair(const Node& k, const Node& v, std::size_t col, std::string& out,
                           std::size_t depth) const;
    Result<void> blockItem(const Node& n, std::size_t col, std::string& out, std::size_t depth) const;

private:
    Result<void> blockEntries(const Node& n, std::size_t col, bool newLine, std::string& out,
                              std::size_t depth) const;
    Result<void> key(const Node& k, bool flow, std::string& out, std::size_t depth) const;
    static const Node& child(const Node& n, std::size_t i);
    static Result<void> check(const Node& n, std::size_t depth);

    std::string nl_;
};

// ---------------------------------------------------------------- read-back

enum class ReadBack { same, different, unreadable };

// parse followed by sameTree, without building the second tree: the events are compared with
// the intended tree as they arrive. Whatever parse refuses is unreadable, even after a difference.
ReadBack readBack(std::string_view bytes, const Node& want);

}  // namespace vantor::yaml::detail
