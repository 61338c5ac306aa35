/*
 * Lists the upstreams of the reverse-proxy settings and sorts the accounts under them.
 * configuredUpstreams scans the lines of the settings file for address keys and keeps those for
 * which the parsed settings give a value. readUpstreams starts from that list, then reads each
 * account's state and adds it to its home upstream, creating entries for homes that are not
 * configured.
 */
#include "cmd/norvane-ulvo-accounts/upstreams.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "common/format.h"
#include "dyx_io/config/config.h"
#include "gateway/gateway.h"

namespace {

// The UUID in a line "rp.upstreams[UUID].address = ...", or nothing.
std::optional<std::string_view> addressKeyUuid(std::string_view line) {
    constexpr std::string_view kPrefix = "rp.upstreams[";
    constexpr std::string_view kSuffix = "].address";
    if (!line.starts_with(kPrefix)) {
        return std::nullopt;
    }
    line.remove_prefix(kPrefix.size());
    const std::size_t end = line.find(kSuffix);
    // Position 0 means empty brackets, which name no upstream.
    if (end == std::string_view::npos || end == 0) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(end + kSuffix.size());
    const std::size_t next = rest.find_first_not_of(" \t");
    // Only blanks may stand between the key and the equals sign, so a longer key that merely
    // begins with address is not taken for it.
    if (next == std::string_view::npos || rest[next] != '=') {
        return std::nullopt;
    }
    // A view into the caller's line, valid only as long as that line.
    return line.substr(0, end);
}

}  // namespace

Result<std::vector<std::string>> configuredUpstreams() {
    TRY_ASSIGN(const config::DYXConfig rp, parseRpConfig());
    const config::ScopedConfig settings(rp);
    const std::string path = getRpConfig();
    // The list-file reader gives the file's lines, trimmed, without comments.
    auto lines = readAccountNamesFromFile(path);
    if (!lines) {
        return std::unexpected(wrapf(lines.error(), "failed to read rp config: {}", lines.error()));
    }
    std::vector<std::string> uuids;
    // Holds views into the strings of lines, which must not be changed or moved while the set is
    // in use.
    std::unordered_set<std::string_view> seen;
    for (const std::string& line : *lines) {
        const auto uuid = addressKeyUuid(line);
        // The insert comes first, so a repeated key is dropped before the settings are asked
        // again. An address that is empty there leaves the upstream out.
        if (uuid && seen.insert(*uuid).second &&
            !getUpstreamValue("address", *uuid, settings.get()).empty()) {
            uuids.emplace_back(*uuid);
        }
    }
    return uuids;
}

Result<UpstreamsView> readUpstreams(const RetryPolicy& policy) {
    TRY_ASSIGN(const std::vector<std::string> configured, configuredUpstreams());
    TRY_ASSIGN(const config::DYXConfig rp, parseRpConfig());
    const config::ScopedConfig settings(rp);
    UpstreamsView view;
    std::map<std::string, std::size_t, std::less<>> index;
    for (const std::string& uuid : configured) {
        // Taken before the push, the size is the position the new entry will get.
        index.emplace(uuid, view.upstreams.size());
        view.upstreams.push_back({uuid, getUpstreamValue("address", uuid, settings.get())});
    }
    auto names = listAccountDirectories();
    if (!names) {
        return std::unexpected(
            wrapf(names.error(), "failed to get accounts from upstream: {}", names.error()));
    }
    // Kept apart until all accounts are read, so view.upstreams does not grow while an entry is
    // referenced; the map also supplies the byte order.
    std::map<std::string, UpstreamAccounts> unconfigured;
    for (const std::string& name : *names) {
        const auto state = readAccountState(name, policy);
        if (!state) {
            ++view.unreadable;
            continue;
        }
        if (state->homeUpstream.empty()) {
            ++view.withoutUpstream;
            continue;
        }
        const auto known = index.find(state->homeUpstream);
        // The first account of an unknown home creates the entry here. Its address stays empty,
        // which is what marks it as not configured.
        UpstreamAccounts& upstream = known != index.end() ? view.upstreams[known->second]
                                                          : unconfigured[state->homeUpstream];
        // Needed for an entry just created; for a configured one it writes the same value again.
        upstream.uuid = state->homeUpstream;
        ++(state->inFailover ? upstream.inFailover : upstream.notInFailover);
    }
    for (auto& [uuid, upstream] : unconfigured) {
        view.upstreams.push_back(std::move(upstream));
    }
    return view;
}

// Settings that cannot be read also give nothing, so an empty result does not prove that no such
// upstream exists.
std::optional<std::string> upstreamDifferingInCase(std::string_view uuid) {
    const auto configured = configuredUpstreams();
    if (!configured) {
        return std::nullopt;
    }
    const auto match = std::ranges::find_if(*configured, [uuid](const std::string& known) {
        // An exact match is passed over, as it does not differ: with AB-1 configured, ab-1 finds
        // it and AB-1 finds nothing. The first match in file order wins.
        return known != uuid && equalsIgnoringCase(known, uuid);
    });
    if (match == configured->end()) {
        return std::nullopt;
    }
    return *match;
}
