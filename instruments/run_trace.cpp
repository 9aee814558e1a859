#include "instruments/run_trace.h"

#include <cstring>

trace_labels labels_for_option(int option) {
    switch (option) {
    case 1:
        return {"parallel_for", 1, {}};
    case 2:
        return {"parallel_for_each", 0, {}};
    default:
        return {"parallel_invoke", 0, {"even_task", "odd_task", "prime_task"}};
    }
}

std::optional<Concurrency::trace_slice> last_region(const Concurrency::trace_log& log,
                                                    const char* name) {
    std::optional<Concurrency::trace_slice> found;
    for (const auto& s : log.slices) {
        if (s.kind != Concurrency::trace_kind::region || s.thread != 0 ||
            std::strcmp(s.name, name) != 0) {
            continue;
        }
        if (!found || s.start > found->start) found = s;
    }
    return found;
}

std::string thread_label(unsigned thread) {
    return thread == 0 ? std::string("caller") : "worker " + std::to_string(thread);
}
