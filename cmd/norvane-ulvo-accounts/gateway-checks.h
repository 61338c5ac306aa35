// The checks a failover run makes before it chooses accounts, made by the
// run's own functions and ending the process with the same statuses and
// messages.
#pragma once

#include "cmd/norvane-ulvo-accounts/command-line.h"

// The gateway root exists (else status 20, "ulvo_root 'R': <error>"); R/conf.d/rp
// parses (255, "failed to parse rp config: <error>") and names this node the
// reverse proxy (255, "must be run on the ULVO reverse proxy"); with an upstream
// selection, the upstream has an address there (255, "upstream UUID 'U' not
// found in rp config", on a terminal followed by a line naming a configured
// upstream that differs only in letter case). A gateway settings file without a root ends the
// process inside getUlvoRootDir (255).
void checkGatewayLikeARun(const Selection& selection);
