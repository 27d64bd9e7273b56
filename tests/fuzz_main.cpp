// Replays a fuzz target's corpus and a fixed, bounded set of mutations of it, so the
// targets run as ordinary regression tests where libFuzzer is not used.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
    // A copy in its own allocation lets the sanitizers see reads past the end.
    std::vector<std::uint8_t> bytes(input.begin(), input.end());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> corpus;
    int rounds = 20000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.starts_with("-rounds=")) {
            rounds = std::stoi(arg.substr(8));
            continue;
        }
        std::filesystem::path p(arg);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.push_back(p);
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    corpus.emplace_back();
    for (const auto& c : corpus) run(c);

    // Deterministic mutations: byte flips, inserts, deletions, splices.
    std::mt19937 rng(20261215);
    for (int i = 0; i < rounds; ++i) {
        std::string s = corpus[rng() % corpus.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
            case 0:
                if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
                break;
            case 1:
                s.insert(s.begin() + static_cast<std::ptrdiff_t>(s.empty() ? 0 : rng() % (s.size() + 1)),
                         static_cast<char>(rng()));
                break;
            case 2:
                if (!s.empty()) s.erase(rng() % s.size(), 1 + rng() % 3);
                break;
            default: {
                const std::string& o = corpus[rng() % corpus.size()];
                if (!o.empty()) s += o.substr(rng() % o.size());
            }
            }
        }
        run(s);
    }
    std::printf("replayed %zu corpus inputs and %d mutations\n", corpus.size(), rounds);
    return 0;
}
