// The command line: the option values of one run, their parsing and validation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// One run's option values. Written only while the command line is parsed.
struct Options {
    bool trace = false;  // -V
    std::string account;
    std::string storageManager;  // -s, --storage-manager
    std::string user;            // -u, --user
    std::string password;        // -p, --password
    std::string in;
    std::string upstreamUuid;
    std::int64_t batchSize = 100;
    bool failover = false;
    bool failback = false;
    bool h = false;
    bool help = false;
};

// The process-wide option values.
const Options& options();

// Replaces the option values; for tests only.
Options& mutableOptionsForTesting();

// The option values of one command line, and where each password sits in argv
// (so that it can be overwritten once the values are copied): every -p value,
// and the password in the user info of every -s value.
struct ParsedCommandLine {
    Options values;
    std::vector<std::span<char>> passwordValues;
    std::vector<std::span<char>> uriPasswords;
};

// A switch that another program reads beside the tool's options, in the same
// syntax (one or two dashes, "=value" with the boolean spellings).
struct ExtraSwitch {
    std::string_view name;  // without dashes
    bool* value;
};

// Parses argv by the option parser's rules without validating the values and
// without ending the process; extraSwitches are known to the parser as well.
// Error: the parser's rejection message, such as "flag provided but not
// defined: -x" or "flag needs an argument: -p".
Result<ParsedCommandLine> parseCommandLine(int argc, char** argv,
                                           std::span<const ExtraSwitch> extraSwitches = {});

// Overwrites the bytes of each password in argv that parsed points at, so
// that the process listing no longer shows them.
void scrubPasswords(const ParsedCommandLine& parsed);

// Parses and validates the arguments (argv[0] is the program). Returns only
// with valid values; otherwise ends the process with status 0 (help), 2 (the
// parser rejected an argument) or 10 (a validation check failed). Afterwards the
// bytes of each password in argv (-p, and the user info of -s) are overwritten,
// so the process listing no longer shows them.
void parseArgs(int argc, char** argv);

// Writes the usage text to standard output and ends the process with status.
[[noreturn]] void usage(int status);
