// Owners for the objects of C libraries, each released by its library's own
// function: CHandle<CURL, curl_easy_cleanup> handle(curl_easy_init());
#pragma once

#include <memory>

template <auto Free>
struct FreeWith {
    void operator()(auto* object) const noexcept { Free(object); }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;
