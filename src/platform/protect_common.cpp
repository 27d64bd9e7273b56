// The sealed text's header and the checks every form shares.
#include "platform/protect.hpp"

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "platform/protect_detail.hpp"
#include "platform/security.hpp"

namespace vantor::platform {

namespace {

constexpr std::string_view magic = "vantor-sealed";
constexpr std::string_view version = "1";
// The header is short; a longer first line is not ours.
constexpr std::size_t maxHeader = 256;

Result<std::string> entropyFor(std::string_view purpose) {
    if (purpose.empty() || purpose.size() > 64 || purpose.find_first_of(std::string_view(" \r\n\0", 4)) != std::string_view::npos)
        return fail("invalid sealing purpose");
    std::string entropy(magic);
    entropy += '\0';
    entropy += purpose;
    return entropy;
}

}  // namespace

Result<std::string> protectForUser(std::string_view data, std::string_view purpose) {
    auto entropy = entropyFor(purpose);
    if (!entropy) return fail(entropy.error());
    if (data.size() > maxSealedData) return fail("data too large to seal");
    auto form = detail::sealNative(data, *entropy);
    if (!form) return fail(form.error());
    std::string out(magic);
    out.append(" ").append(version).append(" ").append(detail::nativeScheme);
    if (!form->fields.empty()) out.append(" ").append(form->fields);
    out += '\n';
    if (form->payload.size() > maxSealedText - out.size()) return fail("sealed data too large");
    out += form->payload;
    return out;
}

Result<std::string> unprotectForUser(std::string_view sealed, std::string_view purpose) {
    auto entropy = entropyFor(purpose);
    if (!entropy) return fail(entropy.error());
    if (sealed.size() > maxSealedText) return fail("sealed data too large");
    const std::size_t end = sealed.substr(0, maxHeader).find('\n');
    if (end == std::string_view::npos) return fail("not sealed data");
    std::string_view header = sealed.substr(0, end);
    std::string_view payload = sealed.substr(end + 1);

    // "vantor-sealed <version> <scheme>[ <fields>]"
    auto word = [&header]() {
        std::size_t space = header.find(' ');
        std::string_view w = header.substr(0, space);
        header = space == std::string_view::npos ? std::string_view() : header.substr(space + 1);
        return w;
    };
    if (word() != magic) return fail("not sealed data");
    if (word() != version) return fail("sealed by another version of the program");
    std::string_view scheme = word();
    if (scheme != detail::nativeScheme)
        return fail("sealed as \"" + std::string(scheme.substr(0, 32)) + "\", which this system cannot open");
    auto data = detail::openNative(header, payload, *entropy);
    if (!data) return fail(data.error());
    if (data->size() > maxSealedData) return fail("sealed data too large");
    return data;
}

Result<void> writeSealedFile(const std::filesystem::path& file, std::string_view data, std::string_view purpose) {
    auto sealed = protectForUser(data, purpose);
    if (!sealed) return fail("seal");
    files::AtomicWriteOptions options;
    options.mode = 0600;
    options.prepare = [](const std::filesystem::path& temporary) { return restrictPrivate(temporary, false); };
    auto written = files::writeFileAtomic(file, *sealed, options);
    crypto::secureWipe(*sealed);
    if (!written) return fail("write");
    return {};
}

Result<std::string> readSealedFile(const std::filesystem::path& file, std::string_view purpose) {
    auto bytes = files::readFile(file, maxSealedText);
    if (!bytes) return fail(bytes.error());
    auto data = unprotectForUser(*bytes, purpose);
    crypto::secureWipe(*bytes);
    return data;
}

}  // namespace vantor::platform
