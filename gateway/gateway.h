// The gateway's layout on this node: its root directory, the paths derived from
// it, and the single-instance lock under it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dyx_io/config/config.h"
#include "gateway/lockfile.h"

inline constexpr std::string_view kUlvoConfigPath = "/etc/norvane/ulvo.config";

// The gateway root directory, `root_dir` of the gateway settings file. The file
// is read on the first call only; the value is kept for the rest of the process.
// Dies with status 255 when the file cannot be parsed or root_dir is missing or
// empty.
const std::string& getUlvoRootDir();

// R/conf.d, the gateway's settings directory.
std::string getUlvoConfDir();

// R/conf.d/rp, the reverse-proxy settings file.
std::string getRpConfig();

// The checks of the gateway that both programs make before they choose
// accounts, with the run's messages.

// Whether the gateway root exists. Error: "ulvo_root 'R': stat R: <system text>".
Result<void> checkGatewayRoot();

// The reverse-proxy settings, parsed; the caller closes them. Error: "failed to
// parse rp config: <error>".
Result<config::DYXConfig> parseRpConfig();

// Whether the reverse-proxy settings name this node the reverse proxy: only the
// values "yes", "y" and "1" of rp.enable do.
bool isReverseProxy(config::DYXConfig rp);

// The reverse-proxy settings of a node that is the reverse proxy; the caller
// closes them. Errors: "failed to parse rp config: <error>", "must be run on the
// ULVO reverse proxy".
Result<config::DYXConfig> readReverseProxySettings();

// The elements joined with "/" and cleaned lexically: empty elements are
// ignored, runs of "/" become one, "." elements are dropped, ".." removes the
// element before it (and nothing at the root), a trailing "/" is dropped. All
// elements empty: "".
std::string joinPath(std::initializer_list<std::string_view> elements);

// Makes sure the root exists and R/var/lock is a directory, and returns the
// lock at R/var/lock/-norvane-ulvo-failover.lock, not held. Dies with status 20
// when the root's status cannot be read or the lock directory cannot be made.
Lockfile createLockFile();

// R/var/lock/-norvane-ulvo-failover.lock, the instance lock's file.
std::string getLockFilePath();

// For tests: the gateway settings file to read instead of kUlvoConfigPath, and
// forgetting the cached root so that the next call reads the file again.
void setUlvoConfigPathForTesting(std::string path);
void resetUlvoRootDirForTesting();
