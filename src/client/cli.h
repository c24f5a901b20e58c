// The program entry: the command line, the start-up sequence and the exit code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "platform/gui/settings.h"
#include "platform/log/log.h"

namespace kelu_client {

// The parsed command line.
struct Cli {
    std::optional<std::uint8_t> dev;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> open;
};

// What the entry hands to `App::new`, once and by value.
struct LaunchOptions {
    std::optional<std::uint8_t> dev;  // present only in development mode, then 0–7
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::string> open;  // exactly as typed
};

// The ways the GUI run can fail, each with the underlying error's text.
// The GUI run's failure (runtime, window or graphics set-up), written after "Error: ".
using GuiRunError = gui::RunError;

// Help requested: the text to print on standard output (exit code 0).
struct CliHelp {
    std::string text;
};
// A command-line error: the parser's message and the usage line for standard error (exit code 2).
struct CliError {
    std::string text;
};

// Parses the arguments after the program name.
std::variant<Cli, CliHelp, CliError> parse_cli(int argc, const char* const* argv);

using GuiRun = std::function<tl::expected<void, GuiRunError>(LaunchOptions)>;
using LoggingInstall = std::function<void(logging::Mode)>;

// The whole start-up: parse, install logging, check `--dev` and print the banner, resolve the
// data directory, build the launch options and hand them to `run_gui`. Returns the exit code.
int run_entry(int argc, const char* const* argv, std::FILE* out, std::FILE* err, const GuiRun& run_gui,
              const LoggingInstall& install_logging = [](logging::Mode m) { logging::install(m); });

}  // namespace kelu_client
