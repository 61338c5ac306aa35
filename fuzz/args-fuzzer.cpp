// Fuzzes the option parser with argument vectors: the input's NUL bytes
// separate the arguments. Checks:
// - a rejection is one of the parser's five messages;
// - every recorded password value lies inside its own argument, and the last
//   one is the password that was stored, so overwriting them hides it; every
//   recorded password of a URI's user info lies inside its argument;
// - a batch size that parsed prints back as an integer that parses to itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/args.h"
#include "fuzz/fuzz-check.h"
#include "text/intparse.h"

namespace {

bool isParserMessage(std::string_view message) {
    for (std::string_view prefix :
         {"bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
          "invalid boolean value \"", "invalid value \""}) {
        if (message.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

// Each argument in a heap block of its own, so that an access past its end is
// reported by the address sanitizer.
struct ArgumentVector {
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<std::size_t> lengths;
    std::vector<char*> argv;

    explicit ArgumentVector(std::string_view input) {
        add("norvane-ulvo-failover");
        for (std::size_t start = 0;;) {
            const std::size_t end = input.find('\0', start);
            add(input.substr(start, end == std::string_view::npos ? end : end - start));
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
        argv.push_back(nullptr);
    }

    void add(std::string_view text) {
        auto block = std::make_unique<char[]>(text.size() + 1);
        text.copy(block.get(), text.size());
        block[text.size()] = '\0';
        argv.push_back(block.get());
        lengths.push_back(text.size());
        storage.push_back(std::move(block));
    }

    bool holds(std::span<char> span) const {
        for (std::size_t i = 0; i < storage.size(); ++i) {
            const char* begin = storage[i].get();
            if (span.data() >= begin && span.data() + span.size() <= begin + lengths[i]) {
                return true;
            }
        }
        return false;
    }

    int argc() const { return static_cast<int>(argv.size() - 1); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ArgumentVector args(std::string_view(reinterpret_cast<const char*>(data), size));
    auto parsed = parseCommandLine(args.argc(), args.argv.data());
    if (!parsed) {
        check(isParserMessage(parsed.error().message()), "unknown rejection message");
        return 0;
    }
    for (const std::span<char> span : parsed->passwordValues) {
        check(args.holds(span), "a password value outside its argument");
    }
    for (const std::span<char> span : parsed->uriPasswords) {
        check(args.holds(span), "a URI password outside its argument");
    }
    if (!parsed->passwordValues.empty()) {
        const std::span<char> last = parsed->passwordValues.back();
        check(std::string_view(last.data(), last.size()) == parsed->values.password,
              "the last password value is not the stored password");
    } else {
        check(parsed->values.password.empty(), "a password without its place in argv");
    }
    const std::string printed = fmt::format("{}", parsed->values.batchSize);
    const auto reparsed = parseIntLiteral(printed);
    check(reparsed && *reparsed == parsed->values.batchSize, "the batch size does not read back");
    return 0;
}
