#pragma once
#include <cstddef>

namespace quillan::foundation {

// Rooms carved one after another from shared blocks rather than allocated one by one, for what is
// made by the thousand and mostly let go of together (a document's dictionaries, a feed's store
// objects): the heap's bookkeeping for each small block cost more than making the thing in it.
// A block is given back when the last room taken from it is, on whichever thread that happens;
// the arena itself belongs to one maker, is used by one thread at a time, and holds only the
// block it is filling.
class BlockArena {
public:
    struct Block;
    // Rooms are aligned to this.
    static constexpr std::size_t kAlignment = 16;

    // Blocks of `blockBytes`. A room larger than an eighth of that gets none of a shared block:
    // such are few, and one of them kept long would keep the rest of its block with it.
    explicit BlockArena(std::size_t blockBytes) noexcept : blockBytes_(blockBytes) {}
    BlockArena(const BlockArena&) = delete;
    BlockArena& operator=(const BlockArena&) = delete;
    ~BlockArena();

    // Room for `bytes` in the block being filled, and that block; null when the room is too large
    // to share a block (the caller allocates it on its own).
    void* take(std::size_t bytes, Block*& block);
    // A room taken from `block` that is no longer used. Its first `bytes` are marked gone for
    // the address checker (the room is never handed out again).
    static void giveBack(Block* block, void* room, std::size_t bytes) noexcept;

private:
    // Lets go of the block being filled: it goes once every room taken from it is back.
    void retire() noexcept;

    std::size_t blockBytes_;
    Block* block_ = nullptr;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t handed_ = 0; // rooms taken from block_
};

} // namespace quillan::foundation
