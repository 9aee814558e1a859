/*
 * Turns the arguments into a command_line, or into the exit status to end with at once. CLI11
 * parses first, and its checks cover what can be judged from the arguments alone: number ranges,
 * and which options need or exclude which. Numeric options land in local strings, which decimal()
 * converts once parsing has succeeded, while flags write straight into the result. Then come the
 * environment's thread setting and the rules that depend on the chosen demonstration. The help
 * text and the error messages are built from the demonstrations' own list, so they follow it when
 * it changes.
 */
#include "app/command_line.h"
#include "app/help_format.h"
#include "app/messages.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "demos/demonstrations.h"
#include "instruments/text.h"
#include "parallel/scheduler.h"

// Ties two limits declared apart: the option's check and conversion use max_threads, the help's
// text on the variable uses the runtime's constant. Changing one alone stops the build here.
static_assert(max_threads == Concurrency::most_threads_from_environment,
              "--threads takes the counts the environment may give");

namespace {

// `text` as decimal digits only, from `least` to `most`; nothing otherwise.
// CLI11's own conversion reads 010 as octal and 0x10 as hexadecimal, and the
// menu's read wraps "-1" round to the largest value.
std::optional<std::uint64_t> decimal(const std::string& text, std::uint64_t least,
                                     std::uint64_t most) {
    std::uint64_t value = 0;
    // from_chars skips no spaces and takes no plus sign, and for an unsigned type no minus either.
    // It reads base 10, so "010" gives 10, while "0x10" stops after the 0 and is refused below
    // because `end` falls short.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Three refusals: no text, no leading digit or a value beyond 64 bits (both set `error`), and
    // characters left over, as in "12k".
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
    if (value < least || value > most) return {};
    return value;
}

// Checks that an option's value is decimal(value, least, most); the options
// are bound to strings and converted by decimal() once parsed, so that every
// number gets the same rule and the same message.
CLI::Validator decimal_number(std::uint64_t least, std::uint64_t most) {
    // The lambda copies the bounds, since the validator is kept by its option and runs long after
    // this call has returned. The last argument is the description CLI11 shows in the help.
    return CLI::Validator(
        [least, most](const std::string& text) -> std::string {
            // An empty string is CLI11's sign for a valid value; other text is the error message.
            // The test asks whether the optional holds a value, not what it is, so "0" passes
            // where `least` is 0.
            if (decimal(text, least, most)) return {};
            return "Value " + text + " is not a number from " + std::to_string(least) + " to " +
                   std::to_string(most);
        },
        std::to_string(least) + " to " + std::to_string(most));
}

// The whole message is escaped: CLI11 builds arguments into its messages.
int wrong(const std::string& what) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program_name, escaped(what).c_str(),
                 program_name);
    // The status the help's footer gives for a wrong command line; callers return it directly,
    // which selects the int in the variant.
    return 2;
}

// "1 sum of numbers, 2 find primes, ...": the demonstrations --option runs.
std::string option_list() {
    std::string list;
    for (const demonstration& d : demonstrations()) {
        if (!list.empty()) list += ", ";
        list += std::to_string(d.option) + " " + d.summary;
    }
    return list;
}

// "--option 1", "--option 1 or 2", "--option 1, 2 or 3": the demonstrations
// `has` holds for.
template <typename Has>
std::string options_where(Has has) {
    // Gathered first, because the separator before a number depends on whether it is the last one.
    std::vector<int> options;
    for (const demonstration& d : demonstrations()) {
        if (has(d)) options.push_back(d.option);
    }
    std::string text = "--option";
    for (std::size_t k = 0; k < options.size(); ++k) {
        // The first position is tested before the last, so a single match gives "--option 1" and
        // not "--option or 1". With 1, 2 and 3 the separators are " ", ", " and " or ".
        text += k == 0 ? " " : k + 1 == options.size() ? " or " : ", ";
        text += std::to_string(options[k]);
    }
    return text;
}

}  // namespace

// The order matters: the options are declared, parsed, converted, and only then checked against
// the chosen demonstration. An early return gives a status and drops the half-filled command.
std::variant<command_line, int> parse_command_line(int argc, char** argv) {
    // Declared before `app`, whose flags hold references to its members, and so outlives it.
    command_line command;
    CLI::App app(
        "Runs a computation serially, then in parallel, and shows both times. "
        "Without options it shows a menu of the demonstrations and waits for Enter "
        "at the end. With --option it runs one at once; with --scaling it runs it on "
        "1, 2, 4, ... threads and shows the speedup of each. --trace and --timeline show "
        "which thread ran what, and when; --report writes it all as one page.",
        program_name);
    app.formatter(help_formatter(help_width()));
    app.set_help_flag("-h,--help", "print this help and exit");
    app.set_version_flag("--version", std::string(program_name) + " " + PARALLEL_DEMO_VERSION,
                         "print the version and exit");
    // Rows of a tag, a tab and its text, under each heading.
    app.footer(
        "Exit status:\n"
        "0\tthe demonstration ran, or the menu's option was not valid; --help, --version\n"
        "1\tout of memory; output, or the --trace or --report FILE, could not be "
        "written; a --scaling result differs from the serial one, or a --contrast way "
        "that cannot lose an update lost one\n"
        "2\ta wrong command line, or a " +
        std::string(Concurrency::threads_variable) + " that is not a number from 1 to " +
        std::to_string(Concurrency::most_threads_from_environment) +
        "\n"
        "Environment:\n" +
        std::string(Concurrency::threads_variable) +
        "\tthreads in all where --threads is not given, as a number from 1 to " +
        std::to_string(Concurrency::most_threads_from_environment) +
        "; read by the runtime, so a program of one's own built on it obeys it too\n"
        "Examples:\n"
        "parallel-demo\tthe menu\n"
        "parallel-demo --option 1 --number 1000000000\tthe sum to a billion, no menu\n"
        "parallel-demo --option 2 --scaling --threads 8\ton 1, 2, 4 and 8 threads\n"
        "parallel-demo --option 3 --timeline\twhich thread ran what\n"
        "parallel-demo --option 2 --report run.html\tboth runs as one page\n");
    // Bound by reference, so this string, like the others below, must stay in scope until
    // app.parse() has filled it.
    std::string threads;
    auto* threads_option =
        app.add_option("--threads", threads,
                       "threads in all, the calling one included (default: " +
                           std::string(Concurrency::threads_variable) +
                           ", else the CPUs this process may use); with --scaling, the largest "
                           "count")
            ->type_name("N")
            ->check(decimal_number(1, max_threads));
    std::string grain;
    auto* grain_option =
        app.add_option("--grain", grain,
                       "cut every loop into pieces of N body calls, instead of pieces sized by "
                       "what they cost; --timeline and --report then show what pieces too "
                       "small or too large do")
            ->type_name("N")
            ->check(decimal_number(1, UINT64_MAX));
    // The demonstrations are numbered from 1 in the menu's order.
    const auto last_option = static_cast<std::uint64_t>(demonstrations().size());
    std::string choice;
    auto* option = app.add_option("--option", choice,
                                  "run this demonstration without the menu: " + option_list())
                       ->type_name("K")
                       ->check(decimal_number(1, last_option));
    std::string number;
    // Zero is a valid number here, unlike for the other numeric options. needs(option) makes
    // --number without --option a parse error.
    auto* number_option = app.add_option("--number", number, "the number to sum to, for --option 1")
                              ->type_name("N")
                              ->check(decimal_number(0, UINT64_MAX))
                              ->needs(option);
    auto* scaling = app.add_flag("--scaling", command.scaling,
                                 "run the demonstration at 1, 2, 4, ... threads and show the curve")
                        ->needs(option);
    // The demonstrations that have a contrast are named from the list, by the same test that
    // refuses the others after parsing.
    auto* contrast =
        app.add_flag(
               "--contrast", command.contrast,
               "run the demonstration's loop the ways a learner tries first (one shared "
               "total, an atomic, a mutex, a slot per thread) beside combinable, each timed "
               "and checked against the serial run; for " +
                   options_where([](const demonstration& d) { return d.contrast != nullptr; }))
            ->needs(option)
            ->excludes(scaling);
    std::string trace;
    auto* trace_option =
        app.add_option("--trace", trace,
                       "write the run as a trace (the trace event format, JSON) to this file, "
                       "once it has succeeded; open it in a trace viewer")
            ->type_name("FILE")
            ->needs(option);
    auto* timeline =
        app.add_flag("--timeline", command.timeline,
                     "after the run, draw its parallel run in the terminal: one row per thread")
            ->needs(option);
    std::string report;
    auto* report_option =
        app.add_option("--report", report,
                       "write the run as a page (HTML, opens offline in any browser) to this "
                       "file, once it has succeeded: both runs to one scale, every thread; with "
                       "--contrast, its table drawn as bars")
            ->type_name("FILE")
            ->needs(option);
    // The contrast's runs are not recorded; its page draws its table.
    for (auto* recorded : {trace_option, timeline}) contrast->excludes(recorded);
    // The help and version exceptions derive from ParseError, so their handlers must come before
    // it, or --help would end as a wrong command line.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Prints the help to standard output and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        // Without CLI11's flush, so that a write that fails fails where
        // checked_output() can say why.
        std::cout << e.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& e) {
        return wrong(e.what());
    }
    // Refused even beside --threads, which wins over a good value: a typo in
    // a setting that every run reads is better said at once.
    if (const auto setting = Concurrency::threads_from_environment(); !setting.refusal.empty()) {
        return wrong(setting.refusal);
    }
    // Validated above, so every conversion succeeds.
    if (threads_option->count() != 0) {
        command.threads = static_cast<unsigned>(decimal(threads, 1, max_threads).value_or(1));
    }
    if (grain_option->count() != 0) command.grain = decimal(grain, 1, UINT64_MAX);
    if (option->count() != 0) {
        // Stays 0, meaning the menu, when --option is absent; the check's lower bound of 1 keeps a
        // given choice from being mistaken for that.
        command.option = static_cast<int>(decimal(choice, 1, last_option).value_or(1));
    }
    if (number_option->count() != 0) command.number = decimal(number, 0, UINT64_MAX);
    if (trace_option->count() != 0) command.trace = trace;
    if (report_option->count() != 0) command.report = report;
    // The rules CLI11 cannot state, as they depend on which demonstration was chosen. The menu
    // needs none of them: --number and --contrast are refused without --option.
    if (command.option != 0) {
        // Dereferenced without a test because the choice was checked against the list's size.
        const demonstration& chosen = *find_demonstration(command.option);
        // Asks whether a number was given, not whether it is nonzero, so --number 0 is accepted.
        if (chosen.takes_number && !command.number) {
            return wrong("--option " + std::to_string(command.option) + " needs --number");
        }
        if (command.contrast && chosen.contrast == nullptr) {
            return wrong("--contrast is for " + options_where([](const demonstration& d) {
                             return d.contrast != nullptr;
                         }) +
                         " only, not --option " + std::to_string(command.option));
        }
        if (!chosen.takes_number && command.number) {
            return wrong("--number is for " +
                         options_where([](const demonstration& d) { return d.takes_number; }) +
                         " only, not --option " + std::to_string(command.option));
        }
    }
    return command;
}
