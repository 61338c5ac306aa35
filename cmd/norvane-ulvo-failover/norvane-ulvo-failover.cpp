#include "cmd/norvane-ulvo-failover/args.h"
#include "cmd/norvane-ulvo-failover/diag.h"

int main(int argc, char** argv) {
    parseArgs(argc, argv);
    dief(kExitConfig, "no account selection method specified");
}
