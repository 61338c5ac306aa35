// Text forms shared by messages: double-quoted text with escapes, and the
// default text of records and lists ({a b}, &{a b}, [a b]).
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text in double quotes, with backslash escapes for quotes, backslashes and
// non-printable characters; a byte that is not valid UTF-8 shows as \xNN.
std::string quote(std::string_view text);

// The name as it may stand inside quotes in a line of our own: unchanged when it is valid UTF-8
// without control characters (C0, DEL, C1) and without U+2028/U+2029; otherwise the escaped text
// that quote() puts between its quotes, without the quotes.
std::string showName(std::string_view name);

// Appends the UTF-8 bytes of code point r (at most U+10FFFF) to out.
void appendUtf8(std::string& out, char32_t r);

// The value of the hex digit c (either letter case), or -1 when c is not one.
int hexDigitValue(char c);

// Whether a and b are equal when ASCII letter case is ignored.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// A list's default text: its items separated by single blanks between brackets.
std::string listText(const std::vector<std::string>& items);

// A record's default text: its field texts separated by single blanks between
// braces, preceded by an ampersand when the record is handed over by reference.
std::string recordText(const std::vector<std::string>& fields, bool byReference = false);
