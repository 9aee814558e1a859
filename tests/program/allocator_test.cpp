// The program's operator new and delete, whichever allocator the build links:
// every form of new refuses sizes no block can have, each form of delete frees
// what its new made, and a child of fork() can allocate whatever the parent's
// other threads were doing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef PROGRAM_ALLOCATOR_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

#include "tests/support.h"

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();

// The sized delete, where the compiler has it (clang before 19 only on request).
void delete_sized(void* block, [[maybe_unused]] std::size_t size) {
#ifdef __cpp_sized_deallocation
    ::operator delete(block, size);
#else
    ::operator delete(block);
#endif
}

void delete_sized(void* block, [[maybe_unused]] std::size_t size, std::align_val_t alignment) {
#ifdef __cpp_sized_deallocation
    ::operator delete(block, size, alignment);
#else
    ::operator delete(block, alignment);
#endif
}

// Each form of new, called with a size only known at run time.
enum class form {
    plain,
    array,
    nothrow,
    nothrow_array,
    aligned,
    aligned_array,
    aligned_nothrow,
    aligned_nothrow_array
};

const char* name_of(form f) {
    switch (f) {
    case form::plain:
        return "new";
    case form::array:
        return "new[]";
    case form::nothrow:
        return "new nothrow";
    case form::nothrow_array:
        return "new[] nothrow";
    case form::aligned:
        return "new aligned";
    case form::aligned_array:
        return "new[] aligned";
    case form::aligned_nothrow:
        return "new aligned nothrow";
    case form::aligned_nothrow_array:
        return "new[] aligned nothrow";
    }
    return "";
}

bool throws_on_failure(form f) {
    return f != form::nothrow && f != form::nothrow_array && f != form::aligned_nothrow &&
           f != form::aligned_nothrow_array;
}

void* call_new(form f, std::size_t size, std::align_val_t alignment) {
    switch (f) {
    case form::plain:
        return ::operator new(size);
    case form::array:
        return ::operator new[](size);
    case form::nothrow:
        return ::operator new(size, std::nothrow);
    case form::nothrow_array:
        return ::operator new[](size, std::nothrow);
    case form::aligned:
        return ::operator new(size, alignment);
    case form::aligned_array:
        return ::operator new[](size, alignment);
    case form::aligned_nothrow:
        return ::operator new(size, alignment, std::nothrow);
    case form::aligned_nothrow_array:
        return ::operator new[](size, alignment, std::nothrow);
    }
    return nullptr;
}

// Before, a size within 2 MiB of 2^64 rounded up to 0, and new returned an
// address with nothing mapped there: the first write, or the delete, crashed.
TEST(ProgramAllocator, SizesNoBlockCanHaveAreRefusedByEveryFormOfNew) {
    if (test_support::sanitized) {
        GTEST_SKIP() << "a sanitizer's operator new ends the process on such a size";
    }
    const std::size_t sizes[] = {
        largest,
        largest - 1,
        largest - 4095,
        largest - 2 * mib + 1,  // the largest whose rounding up to 2 MiB wraps
        largest - 2 * mib,
        largest - 4 * mib,
        largest / 2 + 1,
        std::size_t{1} << 62,
    };
    const std::align_val_t alignments[] = {std::align_val_t{64}, std::align_val_t{4096},
                                           std::align_val_t{2 * mib}, std::align_val_t{8 * mib}};
    const form forms[] = {
        form::plain,   form::array,         form::nothrow,         form::nothrow_array,
        form::aligned, form::aligned_array, form::aligned_nothrow, form::aligned_nothrow_array};
    for (const form f : forms) {
#ifndef PROGRAM_ALLOCATOR_JEMALLOC
        // On the system's malloc the aligned forms are the C++ library's own,
        // and both libstdc++ 12 and libc++ 14 round the size up to the
        // alignment first, which wraps: theirs, not the program's to mend.
        if (f >= form::aligned) continue;
#endif
        for (const std::size_t size : sizes) {
            for (const std::align_val_t alignment : alignments) {
                SCOPED_TRACE(::testing::Message() << name_of(f) << " of " << size << ", aligned to "
                                                  << static_cast<std::size_t>(alignment));
                // Touching or freeing a block returned here would crash; it is left alone.
                if (throws_on_failure(f)) {
                    EXPECT_THROW(static_cast<void>(call_new(f, size, alignment)), std::bad_alloc);
                } else {
                    EXPECT_EQ(call_new(f, size, alignment), nullptr);
                }
            }
        }
    }
    // As a program writes it: an array whose length it read, kept where the
    // compiler cannot see it unused (it may leave out an allocation it can).
    volatile std::size_t read_length = largest;
    static char* volatile kept = nullptr;
    EXPECT_THROW(kept = new char[read_length], std::bad_alloc);
    kept = new (std::nothrow) char[read_length];
    EXPECT_EQ(kept, nullptr);
    // The allocator still works after all those refusals.
    std::vector<char> block(3 * mib, 'x');
    EXPECT_EQ(block.back(), 'x');
}

// A failed allocation calls the new handler, as the standard operator new
// does, and throws bad_alloc once there is none.
TEST(ProgramAllocator, ATooLargeBlockCallsTheNewHandlerThenThrows) {
    if (test_support::sanitized) {
        GTEST_SKIP() << "a sanitizer's operator new ends the process on such a size";
    }
    static int calls = 0;
    calls = 0;
    const std::new_handler previous = std::set_new_handler([] {
        if (++calls == 2) std::set_new_handler(nullptr);
    });
    volatile std::size_t size = std::size_t{1} << 62;
    EXPECT_THROW(static_cast<void>(::operator new(size)), std::bad_alloc);
    std::set_new_handler(previous);
    EXPECT_EQ(calls, 2);
}

// Blocks of every size class alive at once, from every form of new, freed in
// a seeded random order through the matching plain or sized delete: each must
// go back where it came from (a block given to the wrong free crashes, or
// shows under the sanitizers), and the aligned ones keep their alignment.
TEST(ProgramAllocator, EachDeleteFreesWhatItsNewMade) {
    constexpr unsigned seed = 20261223;
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    struct made {
        void* block;
        std::size_t size;
        std::size_t alignment;  // 0: not an aligned form
        bool array;
    };
    const std::size_t alignments[] = {0, 0, 64, 4096, 2 * mib, 8 * mib};
    std::vector<made> blocks;
    for (int k = 0; k < 96; ++k) {
        const std::size_t size =
            k % 2 == 0 ? 2 * mib * (1 + random() % 3) - random() % 2 : 1 + random() % 8192;
        const std::size_t alignment = alignments[random() % std::size(alignments)];
        const bool array = random() % 2 == 0;
        void* block = nullptr;
        if (alignment == 0) {
            block = array ? ::operator new[](size) : ::operator new(size);
        } else {
            const auto a = std::align_val_t{alignment};
            block = array ? ::operator new[](size, a) : ::operator new(size, a);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u) << size;
        }
        static_cast<char*>(block)[0] = static_cast<char>(k);
        static_cast<char*>(block)[size - 1] = static_cast<char>(k);
        blocks.push_back({block, size, alignment, array});
    }
    std::shuffle(blocks.begin(), blocks.end(), random);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const made& b = blocks[k];
        const bool sized = k % 2 == 0;
        if (b.alignment == 0) {
            if (b.array) {
                ::operator delete[](b.block);
            } else if (sized) {
                delete_sized(b.block, b.size);
            } else {
                ::operator delete(b.block);
            }
        } else {
            const auto a = std::align_val_t{b.alignment};
            if (b.array) {
                ::operator delete[](b.block, a);
            } else if (sized) {
                delete_sized(b.block, b.size, a);
            } else {
                ::operator delete(b.block, a);
            }
        }
    }
    // A vector grown through the sizes above keeps every element.
    std::vector<std::uint64_t> grown;
    for (std::uint64_t i = 0; i < 6 * mib / sizeof(std::uint64_t); ++i) grown.push_back(i);
    for (std::uint64_t i = 0; i < grown.size(); ++i) ASSERT_EQ(grown[i], i);
}

// Keeps the calling thread on one CPU of its set while alive, and gives it
// back its set after.
class on_one_cpu {
public:
    on_one_cpu() {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (unsigned c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &before_)) {
                CPU_SET(c, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~on_one_cpu() { sched_setaffinity(0, sizeof before_, &before_); }
    on_one_cpu(const on_one_cpu&) = delete;
    on_one_cpu& operator=(const on_one_cpu&) = delete;

private:
    cpu_set_t before_{};
};

// A forked child that takes two large blocks, one of them a vector's, then
// ends; true when it ended, with status 0, within `limit` (it is killed
// otherwise).
bool child_allocates_and_ends(std::chrono::milliseconds limit) {
    int ended[2];
    if (pipe(ended) != 0) return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ended[0]);
        ::operator delete(::operator new(3 * mib));
        std::vector<std::uint64_t> list;
        list.reserve(mib);
        _exit(0);
    }
    close(ended[1]);
    // The write end closes when the child ends: poll then sees the hang-up.
    pollfd p{ended[0], POLLIN, 0};
    const bool in_time = pid > 0 && poll(&p, 1, static_cast<int>(limit.count())) == 1;
    close(ended[0]);
    if (pid <= 0) return false;
    if (!in_time) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return in_time && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Before, the allocator's lock was taken into the child as it was: a child
// forked while another thread held it waited for it for good in its first
// large new. On one CPU, the threads that churn large blocks (many alive, so
// that finding one takes a while) are often preempted holding the allocator's
// locks, and the forks come between.
TEST(ProgramAllocator, ChildrenOfForkAllocateWhileOtherThreadsChurnLargeBlocks) {
#ifndef PROGRAM_ALLOCATOR_JEMALLOC
    // The C library's malloc (or a sanitizer's): none of the program's own,
    // and on 4 KiB pages each fork copies the page tables of the gigabytes the
    // threads churn, which takes minutes.
    GTEST_SKIP() << "the program's allocator is the system's in this build";
#endif
    const on_one_cpu pinned;
    std::atomic<bool> stop{false};
    std::vector<std::thread> churners;
    for (unsigned t = 0; t < 4; ++t) {
        churners.emplace_back([&stop, t] {
            std::mt19937 random(t);
            std::vector<void*> held(256);
            for (void*& block : held) block = ::operator new(2 * mib);
            while (!stop.load(std::memory_order_relaxed)) {
                void*& block = held[random() % held.size()];
                ::operator delete(block);
                block = ::operator new(2 * mib + random() % (6 * mib));
                ::operator delete(::operator new(64 + random() % 4096));
            }
            for (void* block : held) ::operator delete(block);
        });
    }
    const auto limit = test_support::sanitized ? std::chrono::milliseconds(20'000)
                                               : std::chrono::milliseconds(5'000);
    const int forks = test_support::sanitized ? 100 : 300;  // a sanitizer's fork is slow
    int hung = 0;
    int tried = 0;
    while (tried < forks && hung < 3) {  // a few hangs prove the fault; more only take time
        ++tried;
        if (!child_allocates_and_ends(limit)) ++hung;
    }
    stop = true;
    for (auto& t : churners) t.join();
    EXPECT_EQ(hung, 0) << hung << " of " << tried << " children hung or failed";
}

#ifdef PROGRAM_ALLOCATOR_JEMALLOC
// The settings the program gives jemalloc are the ones it runs with: one that
// is misspelt, or not read at all, is only a line on standard error or not even
// that, and the memory check counts on them.
TEST(ProgramAllocator, JemallocRunsWithTheProgramsSettings) {
    const auto text = [](const char* name) {
        const char* value = nullptr;
        std::size_t size = sizeof value;
        return mallctl(name, &value, &size, nullptr, 0) == 0 ? std::string(value) : "unread";
    };
    const auto number = [](const char* name) {
        ssize_t value = -2;
        std::size_t size = sizeof value;
        return mallctl(name, &value, &size, nullptr, 0) == 0 ? value : -2;
    };
    bool retain = false;
    std::size_t size = sizeof retain;
    ASSERT_EQ(mallctl("opt.retain", &retain, &size, nullptr, 0), 0);
    EXPECT_TRUE(retain);
    EXPECT_EQ(text("opt.thp"), "always");
    EXPECT_EQ(text("opt.metadata_thp"), "auto");
    // Freed pages kept for reuse, never given back by time.
    EXPECT_EQ(number("opt.dirty_decay_ms"), -1);
    EXPECT_EQ(number("opt.muzzy_decay_ms"), -1);
}
#endif

}  // namespace
