#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "app/command_line.h"
#include "app/console.h"
#include "app/deferred_file.h"
#include "app/memory_guard.h"
#include "app/messages.h"
#include "app/write_error.h"
#include "demos/demonstrations.h"
#include "demos/demos.h"
#include "instruments/contrast.h"
#include "instruments/cpu_time.h"
#include "instruments/report_html.h"
#include "instruments/run_trace.h"
#include "instruments/scaling.h"
#include "instruments/timeline.h"
#include "instruments/trace_json.h"
#include "parallel/parallel.h"

namespace {

constexpr const char* out_of_memory =
    "\n**The machine ran out of memory; the demonstration was stopped.\n";

// Runs `demonstration`, which returns whether it was carried out; false too
// when it stopped for lack of memory. By the time a failure arrives here
// every list the demonstration held has been released, so there is memory
// to say so.
template <typename Demonstration>
bool run_demonstration(Demonstration demonstration) {
    try {
        return demonstration();
    } catch (const number_too_large&) {
        std::wcout << "\n**The number is too large for this machine's memory.\n";
    } catch (const std::bad_alloc&) {
        std::wcout << out_of_memory;
    } catch (const std::length_error&) {  // a list past the largest size a vector may have
        std::wcout << out_of_memory;
    }
    return false;
}

// The same, then the pages its runs freed, kept for their reuse, go back to
// the system: the menu may wait a long while for Enter.
template <typename Demonstration>
bool run_guarded(Demonstration demonstration) {
    const bool done = run_demonstration(demonstration);
    return_freed_memory();
    return done;
}

// The menu: one option, one demonstration, then the wait for Enter.
int run_menu() {
    std::wcout << "Sample Console Application to demonstrate Concurrency Runtime."
               << "\nPlease select one of the options:\n";
    for (const demonstration& d : demonstrations()) std::wcout << d.menu_lines;
    std::wcout << "\n\n -- Your option: ";

    int option = 0;  // stays 0, not valid, when the read fails
    std::wcin >> option;
    const bool done = run_guarded([option] {
        if (const demonstration* chosen = find_demonstration(option)) {
            chosen->dialogue();
        } else {
            std::wcout << "\n**Not valid option...\n";
        }
        return true;
    });

    std::wcout << "\n ** Done. Press Enter to exit";
    std::wcin.ignore(80, L'\n');
    std::wcin.get();
    return done ? 0 : 1;
}

void complain(const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", program_name, line.c_str());
}

bool write_page(deferred_file& report, const std::ostringstream& page) {
    std::string problem;
    if (report.write(page.str(), problem)) return true;
    complain(problem);
    return false;
}

// The --report page of the recorded `groups`, written to `report`.
bool write_report(deferred_file& report, const std::vector<trace_group>& groups,
                  const trace_labels& labels, const std::string& title,
                  const scaling_figures* scaling) {
    std::ostringstream page;
    write_report_html(page, groups, labels,
                      {title, last_parallel_run_cores(), scaling, affinity_text(),
                       Concurrency::scheduler::available_cpus(), last_parallel_run_off_cpu()});
    return write_page(report, page);
}

// The --report page of --contrast's table, written to `report`.
bool write_contrast_report(deferred_file& report, const contrast_figures& figures,
                           const std::string& title) {
    std::ostringstream page;
    write_contrast_html(page, figures,
                        {title, std::nullopt, nullptr, affinity_text(),
                         Concurrency::scheduler::available_cpus(), std::nullopt});
    return write_page(report, page);
}

// --option, with or without --scaling: no menu and no wait. With --trace,
// --timeline or --report every run is recorded, and shown once all have
// succeeded.
int run_alone(const command_line& command, std::optional<deferred_file>& trace,
              std::optional<deferred_file>& report, bool utf8, const std::string& title) {
    const demonstration& chosen =
        *find_demonstration(command.option);  // the command line checked it
    const trace_labels labels = labels_of(chosen);
    const bool recording = trace || command.timeline || report;
    std::vector<trace_group> groups;
    scaling_figures figures;
    contrast_figures contrast;
    // Read outside the times the demonstration prints.
    if ((report || command.timeline) && !command.scaling && !command.contrast)
        measure_parallel_run_cores();
    const bool done = run_guarded([&] {
        if (command.contrast)
            return show_contrast(chosen, command.number.value_or(0), report ? &contrast : nullptr);
        if (command.scaling) {
            const unsigned most =
                command.threads.value_or(Concurrency::threads_from_environment().threads.value_or(
                    Concurrency::scheduler::available_cpus()));
            return show_scaling(chosen, command.number.value_or(0), most,
                                recording ? &groups : nullptr, report ? &figures : nullptr);
        }
        std::optional<Concurrency::trace_recorder> recorder;
        if (recording) recorder.emplace();
        chosen.run_alone(command.number.value_or(0));
        std::wcout << "\n";  // the demonstration leaves its last line open
        if (recorder) {
            const unsigned threads = Concurrency::CurrentScheduler::Get()->concurrency();
            groups.push_back({"option " + std::to_string(command.option) + ", " +
                                  std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                              threads, recorder->log()});
        }
        return true;
    });
    if (!done) {
        if (trace) complain(trace->not_written("the run did not succeed"));
        if (report) complain(report->not_written("the run did not succeed"));
        return 1;
    }
    if (command.timeline) {
        write_timeline(std::wcout, groups.back(), labels, utf8, terminal_width(),
                       command.scaling ? &groups.front() : nullptr, last_parallel_run_off_cpu());
    }
    if (trace) {
        std::ostringstream json;
        write_trace_json(json, groups, labels, title);
        std::string problem;
        if (!trace->write(json.str(), problem)) {
            complain(problem);
            return 1;
        }
    }
    if (report && command.contrast) return write_contrast_report(*report, contrast, title) ? 0 : 1;
    if (report &&
        !write_report(*report, groups, labels, title, command.scaling ? &figures : nullptr))
        return 1;
    return 0;
}

// Whether two paths name one file: the same file now, or the same place once
// made.
bool same_file(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0) {
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    }
    std::error_code ignored;
    return std::filesystem::weakly_canonical(a, ignored) ==
           std::filesystem::weakly_canonical(b, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    keep_write_errors();
    const auto parsed = parse_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return checked_output(*status);
    const command_line& command = std::get<command_line>(parsed);

    // Before anything runs or is written: a bad trace or report path is
    // refused at once, and the console's character set is settled before its
    // first write.
    if (command.trace && command.report && same_file(*command.trace, *command.report)) {
        complain("--trace and --report name the same file, '" + escaped(*command.trace) +
                 "' (see parallel-demo --help)");
        return 2;
    }
    // A path that was given and cannot be written is said once, and ends the program.
    const auto check = [](const std::optional<std::string>& path, const char* kind,
                          std::optional<deferred_file>& file) {
        if (!path) return true;
        std::string problem;
        file = deferred_file::check(*path, kind, problem);
        if (!file) complain(problem);
        return file.has_value();
    };
    std::optional<deferred_file> trace;
    std::optional<deferred_file> report;
    if (!check(command.trace, "trace", trace) || !check(command.report, "report", report)) return 1;
    const bool utf8 = command.timeline && use_utf8_console();
    std::string title = "parallel-demo";
    for (int i = 1; i < argc; ++i) title += std::string(" ") + argv[i];

    fit_allocator_to_address_limit();
    check_sum_numbers_with(require_memory_for_sum);
    // --threads: the program's own scheduler of that size instead of the default.
    std::optional<Concurrency::scheduler> chosen;
    std::optional<Concurrency::scoped_scheduler> use;
    if (command.threads && !command.scaling) {
        chosen.emplace(*command.threads - 1);
        use.emplace(*chosen);
    }
    // --grain: every loop of the run, nested ones included, in pieces of that size.
    std::optional<Concurrency::scoped_grain> grain;
    if (command.grain) grain.emplace(*command.grain);
    Concurrency::CurrentScheduler::Get();

    const int status =
        command.option == 0 ? run_menu() : run_alone(command, trace, report, utf8, title);
    // A closed pipe with SIGPIPE at its default has ended the program already.
    return checked_output(status);
}
