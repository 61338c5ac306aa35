// Error values that travel next to results as std::expected<T, Error>.
//
// An Error keeps its full message text and what it wraps: a system error
// number, a sentinel identity, and the inner Error it was made from. Callers ask
// "is this, anywhere in its chain, ENOENT / EBUSY / ErrSettingNotFound?" with is().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

class Error {
  public:
    // A plain error with the given message and nothing wrapped.
    explicit Error(std::string message) : message_(std::move(message)) {}

    // A new sentinel: an error with its own identity that others can wrap and
    // callers can test for with is(). Copies of a sentinel share its identity.
    static Error sentinel(std::string message);

    // An error that wraps the system error number errnum; message is its full text.
    static Error fromErrno(int errnum, std::string message);

    // A new error whose text is message and which keeps inner in its chain.
    static Error wrap(const Error& inner, std::string message);

    const std::string& message() const { return message_; }

    // True when errnum is wrapped anywhere in the chain.
    bool is(int errnum) const;
    // True when sentinel (or a copy of it) is anywhere in the chain.
    bool is(const Error& sentinel) const;

    // The first system error number in the chain, or 0.
    int sysErrno() const;

    const Error* inner() const { return inner_.get(); }

  private:
    std::string message_;
    int errno_ = 0;
    std::shared_ptr<const int> identity_;
    std::shared_ptr<const Error> inner_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The system's lower-case text for errnum: "no such file or directory".
std::string errnoText(int errnum);

// The error of a failed file operation: "open PATH: no such file or directory",
// wrapping errnum.
Error fileOpError(std::string_view op, std::string_view path, int errnum);

// Formats a message and wraps inner: the format is expected to place
// inner.message() where the original format showed %w.
template <typename... Args>
Error wrapf(const Error& inner, fmt::format_string<Args...> format, Args&&... args) {
    return Error::wrap(inner, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An error prints as its message.
template <>
struct fmt::formatter<Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};

// Propagates the error of an expression of type Result<T>, or binds its value.
//   TRY_ASSIGN(auto fd, openFile(path));
#define ULVO_CONCAT_INNER(a, b) a##b
#define ULVO_CONCAT(a, b) ULVO_CONCAT_INNER(a, b)
#define TRY_ASSIGN(decl, expr) TRY_ASSIGN_IMPL(ULVO_CONCAT(try_result_, __LINE__), decl, expr)
// decl is a declaration and tmp a name: neither can stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRY_ASSIGN_IMPL(tmp, decl, expr)                \
    auto tmp = (expr);                                  \
    if (!tmp)                                           \
        return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)

// Propagates the error of an expression of type Result<void> (or any Result).
#define TRY(expr)                                                   \
    do {                                                            \
        auto try_result_ = (expr);                                  \
        if (!try_result_)                                           \
            return std::unexpected(std::move(try_result_).error()); \
    } while (0)
