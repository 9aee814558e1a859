// Our own operator new and delete, in every build: blocks of 2 MiB and more
// mapped on huge-page boundaries, the rest from malloc. What any program
// allocator must do is in allocator_test.cpp.
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "app/large_blocks.h"

namespace {

using large_blocks::huge_page;

bool on_a_boundary(const void* block, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(block) % alignment == 0;
}

TEST(LargeBlocks, BlocksFromTwoMegabytesUpStartOnAHugePage) {
    for (const std::size_t size : {huge_page, huge_page + 1, 3 * huge_page - 8, 64 * huge_page}) {
        SCOPED_TRACE(size);
        void* block = ::operator new(size);
        EXPECT_TRUE(on_a_boundary(block, huge_page));
        static_cast<char*>(block)[size - 1] = 1;  // the whole size is there
        ::operator delete(block);
    }
    const auto array = std::make_unique<char[]>(huge_page);  // new[] and delete[]
    EXPECT_TRUE(on_a_boundary(array.get(), huge_page));
    // Alignments past a huge page are mapped on their own boundary.
    void* aligned = ::operator new (huge_page, std::align_val_t{8 * huge_page});
    EXPECT_TRUE(on_a_boundary(aligned, 8 * huge_page));
    ::operator delete (aligned, std::align_val_t{8 * huge_page});
    std::vector<std::uint64_t> grown;
    for (std::uint64_t i = 0; i < 3 * huge_page / sizeof(std::uint64_t); ++i) grown.push_back(i);
    EXPECT_TRUE(on_a_boundary(grown.data(), huge_page));
}

// Before, a size near the largest rounded up to 0 bytes, which map() padded
// to a huge page, trimmed away whole and returned as a block.
TEST(LargeBlocks, MapRefusesSizesWhosePaddedMappingCannotFit) {
    constexpr std::size_t largest = std::numeric_limits<std::size_t>::max();
    struct row {
        std::size_t bytes;
        std::size_t alignment;
    };
    const row rows[] = {
        {0, huge_page},
        {largest / huge_page * huge_page, huge_page},              // its padding wraps
        {largest / huge_page * huge_page - huge_page, huge_page},  // fits, but no system has it
        {std::size_t{1} << 63, std::size_t{1} << 63},
        {huge_page, std::size_t{1} << 63},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.bytes << " on " << r.alignment);
        EXPECT_THROW(static_cast<void>(large_blocks::map(r.bytes, r.alignment)), std::bad_alloc);
    }
    void* block = large_blocks::map(huge_page);
    EXPECT_TRUE(on_a_boundary(block, huge_page));
    static_cast<char*>(block)[huge_page - 1] = 1;
    large_blocks::unmap(block, huge_page);
}

}  // namespace
