// The upstreams of the reverse-proxy settings, and their accounts by state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "gateway/accounts.h"

struct UpstreamAccounts {
    std::string uuid;
    std::string address;  // empty: not configured in the reverse-proxy settings
    std::size_t inFailover = 0;
    std::size_t notInFailover = 0;
};

struct UpstreamsView {
    // The configured upstreams in the order of the settings file, then the
    // home upstreams of accounts that are not configured, in byte order.
    std::vector<UpstreamAccounts> upstreams;
    std::size_t withoutUpstream = 0;  // state files without rp.home-dc-uid
    std::size_t unreadable = 0;       // state files that cannot be read
};

// Every upstream that has an address in R/conf.d/rp, in file order, each once.
// The settings library cannot list its keys, so the file's lines name the
// candidates and the library decides. Errors: "failed to parse rp config:
// <error>", "failed to read rp config: <error>".
Result<std::vector<std::string>> configuredUpstreams();

// The configured upstreams with their accounts by state, read from every
// account's state file. Errors: those of configuredUpstreams, and "failed to
// get accounts from upstream: <error>" when the account files cannot be listed.
Result<UpstreamsView> readUpstreams(const RetryPolicy& policy = {});

// The configured upstream that differs from uuid in letter case only, if any.
std::optional<std::string> upstreamDifferingInCase(std::string_view uuid);
