// Parsing never crashes; whatever parses renders back to the same bytes, and after appending
// created nodes the render either fails cleanly or reads back as the intended tree.
#include "base/yaml.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace yaml = vantor::yaml;

namespace {

// The first sequence in document order, without recursion.
yaml::Node* firstSequence(yaml::Node& root) {
    std::vector<yaml::Node*> todo{&root};
    while (!todo.empty()) {
        yaml::Node* n = todo.back();
        todo.pop_back();
        if (n->kind == yaml::Kind::sequence) return n;
        // Children go on the stack in reverse, so the first child is popped next and the walk
        // follows document order. With children A and B, B is pushed first and A is visited first,
        // along with its descendants.
        for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.push_back(it->get());
    }
    return nullptr;
}

// A mapping stores keys and values alternately in one flat child list, so these five pairs become
// ten children. The tags mark the port as an integer and udp as a boolean rather than strings.
yaml::NodePtr proxyEntry() {
    auto m = yaml::newMapping();
    for (auto [k, v, tag] : {std::tuple{"name", "Vantor Local", "!!str"}, std::tuple{"type", "socks5", "!!str"},
                             std::tuple{"server", "127.0.0.1", "!!str"}, std::tuple{"port", "18789", "!!int"},
                             std::tuple{"udp", "false", "!!bool"}}) {
        m->children.push_back(yaml::newScalar(k));
        m->children.push_back(yaml::newScalar(v, tag));
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = yaml::parse(text);
    if (!doc) return 0;
    auto same = yaml::render(*doc);
    // For an unedited tree a failed render is as wrong as a changed byte. Only the render after
    // the edits below may fail.
    if (!same || *same != text) std::abort();

    yaml::Node& root = *doc->root;
    if (yaml::Node* seq = firstSequence(root)) {
        // One node goes at the end and one at the front, so existing entries end up between them
        // and an empty sequence receives both.
        seq->children.push_back(proxyEntry());
        seq->children.insert(seq->children.begin(), yaml::newScalar("DOMAIN,claude.ai,Vantor Local"));
    }
    if (!root.children.empty() && root.children[0]->kind == yaml::Kind::mapping) {
        auto& top = *root.children[0];
        // Only a scalar value of the first pair is replaced, so this step cannot discard the
        // sequence edited above.
        if (top.children.size() >= 2 && top.children[1]->kind == yaml::Kind::scalar) {
            top.children[1] = yaml::newScalar("always");
        }
        auto sniffer = yaml::newMapping();
        top.children.push_back(yaml::newScalar("sniffer"));
        // The tree and the local pointer share the node, so the children added afterwards appear
        // in the tree as well.
        top.children.push_back(sniffer);
        auto ports = yaml::newSequence();
        ports->children.push_back(yaml::newScalar("443", "!!int"));
        sniffer->children.push_back(yaml::newScalar("ports"));
        sniffer->children.push_back(ports);
    }
    auto out = yaml::render(*doc);
    if (out) {
        auto again = yaml::parse(*out);
        if (!again || !yaml::sameTree(*doc->root, *again->root)) std::abort();
    }
    return 0;
}
