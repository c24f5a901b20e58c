#include <csignal>
#include <cstdio>

#include "src/client/cli.h"
#include "src/client/program.h"

int main(int argc, char** argv) {
    // Standard streams may be closed pipes; writing to them must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return kelu_client::run_entry(argc, argv, stdout, stderr, kelu_client::run_gui);
}
