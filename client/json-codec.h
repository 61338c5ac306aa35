// Records as JSON: compact writing in field order with HTML-safe escapes, and
// reading of one complete value with member names matched exactly first and
// then ignoring letter case.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

struct JsonField;
using JsonFields = std::vector<JsonField>;
// The fields of a nested record, asked for when they are needed.
using NestedJsonRecord = std::function<JsonFields()>;

// One member of a record: its JSON key and the field it is written from or
// read into. A record lists its members, in order, in `JsonFields jsonFields()`.
struct JsonField {
    std::string_view key;
    std::variant<std::string*, std::vector<std::string>*, NestedJsonRecord> value;
};

template <typename Record>
NestedJsonRecord nestedJson(Record& record) {
    return [&record] { return record.jsonFields(); };
}

// The record as compact JSON: members in field order, every one written; "<",
// ">", "&", U+2028 and U+2029 escaped; bytes that are not UTF-8 as U+FFFD.
// Error: the writer failed.
Result<std::string> marshalJson(const JsonFields& record);

// Fills the record from text, which must be one JSON object or null. Errors:
// empty input, a syntax error or trailing text (nothing filled); a value of the
// wrong type for its field (the other members are filled).
Result<void> unmarshalJson(std::string_view text, const JsonFields& record);

// The record's default text: "{a b [c d] {e}}", with "&" in front when it is
// handed over by reference.
std::string recordValueText(const JsonFields& record, bool byReference);
