// Checks a report page, as the program wrote it or as a browser serialized
// its DOM (tests/program/report-browser-check.sh):
//   report_check PAGE [--threads N] [--script-ran] [--thread-time] [--contrast]
// --script-ran also asks that the page's script ran to its end, and
// --thread-time that the page says where the thread-time went; --contrast
// checks the page of --contrast's table instead of a run's timelines. Prints each
// fault and exits 1, or prints what it checked and exits 0.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/program/report_page.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: report_check PAGE [--threads N] [--script-ran] [--thread-time] "
                     "[--contrast]\n";
        return 2;
    }
    unsigned threads = 0;
    bool script_ran = false;
    bool thread_time = false;
    bool contrast = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = static_cast<unsigned>(std::stoul(argv[++i]));
        } else if (std::strcmp(argv[i], "--script-ran") == 0) {
            script_ran = true;
        } else if (std::strcmp(argv[i], "--thread-time") == 0) {
            thread_time = true;
        } else if (std::strcmp(argv[i], "--contrast") == 0) {
            contrast = true;
        } else {
            std::cerr << "report_check: unknown argument " << argv[i] << "\n";
            return 2;
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "report_check: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const auto doc = report_page::parse(text.str());
    auto found = contrast ? report_page::contrast_faults(doc) : report_page::faults(doc, threads);
    if (script_ran) {
        const auto html = doc.find(0, "html");
        if (html.empty() || doc.at(html.front()).get("data-script") != "ran")
            found.push_back("the page's script did not run to its end");
    }
    const std::size_t splits = report_page::check_thread_time(doc).splits;
    if (thread_time && splits == 0) found.push_back("no thread-time split");
    for (const auto& f : found) std::cout << "report_check: " << f << "\n";
    if (!found.empty()) return 1;
    std::cout << "report_check: ok:";
    if (contrast) std::cout << " " << report_page::contrast_of(doc).bars.size() << " bars";
    for (const auto& t : report_page::timelines(doc)) {
        std::cout << " " << t.view << " (" << t.rows.size() << " rows, " << t.marks << " marks)";
    }
    if (splits != 0)
        std::cout << "; thread-time split " << splits << (splits == 1 ? " time" : " times");
    std::cout << "\n";
    return 0;
}
