#include "platform/foundation/BlockArena.h"

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <new>
#include <utility>

namespace quillan::foundation {

struct BlockArena::Block {
    // The rooms still in use, plus what the arena holds while it fills the block.
    std::atomic<std::size_t> live;
    std::size_t bytes;
};

namespace {

// The block's own counter, rounded up so that the rooms after it stay aligned.
constexpr std::size_t kBlockHeaderBytes = 64;
static_assert(sizeof(BlockArena::Block) <= kBlockHeaderBytes && kBlockHeaderBytes % BlockArena::kAlignment == 0);
// Counted for the arena while it fills a block, so that handing out room needs no atomic
// operation: the arena gives back what it did not hand out when it lets go.
constexpr std::size_t kArenaHeld = std::size_t{1} << 40;

constexpr std::size_t aligned(std::size_t bytes) { return (bytes + BlockArena::kAlignment - 1) & ~(BlockArena::kAlignment - 1); }

void freeBlock(BlockArena::Block* block) noexcept {
    ASAN_UNPOISON_MEMORY_REGION(block, block->bytes);
    block->~Block();
    ::operator delete(static_cast<void*>(block));
}

} // namespace

BlockArena::~BlockArena() { retire(); }

void* BlockArena::take(std::size_t bytes, Block*& block) {
    bytes = aligned(bytes);
    if (bytes > blockBytes_ / 8) return nullptr;
    if (left_ < bytes) {
        retire();
        void* raw = ::operator new(blockBytes_);
        block_ = new (raw) Block{{kArenaHeld}, blockBytes_};
        next_ = static_cast<char*>(raw) + kBlockHeaderBytes;
        left_ = blockBytes_ - kBlockHeaderBytes;
        ASAN_POISON_MEMORY_REGION(next_, left_);
    }
    void* room = next_;
    ASAN_UNPOISON_MEMORY_REGION(room, bytes);
    next_ += bytes;
    left_ -= bytes;
    ++handed_;
    block = block_;
    return room;
}

void BlockArena::retire() noexcept {
    if (!block_) return;
    const std::size_t unused = kArenaHeld - handed_;
    Block* block = std::exchange(block_, nullptr);
    next_ = nullptr;
    left_ = 0;
    handed_ = 0;
    if (block->live.fetch_sub(unused, std::memory_order_acq_rel) == unused) freeBlock(block);
}

void BlockArena::giveBack(Block* block, void* room, std::size_t bytes) noexcept {
    // A use of what was in the room is caught where the address checker looks.
    ASAN_POISON_MEMORY_REGION(room, bytes);
    (void)room;
    (void)bytes;
    if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) freeBlock(block);
}

} // namespace quillan::foundation
