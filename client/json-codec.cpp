/*
 * Converts between JSON text and records, which are lists of keys paired with pointers to the
 * caller's variables or with functions giving a nested record. Writing builds a JSON tree, dumps
 * it and then escapes markup characters. Reading passes over the text twice: JsonChecker first
 * proves the whole text well-formed, then RecordReader walks it again and leans on that proof
 * instead of testing bounds at each step. A syntax error therefore leaves the record untouched,
 * while a value of the wrong type is reported after the other members have been filled.
 */
#include "client/json-codec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/masking.h"
#include "common/format.h"

namespace {

using Json = nlohmann::ordered_json;

// Joins several lambdas into one callable, so that std::visit runs the one that fits the
// alternative held. A new alternative in the variant without a lambda here fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The ordered JSON type keeps members in the order of the record. A key listed twice keeps its
// first place and takes the later value. An empty list is written as [], not null.
Json toJson(const JsonFields& record) {
    Json object = Json::object();
    for (const JsonField& field : record) {
        object[std::string(field.key)] =
            std::visit(Overloaded{
                           [](std::string* text) { return Json(*text); },
                           [](std::vector<std::string>* list) { return Json(*list); },
                           [](const NestedJsonRecord& nested) { return toJson(nested()); },
                       },
                       field.value);
    }
    return object;
}

// Characters that are valid JSON as they are but could be taken for markup or
// a line end by whoever embeds the text.
std::string escapeHtmlSafe(std::string_view json) {
    // The last two entries are the UTF-8 bytes of U+2028 and U+2029, the line and paragraph
    // separators.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEscapes = {{
        {"<", "\\u003c"},
        {">", "\\u003e"},
        {"&", "\\u0026"},
        {"\xE2\x80\xA8", "\\u2028"},
        {"\xE2\x80\xA9", "\\u2029"},
    }};
    std::string out;
    out.reserve(json.size());
    for (std::size_t pos = 0; pos < json.size();) {
        const auto match = std::ranges::find_if(
            kEscapes, [&](const auto& e) { return json.substr(pos).starts_with(e.first); });
        if (match != kEscapes.end()) {
            out += match->second;
            pos += match->first.size();
        } else {
            out += json[pos++];
        }
    }
    return out;
}

// The length of the well-formed UTF-8 sequence at text[pos], or 0 with bad set
// to the length of the maximal ill-formed part there (at least 1), which reads
// as one U+FFFD.
std::size_t utf8SequenceAt(std::string_view text, std::size_t pos, std::size_t& bad) {
    // Does no bounds check of its own: pos must be inside text, and the loop below tests the size
    // before it asks for a later byte.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    std::size_t len = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        // After E0, a second byte below A0 would be an overlong form of a character that fits in
        // two bytes; after ED, one above 9F would encode a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        // After F0, a second byte below 90 would be overlong; after F4, one above 8F would lie
        // beyond U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // 80 to BF are continuation bytes, C0 and C1 could only start overlong forms, and F5 to FF
        // do not occur in UTF-8.
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const bool inRange = pos + i < text.size() && byte(i) >= (i == 1 ? low : 0x80) &&
                             byte(i) <= (i == 1 ? high : 0xBF);
        if (!inRange) {
            // The i bytes before the unfit one form the bad part, and the unfit byte is looked at
            // afresh. In E2 80 41 the third byte fails, so bad is 2 and the letter A survives.
            bad = i;
            return 0;
        }
    }
    return len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// JSON allows just these four; a form feed or a vertical tab between values is an error.
bool isJsonWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Checks that text is exactly one JSON value, optionally surrounded by white
// space. Nesting is followed on a stack of its own, so depth costs no
// recursion. Numbers are checked for their form only: no field takes one, so
// their size does not matter. Errors name a byte (counted from 1), never the
// text, which may hold credentials.
class JsonChecker {
  public:
    explicit JsonChecker(std::string_view text) : text_(text) {}

    // Errors: "unexpected end of JSON input", "invalid JSON at byte N: ...",
    // "unexpected text after the JSON value at byte N".
    Result<void> check() {
        // Tested by itself so that the message names the cause; value() would report only an
        // invalid literal.
        if (text_.starts_with("\xEF\xBB\xBF")) {
            return fail("a byte-order mark is not JSON");
        }
        std::vector<char> open;  // '{' or '[' for each container entered
        for (;;) {
            // Returns after a scalar or an empty container, having pushed the containers entered
            // on the way. For {"a":[1]} it pushes '{' and '[' and reads 1; the inner loop then
            // pops both and finds the end of the text.
            TRY(value(open));
            // After a value: close containers or move to the next item.
            for (;;) {
                if (open.empty()) {
                    skipWhiteSpace();
                    if (pos_ != text_.size()) {
                        return std::unexpected(
                            errorf("unexpected text after the JSON value at byte {}", pos_ + 1));
                    }
                    return {};
                }
                skipWhiteSpace();
                const char closer = open.back() == '{' ? '}' : ']';
                if (pos_ < text_.size() && text_[pos_] == closer) {
                    ++pos_;
                    open.pop_back();
                    // The container just closed was itself an item of the one around it, so the
                    // same choice of closer or comma comes again.
                    continue;
                }
                if (pos_ < text_.size() && text_[pos_] == ',') {
                    ++pos_;
                    if (open.back() == '{') {
                        TRY(memberName());
                    }
                    // Back to value(), which insists on a value. A trailing comma thus fails: [1,]
                    // there as an invalid literal, {"a":1,} already in memberName.
                    break;
                }
                return fail(closer == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
            }
        }
    }

  private:
    // One value; a container is entered, and its first item read, here too.
    Result<void> value(std::vector<char>& open) {
        skipWhiteSpace();
        // Enters nested containers in a loop: [[1 pushes two openers before it reaches the number.
        while (pos_ < text_.size() && (text_[pos_] == '{' || text_[pos_] == '[')) {
            const char opener = text_[pos_++];
            skipWhiteSpace();
            // An empty container is a finished value and is not pushed, so check() treats it just
            // like a scalar.
            if (pos_ < text_.size() && text_[pos_] == (opener == '{' ? '}' : ']')) {
                ++pos_;
                return {};
            }
            open.push_back(opener);
            if (opener == '{') {
                TRY(memberName());
            }
            skipWhiteSpace();
        }
        if (pos_ == text_.size()) {
            return fail("");
        }
        const char c = text_[pos_];
        if (c == '"') {
            return string();
        }
        if (c == '-' || isDigit(c)) {
            return number();
        }
        for (std::string_view literal : {"true", "false", "null"}) {
            // True for the whole literal and also for a beginning of it that the text breaks off,
            // such as "tr" at the very end, which is then reported as cut short. The text is not
            // empty here, as an empty rest would match each literal.
            if (literal.starts_with(text_.substr(pos_, literal.size()))) {
                if (pos_ + literal.size() > text_.size()) {
                    pos_ = text_.size();
                    return fail("");
                }
                if (text_.substr(pos_, literal.size()) == literal) {
                    pos_ += literal.size();
                    return {};
                }
            }
        }
        return fail("invalid literal");
    }

    // A member's name and its colon.
    Result<void> memberName() {
        skipWhiteSpace();
        // The end of the text passes this test on purpose; string() reports it as input cut short.
        if (pos_ < text_.size() && text_[pos_] != '"') {
            return fail("expected a member name");
        }
        TRY(string());
        skipWhiteSpace();
        if (pos_ < text_.size() && text_[pos_] != ':') {
            return fail("expected ':'");
        }
        if (pos_ == text_.size()) {
            return fail("");
        }
        ++pos_;
        return {};
    }

    // Expects pos_ at the opening quote or at the end of the text. Ill-formed UTF-8 and lone
    // surrogate escapes pass here, because RecordReader turns them into U+FFFD.
    Result<void> string() {
        if (pos_ == text_.size()) {
            return fail("");
        }
        ++pos_;  // the opening quote
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return {};
            }
            // The cast matters where char is signed: without it, bytes from 0x80 up would be
            // negative and be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail("control character in a string");
            }
            if (c != '\\') {
                ++pos_;
                continue;
            }
            if (++pos_ == text_.size()) {
                break;
            }
            const char kind = text_[pos_];
            if (kind == 'u') {
                for (int i = 1; i <= 4; ++i) {
                    if (pos_ + i == text_.size()) {
                        pos_ = text_.size();
                        return fail("");
                    }
                    if (hexDigitValue(text_[pos_ + i]) < 0) {
                        pos_ += i;
                        return fail("invalid \\u escape");
                    }
                }
                pos_ += 5;
            } else if (std::string_view("\"\\/bfnrt").find(kind) != std::string_view::npos) {
                ++pos_;
            } else {
                return fail("invalid escape");
            }
        }
        return fail("");
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    Result<void> number() {
        if (text_[pos_] == '-') {
            ++pos_;
        }
        // Nothing but a fraction or an exponent may follow a leading zero. In 01 the number ends
        // after the 0, and check() then complains about the 1.
        if (pos_ < text_.size() && text_[pos_] == '0') {
            ++pos_;
        } else {
            TRY(digits());
        }
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            TRY(digits());
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
                ++pos_;
            }
            TRY(digits());
        }
        return {};
    }

    // Takes one digit or more, which is what rejects "1.", "1e" and a lone minus sign.
    Result<void> digits() {
        if (pos_ == text_.size()) {
            return fail("");
        }
        if (!isDigit(text_[pos_])) {
            return fail("invalid number");
        }
        while (pos_ < text_.size() && isDigit(text_[pos_])) {
            ++pos_;
        }
        return {};
    }

    void skipWhiteSpace() {
        while (pos_ < text_.size() && isJsonWhiteSpace(text_[pos_])) {
            ++pos_;
        }
    }

    // The error at the current byte; at the end of the text, whatever the
    // reason, the input was cut short.
    std::unexpected<Error> fail(std::string_view reason) const {
        if (pos_ >= text_.size()) {
            return std::unexpected(Error("unexpected end of JSON input"));
        }
        return std::unexpected(errorf("invalid JSON at byte {}: {}", pos_ + 1, reason));
    }

    std::string_view text_;
    // The next byte to read, counted from 0; error messages add 1.
    std::size_t pos_ = 0;
};

// Exact names are tried over the whole record first. With fields "id" and "ID", the key "ID" finds
// the second, though the first also matches when case is ignored. The result points into record,
// or is nullptr for an unknown key.
const JsonField* fieldForKey(const JsonFields& record, std::string_view key) {
    const auto exact = std::ranges::find(record, key, &JsonField::key);
    if (exact != record.end()) {
        return &*exact;
    }
    const auto folded = std::ranges::find_if(
        record, [&](const JsonField& f) { return equalsIgnoringCase(f.key, key); });
    return folded != record.end() ? &*folded : nullptr;
}

// Fills records from a text that JsonChecker has accepted, member by member in
// the order of the text, so a later duplicate wins. Members without a field
// are stepped over unread. Reading keeps going after a value of the wrong type
// so the other members are still filled; the first such mismatch is the
// result. It recurses only as deep as the records nest.
class RecordReader {
  public:
    explicit RecordReader(std::string_view text) : text_(text) {}

    std::optional<Error> firstError;

    void fillRecord(const JsonFields& record, const std::string& path) {
        skipWhiteSpace();
        // In checked text only null starts with 'n'. It leaves the fields of the record as they
        // were.
        if (peek() == 'n') {
            skipValue();
            return;
        }
        if (peek() != '{') {
            // Reported before the value is skipped, because the message describes the value at
            // pos_.
            mismatch(path, "an object");
            skipValue();
            return;
        }
        ++pos_;
        skipWhiteSpace();
        // Ends without a test for the end of the text, since the checker has made sure of the
        // closing brace.
        while (peek() != '}') {
            const std::string key = readString();
            skipWhiteSpace();
            ++pos_;  // the colon
            if (const JsonField* field = fieldForKey(record, key)) {
                // The path grows with the nesting: key "b" inside member "a" is reported as "a.b".
                fillField(*field, path.empty() ? key : fmt::format("{}.{}", path, key));
            } else {
                skipValue();
            }
            skipWhiteSpace();
            if (peek() == ',') {
                ++pos_;
                skipWhiteSpace();
            }
        }
        ++pos_;
    }

  private:
    // The field's type picks the reader, not the text. Each reader must leave pos_ just past the
    // value, even after a mismatch, or fillRecord would lose its place among the members.
    void fillField(const JsonField& field, const std::string& path) {
        std::visit(Overloaded{
                       [&](std::string* text) { fillText(*text, path); },
                       [&](std::vector<std::string>* list) { fillList(*list, path); },
                       [&](const NestedJsonRecord& nested) { fillRecord(nested(), path); },
                   },
                   field.value);
    }

    void fillText(std::string& text, const std::string& path) {
        skipWhiteSpace();
        if (peek() == '"') {
            text = readString();
            return;
        }
        // null is no mismatch and keeps the present text. Any other value that is not a string is
        // reported, and the text is kept as well.
        if (peek() != 'n') {
            mismatch(path, "text");
        }
        skipValue();
    }

    void fillList(std::vector<std::string>& list, const std::string& path) {
        skipWhiteSpace();
        if (peek() == 'n') {
            // Unlike text and nested records, a list is emptied by null. A value of the wrong type
            // leaves the old items in place.
            list.clear();
            skipValue();
            return;
        }
        if (peek() != '[') {
            mismatch(path, "a list");
            skipValue();
            return;
        }
        list.clear();
        ++pos_;
        skipWhiteSpace();
        while (peek() != ']') {
            // The item is added before it is read, so one that is null or of the wrong type stays
            // as empty text and the positions hold: ["a",1,"b"] gives "a", "", "b" and a mismatch.
            list.emplace_back();
            fillText(list.back(), path);
            skipWhiteSpace();
            if (peek() == ',') {
                ++pos_;
            }
            skipWhiteSpace();
        }
        ++pos_;
    }

    // The string at pos_, its escapes decoded: a surrogate escape that is not
    // half of a pair, and every ill-formed UTF-8 part, read as U+FFFD.
    std::string readString() {
        std::string out;
        ++pos_;
        // The checker guarantees the closing quote. A broken UTF-8 sequence cannot swallow it
        // either, because a quote is below 0x80 and so never counts as a continuation byte.
        while (text_[pos_] != '"') {
            if (text_[pos_] == '\\') {
                readEscape(out);
                continue;
            }
            std::size_t bad = 0;
            if (const std::size_t len = utf8SequenceAt(text_, pos_, bad); len != 0) {
                out.append(text_.substr(pos_, len));
                pos_ += len;
            } else {
                out += kReplacement;
                pos_ += bad;
            }
        }
        ++pos_;
        return out;
    }

    void readEscape(std::string& out) {
        const char kind = text_[pos_ + 1];
        pos_ += 2;
        switch (kind) {
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'u':
                break;
            default:  // '"', '\\' and '/' stand for themselves
                out += kind;
                return;
        }
        const char32_t unit = hex4(pos_);
        pos_ += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(pos_).starts_with("\\u")) {
            const char32_t low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                pos_ += 6;
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            out += kReplacement;
        } else {
            appendUtf8(out, unit);
        }
    }

    // Needs four hex digits at the given index; the checker has verified them, so hexDigitValue
    // does not return a negative value here.
    char32_t hex4(std::size_t at) const {
        char32_t unit = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            unit = unit * 16 + static_cast<char32_t>(hexDigitValue(text_[at + i]));
        }
        return unit;
    }

    // Steps over one value of the checked text.
    void skipValue() {
        // Counts the containers open. Over [1,{"a":2}] the depth goes 1, 2, 1, 0 and the loop
        // ends; a scalar at depth 0 ends it after one pass. Names, colons and commas inside are
        // stepped over as plain pieces.
        std::size_t depth = 0;
        do {
            skipWhiteSpace();
            const char c = peek();
            if (c == '"') {
                // Strings are taken whole, so that brackets inside them do not change the depth.
                skipString();
            } else if (c == '{' || c == '[') {
                ++depth;
                ++pos_;
            } else if (c == '}' || c == ']') {
                --depth;
                ++pos_;
            } else if (c == ',' || c == ':') {
                ++pos_;
            } else {
                while (pos_ < text_.size() && std::string_view(",:]} \t\r\n").find(text_[pos_]) ==
                                                  std::string_view::npos) {
                    ++pos_;
                }
            }
        } while (depth > 0);
    }

    void skipString() {
        ++pos_;
        while (text_[pos_] != '"') {
            pos_ += text_[pos_] == '\\' ? 2 : 1;
        }
        ++pos_;
    }

    // The kind of the value at pos_, with its article, as mismatch messages
    // name it.
    std::string_view kindHere() const {
        switch (peek()) {
            case '{':
                return "an object";
            case '[':
                return "an array";
            case '"':
                return "a string";
            case 't':
            case 'f':
                return "a boolean";
            // null does not get here, because the fill methods accept it before they report a
            // mismatch; what remains is a number.
            default:
                return "a number";
        }
    }

    // Must be called while pos_ is still at the offending value. Only the first mismatch is kept;
    // a number in member "b" of "a" would read as: JSON member "a.b" is a number, not text. The
    // path is masked because its keys come from the text.
    void mismatch(const std::string& path, std::string_view expected) {
        if (firstError) {
            return;
        }
        firstError = path.empty() ? errorf("the JSON value is {}, not {}", kindHere(), expected)
                                  : errorf("JSON member {} is {}, not {}",
                                           quote(maskKnownCredentials(path)), kindHere(), expected);
    }

    // The zero character marks the end without ambiguity, as the checker refuses a raw one
    // anywhere in the text.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

    void skipWhiteSpace() {
        while (pos_ < text_.size() && isJsonWhiteSpace(text_[pos_])) {
            ++pos_;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<std::string> marshalJson(const JsonFields& record) {
    try {
        // Compact output with non-ASCII characters kept; the replace handler writes U+FFFD for
        // ill-formed UTF-8 where the default would throw. Escaping has to follow the dump, which
        // would otherwise double the backslashes of the escapes.
        return escapeHtmlSafe(toJson(record).dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const Json::exception& e) {
        return std::unexpected(errorf("cannot write JSON: {}", e.what()));
    }
}

Result<void> unmarshalJson(std::string_view text, const JsonFields& record) {
    // Must come first: RecordReader indexes the text without bounds checks in many places and
    // could run past the end of an unchecked one.
    TRY(JsonChecker(text).check());
    RecordReader reader(text);
    reader.fillRecord(record, "");
    // The record has been filled as far as it could be by now, so a caller that gets this error
    // may hold a mix of new and old values.
    if (reader.firstError) {
        return std::unexpected(*reader.firstError);
    }
    return {};
}

// byReference applies to the outermost record only; nested ones are rendered with false, whatever
// the caller passed.
std::string recordValueText(const JsonFields& record, bool byReference) {
    std::vector<std::string> texts;
    for (const JsonField& field : record) {
        texts.push_back(std::visit(
            Overloaded{
                [](std::string* text) { return *text; },
                [](std::vector<std::string>* list) { return listText(*list); },
                [](const NestedJsonRecord& nested) { return recordValueText(nested(), false); },
            },
            field.value));
    }
    return recordText(texts, byReference);
}
