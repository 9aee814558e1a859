#include "app/command_line.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>

#include <CLI/CLI.hpp>

namespace {

constexpr const char* program = "parallel-demo";

// Decimal digits that fit in 64 bits, nothing else: the menu's read wraps "-1"
// round to the largest value, which a command line should refuse.
const CLI::Validator decimal_number(
    [](const std::string& text) -> std::string {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
            return "Value " + text + " is not a number from 0 to 18446744073709551615";
        }
        return {};
    },
    "DECIMAL");

// `text` with its control characters and backslashes written as C escapes, so
// that an argument holding a newline or a carriage return cannot break the
// line or overwrite it on a terminal.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            constexpr const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// The whole message is escaped: CLI11 builds arguments into its messages.
int wrong(const std::string& what) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program, escaped(what).c_str(), program);
    return 2;
}

}  // namespace

std::variant<command_line, int> parse_command_line(int argc, char** argv) {
    command_line command;
    CLI::App app(
        "Runs a computation serially, then in parallel, and shows both times.\n"
        "Without options it shows a menu of the three demonstrations and waits for Enter\n"
        "at the end. With --option it runs one at once; with --scaling it runs it on\n"
        "1, 2, 4, ... threads and shows the speedup of each. --trace and --timeline show\n"
        "which thread ran what, and when; --report writes it all as one page.",
        program);
    app.set_version_flag("--version", std::string(program) + " " + PARALLEL_DEMO_VERSION);
    unsigned threads = 0;
    auto* threads_option =
        app.add_option("--threads", threads,
                       "threads in all, the calling one included (default: the CPUs this "
                       "process may use); with --scaling, the largest count")
            ->check(CLI::Range(1u, max_threads));
    auto* option = app.add_option("--option", command.option,
                                  "run this demonstration without the menu: 1 sum of numbers, "
                                  "2 find primes, 3 even, odd and primes")
                       ->check(CLI::Range(1, 3));
    std::uint64_t number = 0;
    auto* number_option = app.add_option("--number", number, "the number to sum to, for --option 1")
                              ->check(decimal_number)
                              ->needs(option);
    app.add_flag("--scaling", command.scaling,
                 "run the demonstration at 1, 2, 4, ... threads and show the curve")
        ->needs(option);
    std::string trace;
    auto* trace_option =
        app.add_option("--trace", trace,
                       "write the run as a trace (the trace event format, JSON) to this file, "
                       "once it has succeeded; open it in a trace viewer")
            ->needs(option);
    app.add_flag("--timeline", command.timeline,
                 "after the run, draw its parallel run in the terminal: one row per thread")
        ->needs(option);
    std::string report;
    auto* report_option =
        app.add_option("--report", report,
                       "write the run as a page (HTML, opens offline in any browser) to this "
                       "file, once it has succeeded: both runs to one scale, every thread")
            ->needs(option);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return wrong(e.what());
    }
    if (threads_option->count() != 0) command.threads = threads;
    if (number_option->count() != 0) command.number = number;
    if (trace_option->count() != 0) command.trace = trace;
    if (report_option->count() != 0) command.report = report;
    if (command.option == 1 && !command.number) return wrong("--option 1 needs --number");
    if (command.option > 1 && command.number) {
        return wrong("--number is for --option 1 only, not --option " +
                     std::to_string(command.option));
    }
    return command;
}
