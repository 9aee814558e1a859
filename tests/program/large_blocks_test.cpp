// The program's operator new and delete: blocks of 2 MiB and more mapped on
// huge-page boundaries, the rest from malloc, each form of delete freeing
// what its new made.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "app/large_blocks.h"

namespace {

using large_blocks::huge_page;

bool on_a_huge_page_boundary(const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) % huge_page == 0;
}

// The sized delete, where the compiler has it (clang before 19 only on request).
void delete_sized(void* block, [[maybe_unused]] std::size_t size) {
#ifdef __cpp_sized_deallocation
    ::operator delete(block, size);
#else
    ::operator delete(block);
#endif
}

TEST(LargeBlocks, BlocksFromTwoMegabytesUpStartOnAHugePage) {
    for (const std::size_t size : {huge_page, huge_page + 1, 3 * huge_page - 8, 64 * huge_page}) {
        SCOPED_TRACE(size);
        void* block = ::operator new(size);
        EXPECT_TRUE(on_a_huge_page_boundary(block));
        static_cast<char*>(block)[size - 1] = 1;  // the whole size is there
        delete_sized(block, size);
    }
    const auto array = std::make_unique<char[]>(huge_page);  // new[] and delete[]
    EXPECT_TRUE(on_a_huge_page_boundary(array.get()));
}

// Blocks of both kinds alive at once, freed in a seeded random order through
// sized and unsized delete: each kind must go back where it came from (a
// mapped block given to free, or a malloc'd one unmapped, crashes or shows
// under the sanitizers).
TEST(LargeBlocks, EachDeleteFreesWhatItsNewMade) {
    constexpr unsigned seed = 20261223;
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    struct made {
        void* block;
        std::size_t size;
    };
    std::vector<made> blocks;
    for (int k = 0; k < 64; ++k) {
        const std::size_t size = k % 2 == 0 ? huge_page * (1 + random() % 3) : 16 + random() % 4096;
        blocks.push_back({::operator new(size), size});
        static_cast<char*>(blocks.back().block)[0] = static_cast<char>(k);
    }
    std::shuffle(blocks.begin(), blocks.end(), random);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        if (k % 2 == 0) {
            ::operator delete(blocks[k].block);
        } else {
            delete_sized(blocks[k].block, blocks[k].size);
        }
    }
    // A vector grown through the sizes above keeps every element.
    std::vector<std::uint64_t> grown;
    for (std::uint64_t i = 0; i < 3 * huge_page / sizeof(std::uint64_t); ++i) grown.push_back(i);
    EXPECT_TRUE(on_a_huge_page_boundary(grown.data()));
    for (std::uint64_t i = 0; i < grown.size(); ++i) ASSERT_EQ(grown[i], i);
}

// A failed mapping calls the new handler, as the standard operator new does,
// and throws bad_alloc once there is none.
TEST(LargeBlocks, ATooLargeBlockCallsTheNewHandlerThenThrows) {
    static int calls = 0;
    calls = 0;
    const std::new_handler previous = std::set_new_handler([] {
        if (++calls == 2) std::set_new_handler(nullptr);
    });
    EXPECT_THROW(static_cast<void>(::operator new (std::size_t{1} << 62)), std::bad_alloc);
    std::set_new_handler(previous);
    EXPECT_EQ(calls, 2);
}

}  // namespace
