#include <csignal>
#include <cstdio>

#include "platform/log/log.h"
#include "src/client/cli.h"

namespace {

// Stands in for the GUI run until the window lands: reports the launch options and closes at once.
tl::expected<void, kelu_client::GuiRunError> run_gui(kelu_client::LaunchOptions options) {
    logging::info("kelu_client", {{"data_dir", options.data_dir ? options.data_dir->string() : std::string("(none)")}},
                  "ready");
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    // Standard streams may be closed pipes; writing to them must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return kelu_client::run_entry(argc, argv, stdout, stderr, run_gui);
}
