// The character rules of HTTP: which characters form a token (a method or a
// field name), which are control characters, which may stand in a field value,
// the blanks around a value, and the capitalisation of a field name.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

// A character of a token: a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool isTokenCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A method or a field name: one token character or more.
constexpr bool isToken(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, isTokenCharacter);
}

// Below the blank, or DEL; the tab counts as one.
constexpr bool isControlCharacter(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

constexpr bool hasControlCharacter(std::string_view text) {
    return std::ranges::any_of(text, isControlCharacter);
}

// A tab inside a value is allowed on the wire; the other control characters
// could end the field and start another one.
constexpr bool valueHasForbiddenCharacter(std::string_view value) {
    return std::ranges::any_of(value, [](char c) { return c != '\t' && isControlCharacter(c); });
}

// value without the blanks and tabs around it.
constexpr std::string_view trimBlanks(std::string_view value) {
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// "content-type" -> "Content-Type"; a name with characters outside a token
// stays as it is.
inline std::string canonicalHeaderName(std::string_view name) {
    std::string canonical(name);
    if (!isToken(name)) {
        return canonical;
    }
    bool upper = true;
    for (char& c : canonical) {
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                    : std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return canonical;
}
