// std::expected for every compiler the project builds with.
//
// GCC 12 (C++23) has <expected>. clang 14, which builds the fuzzers, gets an
// empty <expected> from libstdc++ 12 (it needs newer concepts support), so a
// minimal stand-in with the same names and behaviour is defined here for it
// alone: construction from a value or std::unexpected, std::unexpect,
// has_value and bool, *, ->, value() and error() in every reference form,
// value_or, expected<void, E> and ==.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)

#include <expected>

#else

#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace std {

// Marks a value as an error, so that expected<T, E> can tell the two sides apart even when T and E
// are the same type.
template <class E>
class unexpected {
  public:
    // The constraints leave copies and moves to the implicit constructors and the in_place_t tag
    // to the overload below; a greedy Err&& would otherwise take them.
    template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
             !is_same_v<remove_cvref_t<Err>, in_place_t> &&
             is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
        : error_(std::forward<Err>(e)) {}

    template <class... Args>
    constexpr explicit unexpected(in_place_t, Args&&... args)
        : error_(std::forward<Args>(args)...) {}

    // The overload follows the object's value category: a named object lends a reference, while
    // std::move(u).error() lets the caller move the error out.
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr const E&& error() const&& noexcept { return std::move(error_); }
    constexpr E&& error() && noexcept { return std::move(error_); }

    // Goes through error() because unexpected<E2> may be a different class, whose private member
    // is out of reach here.
    template <class E2>
    friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
        return x.error() == y.error();
    }

  private:
    E error_;
};

// The parameter is taken by value, so arrays decay: unexpected("x") becomes unexpected<const
// char*>.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor stops a bare {} from turning into this tag and selecting the
// error constructor by accident.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Thrown by value() when there is no value; it owns its error, so a handler can read it after the
// expected is gone.
template <class E>
class bad_expected_access : public exception {
  public:
    explicit bad_expected_access(E e) : error_(std::move(e)) {}
    const char* what() const noexcept override {
        return "bad access to std::expected without expected value";
    }
    const E& error() const& noexcept { return error_; }
    E& error() & noexcept { return error_; }
    E&& error() && noexcept { return std::move(error_); }

  private:
    E error_;
};

namespace expected_detail {
// Keeps the templates that accept any value from also accepting an unexpected<G>, which has to end
// up on the error side.
template <class T>
inline constexpr bool isUnexpected = false;
template <class E>
inline constexpr bool isUnexpected<unexpected<E> > = true;
}  // namespace expected_detail

// Holds either a T or an E in the same storage, with hasValue_ telling which one is alive.
// Constructors build the chosen member by placement new, and destroy() reads the flag to end the
// right one, so flag and member must change together.
template <class T, class E>
class expected {
  public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = expected<U, E>;

    // The default is success with a value-initialised T, so expected<int, E>() holds 0; a T
    // without a default constructor disables this form.
    constexpr expected() requires is_default_constructible_v<T> : hasValue_(true) {
        ::new (addressof(value_)) T();
    }

    // The flag is copied first because constructFrom() reads it to choose the member to build.
    expected(const expected& other) : hasValue_(other.hasValue_) { constructFrom(other); }
    // The source keeps its flag and a moved-from member, which its own destructor still ends. The
    // noexcept condition lets containers such as std::vector move elements instead of copying them
    // when they grow.
    expected(expected&& other) noexcept(
        is_nothrow_move_constructible_v<T>&& is_nothrow_move_constructible_v<E>)
        : hasValue_(other.hasValue_) {
        constructFrom(std::move(other));
    }

    // Takes any argument that can construct T, except those that belong to the copy, move, tag and
    // error constructors. It is implicit only where U converts implicitly to T, so a function
    // returning expected<std::string, E> can simply return "abc".
    template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> &&
             !expected_detail::isUnexpected<remove_cvref_t<U> > &&
             is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>) expected(U&& v)
        : hasValue_(true) {
        ::new (addressof(value_)) T(std::forward<U>(v));
    }

    // Lets a function return std::unexpected(...) directly. G need not be E: an unexpected<const
    // char*> can fill an expected<int, std::string>.
    template <class G>
    requires is_constructible_v<E, const G&>
    constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
        : hasValue_(false) {
        ::new (addressof(error_)) E(u.error());
    }

    template <class G>
    requires is_constructible_v<E, G>
    constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& u) : hasValue_(false) {
        ::new (addressof(error_)) E(std::move(u).error());
    }

    // Builds T straight from the arguments, without a temporary, which also serves types that can
    // be neither copied nor moved.
    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args) : hasValue_(true) {
        ::new (addressof(value_)) T(std::forward<Args>(args)...);
    }

    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : hasValue_(false) {
        ::new (addressof(error_)) E(std::forward<Args>(args)...);
    }

    // Union members are not destroyed automatically, so the live one is ended by hand.
    ~expected() { destroy(); }

    expected& operator=(const expected& other) {
        // On self-assignment, destroy() would end the very member that is about to be copied.
        if (this != &other) {
            destroy();
            // The flag changes between the two calls: destroy() needs the old state and
            // constructFrom() the new one.
            hasValue_ = other.hasValue_;
            constructFrom(other);
        }
        return *this;
    }

    expected& operator=(expected&& other) noexcept(
        is_nothrow_move_constructible_v<T>&& is_nothrow_move_constructible_v<E>) {
        if (this != &other) {
            destroy();
            hasValue_ = other.hasValue_;
            constructFrom(std::move(other));
        }
        return *this;
    }

    // The constraints send expected and unexpected arguments to the other assignment operators,
    // even when T could be constructed from them.
    template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !expected_detail::isUnexpected<remove_cvref_t<U> > &&
             is_constructible_v<T, U>) expected&
    operator=(U&& v) {
        destroy();
        ::new (addressof(value_)) T(std::forward<U>(v));
        hasValue_ = true;
        return *this;
    }

    template <class G>
    expected& operator=(const unexpected<G>& u) {
        destroy();
        ::new (addressof(error_)) E(u.error());
        // Changed only after destroy(), which needs the old flag to pick the member to end.
        hasValue_ = false;
        return *this;
    }

    template <class G>
    expected& operator=(unexpected<G>&& u) {
        destroy();
        ::new (addressof(error_)) E(std::move(u).error());
        hasValue_ = false;
        return *this;
    }

    constexpr bool has_value() const noexcept { return hasValue_; }
    // Tests for presence, not content: an expected<bool, E> holding false is still true here.
    // Being explicit, it does not slip into arithmetic as an int.
    constexpr explicit operator bool() const noexcept { return hasValue_; }

    // Access through -> and * is unchecked, so the caller must have tested for a value first;
    // value() is the checked form. addressof() is used because T may overload the & operator.
    constexpr const T* operator->() const noexcept { return addressof(value_); }
    constexpr T* operator->() noexcept { return addressof(value_); }
    constexpr const T& operator*() const& noexcept { return value_; }
    constexpr T& operator*() & noexcept { return value_; }
    constexpr const T&& operator*() const&& noexcept { return std::move(value_); }
    constexpr T&& operator*() && noexcept { return std::move(value_); }

    // Each form of value() throws if an error is held, and otherwise returns a reference into this
    // object that must not outlive it.
    constexpr const T& value() const& {
        throwIfError();
        return value_;
    }
    constexpr T& value() & {
        throwIfError();
        return value_;
    }
    constexpr const T&& value() const&& {
        throwIfError();
        return std::move(value_);
    }
    constexpr T&& value() && {
        throwIfError();
        return std::move(value_);
    }

    // Unchecked like operator*: error_ is alive only while has_value() is false.
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr const E&& error() const&& noexcept { return std::move(error_); }
    constexpr E&& error() && noexcept { return std::move(error_); }

    // Returns a T by value, copied here and moved in the rvalue overload below. The fallback
    // argument is evaluated by the caller even when it is not needed.
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return hasValue_ ? value_ : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr T value_or(U&& fallback) && {
        return hasValue_ ? std::move(value_) : static_cast<T>(std::forward<U>(fallback));
    }

    template <class T2, class E2>
    requires(!is_void_v<T2>) friend constexpr bool operator==(const expected& x,
                                                              const expected<T2, E2>& y) {
        // The sides must agree before anything is dereferenced; after this, both hold values or
        // both hold errors.
        if (x.has_value() != y.has_value()) {
            return false;
        }
        return x.has_value() ? *x == *y : x.error() == y.error();
    }

    // An expected holding an error equals no plain value. Comparisons with another expected of the
    // same type or with an unexpected are left to the other overloads.
    template <class T2>
    requires(!expected_detail::isUnexpected<T2> && !is_same_v<T2, expected>) friend constexpr bool
    operator==(const expected& x, const T2& v) {
        return x.has_value() && *x == v;
    }

    template <class E2>
    friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
        return !x.has_value() && x.error() == e.error();
    }

  private:
    // Copies the error rather than moving it, since the lvalue and rvalue forms of value() share
    // this const helper.
    void throwIfError() const {
        if (!hasValue_) {
            throw bad_expected_access<E>(error_);
        }
    }

    // Expects hasValue_ to match other's already and no member to be alive. Forwarding other
    // before naming its member makes that member an rvalue when other is one, so a single body
    // serves both copy and move.
    template <class Other>
    void constructFrom(Other&& other) {
        if (hasValue_) {
            ::new (addressof(value_)) T(std::forward<Other>(other).value_);
        } else {
            ::new (addressof(error_)) E(std::forward<Other>(other).error_);
        }
    }

    // Leaves hasValue_ as it was; outside the destructor, the caller has to build a new member and
    // set the flag.
    void destroy() {
        if (hasValue_) {
            value_.~T();
        } else {
            error_.~E();
        }
    }

    // A union leaves both members unconstructed, so neither T nor E needs a default constructor
    // and only one is alive at a time.
    union {
        T value_;
        E error_;
    };
    bool hasValue_;
};

// Success carries no data here, so the flag alone represents it and error_ exists only after a
// failure.
template <class E>
class expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = expected<U, E>;

    // Success is the default, which allows a function to end with return {}.
    constexpr expected() noexcept : hasValue_(true) {}

    expected(const expected& other) : hasValue_(other.hasValue_) {
        // After a success, the error storage stays raw and must not be read or destroyed.
        if (!hasValue_) {
            ::new (addressof(error_)) E(other.error_);
        }
    }
    expected(expected&& other) noexcept(is_nothrow_move_constructible_v<E>)
        : hasValue_(other.hasValue_) {
        if (!hasValue_) {
            ::new (addressof(error_)) E(std::move(other.error_));
        }
    }

    template <class G>
    requires is_constructible_v<E, const G&>
    constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
        : hasValue_(false) {
        ::new (addressof(error_)) E(u.error());
    }

    template <class G>
    requires is_constructible_v<E, G>
    constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& u) : hasValue_(false) {
        ::new (addressof(error_)) E(std::move(u).error());
    }

    constexpr explicit expected(in_place_t) noexcept : hasValue_(true) {}

    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : hasValue_(false) {
        ::new (addressof(error_)) E(std::forward<Args>(args)...);
    }

    ~expected() { destroy(); }

    expected& operator=(const expected& other) {
        if (this != &other) {
            destroy();
            // As in the primary template, the flag switches after the old error is gone and before
            // the new one may be built.
            hasValue_ = other.hasValue_;
            if (!hasValue_) {
                ::new (addressof(error_)) E(other.error_);
            }
        }
        return *this;
    }

    expected& operator=(expected&& other) noexcept(is_nothrow_move_constructible_v<E>) {
        if (this != &other) {
            destroy();
            hasValue_ = other.hasValue_;
            if (!hasValue_) {
                ::new (addressof(error_)) E(std::move(other.error_));
            }
        }
        return *this;
    }

    template <class G>
    expected& operator=(const unexpected<G>& u) {
        destroy();
        ::new (addressof(error_)) E(u.error());
        hasValue_ = false;
        return *this;
    }

    template <class G>
    expected& operator=(unexpected<G>&& u) {
        destroy();
        ::new (addressof(error_)) E(std::move(u).error());
        hasValue_ = false;
        return *this;
    }

    constexpr bool has_value() const noexcept { return hasValue_; }
    constexpr explicit operator bool() const noexcept { return hasValue_; }
    // Does nothing, but lets generic code that writes *result compile for void too.
    constexpr void operator*() const noexcept {}

    constexpr void value() const& {
        if (!hasValue_) {
            throw bad_expected_access<E>(error_);
        }
    }
    // The object is expiring, so its error can be moved into the exception instead of copied.
    constexpr void value() && {
        if (!hasValue_) {
            throw bad_expected_access<E>(std::move(error_));
        }
    }

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr const E&& error() const&& noexcept { return std::move(error_); }
    constexpr E&& error() && noexcept { return std::move(error_); }

    template <class E2>
    friend constexpr bool operator==(const expected& x, const expected<void, E2>& y) {
        if (x.has_value() != y.has_value()) {
            return false;
        }
        // Both flags are equal here: two successes are equal outright, and the errors are compared
        // only when both sides failed.
        return x.has_value() || x.error() == y.error();
    }

    template <class E2>
    friend constexpr bool operator==(const expected& x, const unexpected<E2>& e) {
        return !x.has_value() && x.error() == e.error();
    }

  private:
    void destroy() {
        if (!hasValue_) {
            error_.~E();
        }
    }

    // The single-member union keeps E from being constructed on success, when there is no error to
    // build it from.
    union {
        E error_;
    };
    bool hasValue_;
};

}  // namespace std

#endif
