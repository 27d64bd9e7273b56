// Arbitrary client bytes against a live gateway whose exit is a local echo: the first
// byte picks the SOCKS5 or the HTTP side. The gateway must answer or close, never crash.
#include "gateway/gateway.hpp"
#include "../support/held_exit.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace vantor;

namespace {

struct Fixture {
    test::HeldExit exit{std::chrono::milliseconds(100)};
    std::shared_ptr<gateway::Gateway> g;

    Fixture() {
        exit.release();
        g = *gateway::Gateway::New("127.0.0.1:0", gateway::Limits{std::chrono::milliseconds(2000)});
        gateway::Config c;
        c.Exit = exit.endpoint();
        if (!g->Configure(c)) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture* f = new Fixture();
    auto c = net::dialTCP(Scope::withTimeout(Scope::background(), std::chrono::seconds(5)), f->g->Addr());
    if (!c) std::abort();
    (*c)->setDeadline(Clock::now() + std::chrono::seconds(5));
    // A refused write is fine: the gateway may close early on bad input.
    if ((*c)->write(std::span<const char>(reinterpret_cast<const char*>(data), size))) (void)(*c)->closeWrite();
    char buf[4096];
    for (int i = 0; i < 256; ++i) {
        auto n = (*c)->read(buf);
        if (!n) {
            // Every exchange must end by itself well before the deadline.
            if (n.error().is(ErrorKind::timeout)) std::abort();
            break;
        }
    }
    return 0;
}
