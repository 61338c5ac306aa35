/*
 * Builds errors and searches the chains they form. wrap() stores a shared copy of the inner error
 * behind each new message. Both is() overloads and sysErrno() then walk from the outermost error
 * inwards and stop at the first match.
 */
#include "common/error.h"

#include <cctype>
#include <cstring>

Error Error::sentinel(std::string message) {
    Error e(std::move(message));
    // The pointer's address is the identity, which copies share; the 0 is never read.
    e.identity_ = std::make_shared<const int>(0);
    return e;
}

Error Error::fromErrno(int errnum, std::string message) {
    Error e(std::move(message));
    e.errno_ = errnum;
    return e;
}

Error Error::wrap(const Error& inner, std::string message) {
    Error e(std::move(message));
    e.inner_ = std::make_shared<const Error>(inner);
    return e;
}

bool Error::is(int errnum) const {
    for (const Error* e = this; e != nullptr; e = e->inner()) {
        // Zero marks a link without a system error, so is(0) is false.
        if (e->errno_ != 0 && e->errno_ == errnum) {
            return true;
        }
    }
    return false;
}

bool Error::is(const Error& sentinel) const {
    // Without this check, two errors lacking an identity would match as equal null pointers.
    if (!sentinel.identity_) {
        return false;
    }
    for (const Error* e = this; e != nullptr; e = e->inner()) {
        if (e->identity_ == sentinel.identity_) {
            return true;
        }
    }
    return false;
}

int Error::sysErrno() const {
    for (const Error* e = this; e != nullptr; e = e->inner()) {
        if (e->errno_ != 0) {
            return e->errno_;
        }
    }
    return 0;
}

std::string errnoText(int errnum) {
    // strerrordesc_np() gives null for unknown numbers, which then read like "errno 9999".
    std::string text =
        strerrordesc_np(errnum) ? strerrordesc_np(errnum) : fmt::format("errno {}", errnum);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

Error fileOpError(std::string_view op, std::string_view path, int errnum) {
    return Error::fromErrno(errnum, fmt::format("{} {}: {}", op, path, errnoText(errnum)));
}
