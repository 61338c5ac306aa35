#include "cmd/norvane-ulvo-accounts/gateway-checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/norvane-ulvo-accounts/upstreams.h"
#include "cmd/norvane-ulvo-failover/accounts.h"
#include "cmd/norvane-ulvo-failover/diag.h"
#include "cmd/norvane-ulvo-failover/gateway.h"
#include "common/format.h"
#include "dyx_io/config/config.h"

namespace {

bool isReverseProxy(config::DYXConfig rp) {
    const std::string value = config::GetString(rp, "rp.enable").value_or("");
    return value == "yes" || value == "y" || value == "1";
}

// On a terminal, a line after the message for a UUID that a configured one
// matches but for letter case; empty otherwise.
std::string caseHint(std::string_view uuid) {
    if (::isatty(STDERR_FILENO) != 1) {
        return "";
    }
    const auto known = upstreamDifferingInCase(uuid);
    return known ? fmt::format("\ndid you mean '{}'? (letter case counts)", showName(*known)) : "";
}

}  // namespace

void checkGatewayLikeARun(const Selection& selection) {
    const std::string& root = getUlvoRootDir();
    struct stat status {};
    if (::stat(root.c_str(), &status) != 0) {
        dief(kExitGatewayRoot, "ulvo_root '{}': {}", root, fileOpError("stat", root, errno));
    }
    auto rp = config::ParseFile(getRpConfig());
    if (!rp) {
        dief(kExitConfig, "failed to parse rp config: {}", rp.error());
    }
    const config::ScopedConfig settings(*rp);
    if (!isReverseProxy(settings.get())) {
        dief(kExitConfig, "must be run on the ULVO reverse proxy");
    }
    if (!selection.upstreamUuid.empty() &&
        getUpstreamValue("address", selection.upstreamUuid, settings.get()).empty()) {
        dief(kExitConfig, "upstream UUID '{}' not found in rp config{}", selection.upstreamUuid,
             caseHint(selection.upstreamUuid));
    }
}
