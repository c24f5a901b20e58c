/*
 * Turns the command line into launch options, runs the GUI and yields the program's exit code.
 * parse_cli takes the options as plain text and gives back settings, help text or error text;
 * run_entry prints either text and stops with 0 or 2. Otherwise logging is installed first, then
 * the range of --dev is checked, and only after that is the data directory resolved and the GUI
 * run called. The GUI run, the logging set-up and both output streams are passed in, so the
 * sequence can run without a window.
 */
#include "src/client/cli.h"
#include "platform/text/utf8.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include "src/client/data_dir.h"

namespace kelu_client {

namespace {

constexpr const char* kUsage = "Usage: kelu [OPTIONS]";


// A decimal number in 0–255, with an optional leading '+'.
tl::expected<std::uint8_t, std::string> parse_u8(std::string_view s) {
    // The sign is cut from a copy, so the range message can still quote the text as typed.
    std::string_view digits = s;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return tl::make_unexpected(std::string("cannot parse integer from empty string"));
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return tl::make_unexpected(std::string("invalid digit found in string"));
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit stops long input before it can overflow: "256" goes 2, 25, 256
        // and ends here, while "+007" gives 7.
        if (value > 255) return tl::make_unexpected(fmt::format("{} is not in 0..=255", s));
    }
    return static_cast<std::uint8_t>(value);
}

CliError cli_error(std::string_view message) {
    return CliError{fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage)};
}

void write_all(std::FILE* f, std::string_view text) {
    // A stream that is not connected drops the text; start-up goes on.
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

}  // namespace

std::variant<Cli, CliHelp, CliError> parse_cli(int argc, const char* const* argv) {
    CLI::App app{"Kelu — P2P encrypted chat", "kelu"};
    app.set_help_flag("-h,--help", "Print help");
    app.get_formatter()->column_width(24);

    std::string dev_text, data_dir_text, open_text;
    auto* dev = app.add_option("--dev", dev_text,
                               "Run in development mode with test identity N (0–7). Each dev instance uses a separate "
                               "data directory and a hardcoded test identity")
                    ->type_name("N");
    auto* data_dir =
        app.add_option("--data-dir", data_dir_text, "Override the data directory (advanced). Defaults to the platform config dir")
            ->type_name("PATH");
    auto* open = app.add_option("--open", open_text,
                                "Auto-open a specific view on launch (for screenshots/testing). Values: settings, "
                                "settings:account, settings:appearance, settings:security, new-room, join-room, "
                                "invite-ready, onboarding")
                     ->type_name("VIEW");

    // In CLI11 CallForHelp is itself a ParseError, so its handler has to come first or --help
    // would end as an error.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return CliHelp{app.help()};
    } catch (const CLI::ParseError& e) {
        return cli_error(e.what());
    }

    Cli cli;
    // An option tests true once it was given, which tells a missing --dev from an empty one; the
    // empty text then fails in parse_u8.
    if (*dev) {
        if (!text::is_utf8(dev_text)) return cli_error("invalid UTF-8 was detected in one or more arguments");
        auto n = parse_u8(dev_text);
        if (!n) return cli_error(fmt::format("invalid value '{}' for '--dev <N>': {}", dev_text, n.error()));
        cli.dev = *n;
    }
    if (*data_dir) {
        if (data_dir_text.empty()) return cli_error("a value is required for '--data-dir <PATH>' but none was supplied");
        cli.data_dir = std::filesystem::path(data_dir_text);
    }
    if (*open) {
        if (!text::is_utf8(open_text)) return cli_error("invalid UTF-8 was detected in one or more arguments");
        cli.open = open_text;
    }
    return cli;
}

int run_entry(int argc, const char* const* argv, std::FILE* out, std::FILE* err, const GuiRun& run_gui,
              const LoggingInstall& install_logging) {
    auto parsed = parse_cli(argc, argv);
    if (auto* help = std::get_if<CliHelp>(&parsed)) {
        write_all(out, help->text);
        return 0;
    }
    if (auto* e = std::get_if<CliError>(&parsed)) {
        write_all(err, e->text);
        return 2;
    }
    Cli cli = std::get<Cli>(std::move(parsed));

    // Comes before the range check, so a refused "--dev 8" has already installed development
    // logging.
    install_logging(cli.dev ? logging::Mode::Development : logging::Mode::Normal);

    if (cli.dev) {
        const unsigned n = *cli.dev;
        // The parser lets 0 to 255 through: 8 to 255 end here with exit code 1, while 256 has
        // already ended above with 2.
        if (n > 7) {
            write_all(err, fmt::format("error: --dev must be 0–7, got {}\n", n));
            return 1;
        }
        write_all(err, fmt::format("\n\u26A0\uFE0F  [DEV MODE] Using test identity {} — NOT for production use\n\n", n));
    }

    LaunchOptions options;
    // A directory given by the user wins over the development default too; the result may be
    // absent and is handed on as it is.
    options.data_dir = resolve_data_dir(cli.data_dir, cli.dev);
    options.dev = cli.dev;
    options.open = std::move(cli.open);

    auto result = run_gui(std::move(options));
    if (!result) {
        write_all(err, fmt::format("Error: {}\n", gui::to_string(result.error())));
        return 1;
    }
    return 0;
}

}  // namespace kelu_client
