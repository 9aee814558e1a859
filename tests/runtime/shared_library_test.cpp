// The runtime inside shared libraries: plugins that each carry a copy of it,
// loaded apart (dlopen's default) or bound to each other (RTLD_GLOBAL), beside
// the test's own copy. Each copy's combinables and calls must stay exact.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "parallel/parallel.h"

#if defined(__SANITIZE_ADDRESS__)
// Copies bound to each other are, to AddressSanitizer, one variable defined
// twice: so they are, and the test is of what the runtime makes of that.
extern "C" const char* __asan_default_options() { return "detect_odr_violation=0"; }
#endif

namespace {

class plugin {
public:
    plugin(const char* name, int mode)
        : handle_(dlopen((std::string(PLUGIN_DIR) + "/libplugin_" + name + ".so").c_str(),
                         RTLD_NOW | mode)) {
        if (handle_ == nullptr) ADD_FAILURE() << dlerror();
    }
    // Never closed: the copy's workers run its code until the process ends.

    template <typename Function>
    Function* get(const char* symbol) const {
        return handle_ != nullptr ? reinterpret_cast<Function*>(dlsym(handle_, symbol)) : nullptr;
    }

    void* make(long amount) const { return get<void*(long)>("plugin_make")(amount); }
    void add(void* made, long amount) const { get<void(void*, long)>("plugin_add")(made, amount); }
    long total(void* made) const { return get<long(void*)>("plugin_total")(made); }
    void drop(void* made) const { get<void(void*)>("plugin_drop")(made); }
    std::uint64_t sum(std::uint64_t n) const {
        return get<std::uint64_t(std::uint64_t)>("plugin_sum")(n);
    }

private:
    void* handle_;
};

// Two copies once shared the threads' caches but not the records of which
// combinable owns which place in them: "a's combinable 102 (want 2), b's 0
// (want 100)".
void check_copies(const plugin& a, const plugin& b) {
    Concurrency::combinable<long> ours;
    void* in_a = a.make(2);
    void* in_b = b.make(100);
    ours.local() += 7;
    for (int k = 0; k < 10; ++k) {
        a.add(in_a, 1);
        b.add(in_b, 1);
        ours.local() += 1;
    }
    EXPECT_EQ(a.total(in_a), 12);
    EXPECT_EQ(b.total(in_b), 110);
    EXPECT_EQ(ours.combine(std::plus<long>()), 17);
    // A new combinable in one copy, where an old one stood in that copy.
    a.drop(in_a);
    void* again = b.make(5);
    EXPECT_EQ(b.total(again), 5);
    EXPECT_EQ(b.total(in_b), 110);
    b.drop(again);
    b.drop(in_b);

    // Loops in every copy at once, each on its own workers or the same ones.
    constexpr std::uint64_t n = 1'000'000;
    std::uint64_t from_a = 0;
    std::uint64_t from_b = 0;
    std::thread on_a([&] { from_a = a.sum(n); });
    std::thread on_b([&] { from_b = b.sum(n); });
    Concurrency::combinable<std::uint64_t> sums;
    Concurrency::parallel_for(std::uint64_t{1}, n + 1, [&](std::uint64_t i) { sums.local() += i; });
    on_a.join();
    on_b.join();
    EXPECT_EQ(from_a, n * (n + 1) / 2);
    EXPECT_EQ(from_b, n * (n + 1) / 2);
    EXPECT_EQ(sums.combine(std::plus<std::uint64_t>()), n * (n + 1) / 2);
}

TEST(SharedLibraries, CopiesLoadedApartEachStayExact) {
    const plugin a("a", RTLD_LOCAL);
    const plugin b("b", RTLD_LOCAL);
    check_copies(a, b);
}

TEST(SharedLibraries, CopiesBoundToEachOtherStayExact) {
    const plugin c("c", RTLD_GLOBAL);
    const plugin d("d", RTLD_GLOBAL);
    check_copies(c, d);
}

}  // namespace
