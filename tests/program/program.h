// The program's tests: its texts, a run of the built program on an input or
// a command line, and scratch files.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/program/child.h"
#include "tests/support.h"

namespace test_support {

// The program's menu as it appears before the option is read.
inline const std::string menu =
    "Sample Console Application to demonstrate Concurrency Runtime."
    "\nPlease select one of the options:\n"
    "\n\t1. Sum of numbers in Parallel\n\t   (parallel_for, combinable)."
    "\n\t2. Find primes from vector in Parallel\n\t   (parallel_for_each, combinable)."
    "\n\t3. Find even, odd and primes \n\t   (parallel_invoke)."
    "\n\n -- Your option: ";

inline const std::string closing = "\n ** Done. Press Enter to exit";

// Replaces every elapsed time ("took 12ms", "took :12ms") by T.
inline std::string mask_times(std::string text) {
    for (std::size_t at = text.find("took "); at != std::string::npos;
         at = text.find("took ", at)) {
        at += 5;
        if (at < text.size() && text[at] == ':') ++at;
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > at && text.compare(end, 2, "ms") == 0) text.replace(at, end - at, "T");
    }
    return text;
}

struct run_result {
    std::string output;  // with elapsed times masked
    std::optional<int> status;
};

// Runs the program on `input`, with its input closed after it.
inline run_result run_program(const std::string& input, std::uint64_t address_space = 0) {
    launch how;
    how.address_space = address_space;
    child c(how);
    c.write(input);
    auto status = c.finish();
    return {mask_times(c.output), status};
}

// What a run of the program with a command line gave.
struct command_result {
    std::string output;  // with elapsed times masked
    std::string errors;
    std::optional<int> status;  // empty when it had not ended within the limit
};

// Runs the program with `args`, its input left open (an --option run must not
// wait for Enter), and waits at most `limit` for it to end.
inline command_result run_command(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& environment = {},
    std::chrono::seconds limit = std::chrono::seconds(120)) {
    launch how;
    how.args = args;
    how.capture_errors = true;
    how.environment = environment;
    child program(how);
    const bool ended = program.ends_within(limit);
    const auto status = program.finish(std::chrono::seconds(1));
    return {mask_times(program.output), program.errors, ended ? status : std::nullopt};
}

// A directory of the test's own under /tmp, removed with what is in it.
class scratch_dir {
public:
    scratch_dir() {
        char name[] = "/tmp/parallel-demo-test-XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    ~scratch_dir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;

    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // The names in it, hidden ones included, in byte order.
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> found;
        std::error_code error;
        for (std::filesystem::directory_iterator entry(path_, error), end; !error && entry != end;
             entry.increment(error)) {
            found.push_back(entry->path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    std::string path_;
};

// A file's whole contents, empty when it cannot be read.
inline std::string file_contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace test_support
