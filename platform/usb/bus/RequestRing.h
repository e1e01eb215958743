// A pipe's queue of requests: a ring over one array that keeps its size
// once grown, so that a long transfer flowing through the queue allocates
// nothing (a deque frees and allocates a block every few requests). Not
// synchronised: the bus guards its queues with its own lock.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace usbbus::detail {

template <typename T>
class RequestRing {
public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    T& operator[](std::size_t index) { return slots_[Slot(index)]; }
    const T& operator[](std::size_t index) const { return slots_[Slot(index)]; }

    void push_back(const T& value)
    {
        GrowIfFull();
        slots_[Slot(count_)] = value;
        ++count_;
    }

    void push_front(const T& value)
    {
        GrowIfFull();
        head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
        slots_[head_] = value;
        ++count_;
    }

    void pop_front()
    {
        slots_[head_] = T{};
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
    }

    // Takes out the entry at `index`; those after it move up one place.
    void EraseAt(std::size_t index)
    {
        for (std::size_t i = index; i + 1 < count_; ++i) (*this)[i] = std::move((*this)[i + 1]);
        (*this)[count_ - 1] = T{};
        --count_;
    }

private:
    std::size_t Slot(std::size_t index) const { return (head_ + index) & (slots_.size() - 1); }

    // Capacities are powers of two, so that a slot is a mask away.
    void GrowIfFull()
    {
        if (count_ < slots_.size()) return;
        std::vector<T> grown(slots_.empty() ? 16 : 2 * slots_.size());
        for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move((*this)[i]);
        slots_.swap(grown);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace usbbus::detail
