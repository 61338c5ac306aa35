/*
 * Converts between JSON text and records described as lists of fields, each a key with a pointer
 * to a text, a pointer to a list, or a function giving a nested record. Writing builds a JSON tree
 * from the fields, prints it and escapes markup characters. Reading repairs the UTF-8, parses, and
 * lets RecordReader fill the fields through those pointers, so the record's owner must outlive the
 * call. Both directions report failures as errors rather than letting the JSON library's
 * exceptions out.
 */
#include "cmd/norvane-ulvo-failover/json-codec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/format.h"

namespace {

using Json = nlohmann::ordered_json;

// Merges several lambdas into one visitor for std::visit, which picks the one matching the field's
// type; a field type without a lambda does not compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Members keep the record's order because Json is the ordered variant. Empty texts and lists are
// written too, as "" and [].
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

// text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text) {
    const std::string quoted =
        Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

Error parseError(const Json::parse_error& e, std::size_t inputSize) {
    const std::string_view what = e.what();
    // This test must come first, since "unexpected end of input" contains the "expected end of
    // input" searched for below. The byte test catches input cut off in other ways, such as inside
    // a string.
    if (what.find("unexpected end of input") != std::string_view::npos || e.byte > inputSize) {
        return Error("unexpected end of JSON input");
    }
    if (what.find("expected end of input") != std::string_view::npos) {
        return errorf("unexpected text after the JSON value at byte {}", e.byte);
    }
    // The library's reason without its "last read" part, which would echo the
    // input, and credentials with it.
    std::string_view reason = what.substr(std::min(what.find(" - "), what.size()));
    // Drops the " - " itself. A text ending in "value - invalid literal; last read: 'x'" is thus
    // cut down to "invalid literal"; without any " - " the reason is empty and only the position
    // is reported.
    reason = reason.substr(std::min<std::size_t>(3, reason.size()));
    reason = reason.substr(0, reason.find("; last read"));
    if (reason.empty()) {
        return errorf("invalid JSON at byte {}", e.byte);
    }
    return errorf("invalid JSON at byte {}: {}", e.byte, reason);
}

// An exact match wins over one that differs in case, wherever each stands in the record. Null
// means that the member is unknown, and fillRecord skips it.
const JsonField* fieldForKey(const JsonFields& record, std::string_view key) {
    const auto exact = std::ranges::find(record, key, &JsonField::key);
    if (exact != record.end()) {
        return &*exact;
    }
    const auto folded = std::ranges::find_if(
        record, [&](const JsonField& f) { return equalsIgnoringCase(f.key, key); });
    return folded != record.end() ? &*folded : nullptr;
}

// Reading keeps going after a value of the wrong type so the other members are
// still filled; the first such mismatch is the result.
class RecordReader {
  public:
    std::optional<Error> firstError;

    // A null leaves the record as it is. Members are taken in document order, so if "id" and "ID"
    // both match one field, the later value stays. path is empty for the top level and grows with
    // dots, as in "data.name".
    void fillRecord(const Json& value, const JsonFields& record, const std::string& path) {
        if (value.is_null()) {
            return;
        }
        if (!value.is_object()) {
            mismatch(path, value, "an object");
            return;
        }
        for (const auto& [key, member] : value.items()) {
            if (const JsonField* field = fieldForKey(record, key)) {
                fillField(member, *field, path.empty() ? key : path + "." + key);
            }
        }
    }

  private:
    void fillField(const Json& value, const JsonField& field, const std::string& path) {
        std::visit(Overloaded{
                       [&](std::string* text) { fillText(value, *text, path); },
                       [&](std::vector<std::string>* list) { fillList(value, *list, path); },
                       [&](const NestedJsonRecord& nested) { fillRecord(value, nested(), path); },
                   },
                   field.value);
    }

    void fillText(const Json& value, std::string& text, const std::string& path) {
        if (value.is_string()) {
            text = value.get<std::string>();
        } else if (!value.is_null()) {
            mismatch(path, value, "text");
        }
    }

    // Unlike a text, which keeps its value on null, a list is emptied by it. A value of another
    // type leaves the old list in place.
    void fillList(const Json& value, std::vector<std::string>& list, const std::string& path) {
        if (value.is_null()) {
            list.clear();
            return;
        }
        if (!value.is_array()) {
            mismatch(path, value, "a list");
            return;
        }
        list.clear();
        for (const Json& item : value) {
            // The entry is added before it is filled, so positions are kept: ["a", null, 3] gives
            // "a", "" and "", with the 3 recorded as a mismatch.
            list.emplace_back();
            fillText(item, list.back(), path);
        }
    }

    void mismatch(const std::string& path, const Json& value, std::string_view expected) {
        if (firstError) {
            return;
        }
        firstError = path.empty() ? errorf("the JSON value is {} {}, not {}", article(value),
                                           value.type_name(), expected)
                                  : errorf("JSON member {} is {} {}, not {}", quote(path),
                                           article(value), value.type_name(), expected);
    }

    static std::string_view article(const Json& value) {
        return value.is_array() || value.is_object() ? "an" : "a";
    }
};

}  // namespace

Result<std::string> marshalJson(const JsonFields& record) {
    try {
        // Escaping follows the dump because a backslash put in earlier would itself be escaped.
        // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
        return escapeHtmlSafe(toJson(record).dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const Json::exception& e) {
        return std::unexpected(errorf("cannot write JSON: {}", e.what()));
    }
}

// Text that does not parse leaves the record untouched, but after a type mismatch the other
// members have been filled despite the error.
Result<void> unmarshalJson(std::string_view text, const JsonFields& record) {
    Json document;
    std::string valid;
    try {
        valid = validUtf8(text);
        document = Json::parse(valid);
    } catch (const Json::parse_error& e) {
        // Positions count bytes of the repaired text, where one bad byte has become the three of
        // U+FFFD, so its size is the one to compare with.
        return std::unexpected(parseError(e, valid.size()));
    } catch (const Json::exception& e) {
        return std::unexpected(errorf("cannot read JSON: {}", e.what()));
    }
    RecordReader reader;
    reader.fillRecord(document, record, "");
    if (reader.firstError) {
        return std::unexpected(*reader.firstError);
    }
    return {};
}

// byReference applies to the outermost record only; nested ones are shown by value.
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
