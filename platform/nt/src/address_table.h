// A table from addresses to small records, for the kernel's books on pool
// blocks, IRPs and MDLs: open addressing with linear probing in one array,
// so that adding and removing an entry allocates nothing once the table has
// grown to its working size. Not synchronised: each user guards its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ntk::detail {

template <typename Value>
class AddressTable {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The value of `key`, or null.
    Value* Find(const void* key)
    {
        if (slots_.empty()) return nullptr;
        for (std::size_t index = Home(key);; index = Next(index)) {
            Slot& slot = slots_[index];
            if (slot.key == key) return &slot.value;
            if (!slot.key) return nullptr;
        }
    }

    // Adds or replaces the value of `key` (never null).
    void Insert(const void* key, const Value& value)
    {
        // At most half full: a transfer far ahead of its completions keeps
        // thousands of entries alive, and probes stay short only well below
        // the table's size.
        if ((size_ + 1) * 2 > slots_.size()) Grow();
        for (std::size_t index = Home(key);; index = Next(index)) {
            Slot& slot = slots_[index];
            if (slot.key == key) {
                slot.value = value;
                return;
            }
            if (!slot.key) {
                slot.key = key;
                slot.value = value;
                ++size_;
                return;
            }
        }
    }

    // Takes `key` out; false when it is not there. Its value goes to `taken`.
    bool Erase(const void* key, Value* taken = nullptr)
    {
        if (slots_.empty()) return false;
        std::size_t index = Home(key);
        for (;; index = Next(index)) {
            if (slots_[index].key == key) break;
            if (!slots_[index].key) return false;
        }
        if (taken) *taken = slots_[index].value;
        // Backward shift: entries after the hole that would no longer be
        // found from their home move into it.
        std::size_t hole = index;
        for (std::size_t next = Next(hole); slots_[next].key; next = Next(next)) {
            const std::size_t home = Home(slots_[next].key);
            const bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
            if (movable) {
                slots_[hole] = slots_[next];
                hole = next;
            }
        }
        slots_[hole] = Slot{};
        --size_;
        return true;
    }

    // Calls f(key, value) for every entry; f must not change the table.
    template <typename F>
    void ForEach(F&& f)
    {
        for (Slot& slot : slots_)
            if (slot.key) f(slot.key, slot.value);
    }

private:
    struct Slot {
        const void* key = nullptr;
        Value value{};
    };

    std::size_t Home(const void* key) const
    {
        auto bits = reinterpret_cast<std::uintptr_t>(key);
        bits ^= bits >> 17;
        bits *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(bits >> 20) & (slots_.size() - 1);
    }
    std::size_t Next(std::size_t index) const { return (index + 1) & (slots_.size() - 1); }

    void Grow()
    {
        std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
        old.swap(slots_);
        size_ = 0;
        for (Slot& slot : old)
            if (slot.key) Insert(slot.key, slot.value);
    }

    std::vector<Slot> slots_;
    std::size_t size_ = 0;
};

}  // namespace ntk::detail
