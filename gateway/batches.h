// How an account list is cut into the consecutive batches of one run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Batch number of batches in flight: the accounts of the batches before it
// (all accepted), its own and those of the whole list.
struct BatchProgress {
    std::int64_t number = 0;
    std::int64_t batches = 0;
    std::int64_t submitted = 0;
    std::int64_t inBatch = 0;
    std::int64_t total = 0;
};

// One batch: the positions [begin, end) of the account list, numbered from 1.
struct Batch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::int64_t number = 0;

    std::size_t size() const { return end - begin; }
    bool operator==(const Batch&) const = default;
};

// The batches of a list of total names: every one but the last holds batchSize
// names, the last the rest. No batches for an empty list; batchSize must be at
// least 1.
inline std::vector<Batch> splitIntoBatches(std::size_t total, std::int64_t batchSize) {
    const auto size = static_cast<std::size_t>(batchSize);
    std::vector<Batch> batches;
    batches.reserve((total + size - 1) / size);
    for (std::size_t begin = 0; begin < total; begin += size) {
        batches.push_back(Batch{.begin = begin,
                                .end = begin + size < total ? begin + size : total,
                                .number = static_cast<std::int64_t>(begin / size + 1)});
    }
    return batches;
}
