// Arbitrary requests through admission, routing and strict body decoding. A fixed token
// and host let the corpus reach the routes; the exit check answers at once.
#include "app/application.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace vantor;
using namespace vantor::app;

namespace {

struct Fixture {
    std::shared_ptr<gateway::Gateway> g = *gateway::Gateway::New("127.0.0.1:0");
    std::unique_ptr<application> app;

    Fixture() {
        guard::ServiceOptions o;
        o.probe = [](const ScopePtr&) -> Result<guard::Observation> {
            return guard::Observation{"203.0.113.7", "DE", "FRA"};
        };
        app = std::make_unique<application>(g, std::make_unique<guard::Service>(g, o), std::string(64, 'a'),
                                            "127.0.0.1:5555", "/tmp");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture* f = new Fixture();
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_done()) return 0;  // only whole requests reach the handler
    httpResponse response;
    f->app->ServeHTTP(Scope::background(), parser.get(), response);
    const unsigned status = response.result_int();
    if (status < 200 || status > 599) std::abort();
    if (response["Cache-Control"] != "no-store") std::abort();  // every answer carries the headers
    if (!response.body().empty() && response.body().back() != '\n') std::abort();
    return 0;
}
