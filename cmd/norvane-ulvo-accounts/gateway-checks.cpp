#include "cmd/norvane-ulvo-accounts/gateway-checks.h"

#include <unistd.h>

#include "cmd/norvane-ulvo-accounts/upstreams.h"
#include "common/format.h"
#include "diag/diag.h"
#include "dyx_io/config/config.h"
#include "gateway/accounts.h"
#include "gateway/gateway.h"

namespace {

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
    if (auto root = checkGatewayRoot(); !root) {
        dief(kExitGatewayRoot, "{}", root.error());
    }
    auto rp = readReverseProxySettings();
    if (!rp) {
        dief(kExitConfig, "{}", rp.error());
    }
    const config::ScopedConfig settings(*rp);
    if (selection.upstreamUuid.empty()) {
        return;
    }
    if (auto configured = checkUpstreamConfigured(selection.upstreamUuid, settings.get());
        !configured) {
        dief(kExitConfig, "{}{}", configured.error(), caseHint(selection.upstreamUuid));
    }
}
