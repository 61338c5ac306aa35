// Fuzzes the masking of credentials by value. Each input gives up to three
// credentials and a text made of pieces of the input and of the credentials in
// the forms a server echoes them (plain, JSON-escaped minimally, with "\/", with
// every character outside ASCII as \u escapes, percent-encoded, form-encoded).
// Checks: no credential of 4 bytes or more is left in the masked text in any of
// those forms; a shorter one is left only where a letter or digit touches it;
// a text without escapes is masked exactly as plain search and replace would;
// a credential learnt from a reply's access_token member masks as one added.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/masking.h"
#include "fuzz/fuzz-check.h"

namespace {

constexpr std::size_t kShort = 4;

bool isWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The length of the valid UTF-8 sequence at text[pos] and its code point, or 0.
std::size_t utf8At(std::string_view text, std::size_t pos, unsigned long& code) {
    const auto b = static_cast<unsigned char>(text[pos]);
    const std::size_t length = b < 0x80       ? 1
                               : b >> 5 == 6  ? 2
                               : b >> 4 == 14 ? 3
                               : b >> 3 == 30 ? 4
                                              : 0;
    if (length == 0 || pos + length > text.size()) {
        return 0;
    }
    code = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if (next >> 6 != 2) {
            return 0;
        }
        code = code << 6 | (next & 0x3F);
    }
    const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

std::string hex4(unsigned long value) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += kHex[(value >> shift) & 0xF];
    }
    return out;
}

// form 0 plain, 1 JSON minimal, 2 JSON with "\/", 3 JSON ASCII only,
// 4 percent-encoded, 5 form-encoded.
std::string spelled(std::string_view credential, int form) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t pos = 0; pos < credential.size();) {
        const char c = credential[pos];
        const auto b = static_cast<unsigned char>(c);
        if (form == 4 || form == 5) {
            if (form == 5 && c == ' ') {
                out += '+';
            } else if (std::isalnum(b) != 0) {
                out += c;
            } else {
                out += '%';
                out += kHex[b >> 4];
                out += kHex[b & 0xF];
            }
            ++pos;
            continue;
        }
        if (form == 0) {
            out += c;
            ++pos;
            continue;
        }
        if (c == '"' || c == '\\' || (c == '/' && form == 2)) {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            out += "\\u" + hex4(b);
        } else if (b >= 0x80 && form == 3) {
            unsigned long code = 0;
            const std::size_t length = utf8At(credential, pos, code);
            if (length == 0) {
                out += c;
                ++pos;
                continue;
            }
            if (code >= 0x10000) {
                code -= 0x10000;
                out += "\\u" + hex4(0xD800 + (code >> 10)) + "\\u" + hex4(0xDC00 + (code & 0x3FF));
            } else {
                out += "\\u" + hex4(code);
            }
            pos += length;
            continue;
        } else {
            out += c;
        }
        ++pos;
    }
    return out;
}

// The masked text with each mask replaced by one byte no credential holds.
std::string withMasksMarked(std::string text) {
    const std::string mask(kMask);
    for (auto at = text.find(mask); at != std::string::npos; at = text.find(mask, at + 1)) {
        text.replace(at, mask.size(), "\x01");
    }
    return text;
}

// Plain search and replace by the same rules, for texts without escapes.
std::string maskedPlainly(std::string_view text, const std::vector<std::string>& credentials) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t best = 0;
        for (const std::string& c : credentials) {
            if (c.empty() || c.size() <= best || text.substr(pos, c.size()) != c) {
                continue;
            }
            if (c.size() < kShort) {
                const std::size_t end = pos + c.size();
                const bool hasWord = std::any_of(c.begin(), c.end(), isWordCharacter);
                const bool alone = (pos == 0 || !isWordCharacter(text[pos - 1])) &&
                                   (end == text.size() || !isWordCharacter(text[end]));
                if (!hasWord || !alone) {
                    continue;
                }
            }
            best = c.size();
        }
        if (best == 0) {
            out += text[pos++];
        } else {
            out += kMask;
            pos += best;
        }
    }
    return out;
}

void checkNothingLeft(const std::string& marked, const std::string& credential) {
    if (credential.size() >= kShort) {
        for (int form = 0; form <= 5; ++form) {
            check(marked.find(spelled(credential, form)) == std::string::npos,
                  "a credential is left in the masked text");
        }
        return;
    }
    if (!std::any_of(credential.begin(), credential.end(), isWordCharacter)) {
        return;
    }
    for (auto at = marked.find(credential); at != std::string::npos;
         at = marked.find(credential, at + 1)) {
        const std::size_t end = at + credential.size();
        const auto touches = [](char c) { return isWordCharacter(c) || c == '\x01'; };
        const bool alone = (at == 0 || !touches(marked[at - 1])) &&
                           (end == marked.size() || !touches(marked[end]));
        check(!alone, "a short credential standing alone is left in the masked text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<std::string> credentials;
    const int count = input.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < count; ++i) {
        std::string credential = input.ConsumeRandomLengthString(24);
        // The mask's own brackets, and the byte that marks masks, are left out.
        std::erase_if(credential, [](char c) { return c == '[' || c == ']' || c == '\x01'; });
        credentials.push_back(credential);
    }
    std::string text;
    while (input.remaining_bytes() > 0) {
        text += input.ConsumeRandomLengthString(16);
        const std::string& credential =
            credentials[input.ConsumeIntegralInRange<std::size_t>(0, credentials.size() - 1)];
        text += spelled(credential, input.ConsumeIntegralInRange(0, 5));
    }

    const std::string masked = maskCredentials(text, credentials);
    const std::string marked = withMasksMarked(masked);
    for (const std::string& credential : credentials) {
        checkNothingLeft(marked, credential);
    }
    if (text.find_first_of("%\\+") == std::string::npos) {
        check(masked == maskedPlainly(text, credentials), "plain text masked otherwise");
    }

    forgetKnownCredentialsForTesting();
    learnCredentialsFrom("{\"access_token\": \"" + spelled(credentials[0], 1) + "\"}");
    check(maskKnownCredentials(text) == maskCredentials(text, {credentials[0]}),
          "a learnt credential masks otherwise");
    forgetKnownCredentialsForTesting();
    return 0;
}
