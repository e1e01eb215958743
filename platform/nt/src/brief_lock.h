// A lock for the kernel's books (the IRP, MDL and pool tables, the block
// store), held for a few dozen instructions at a time by the thread sending
// requests and the thread completing them. Waiting for it spins a little
// before it gives the processor away, so that the two rarely put each other
// to sleep, which a plain mutex does on every collision.
#pragma once

#include <atomic>
#include <thread>

namespace ntk::detail {

// Tells the processor the thread is spinning on a lock held elsewhere.
inline void CpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

class BriefLock {
public:
    void lock()
    {
        for (unsigned attempt = 0;; ++attempt) {
            if (!locked_.exchange(true, std::memory_order_acquire)) return;
            while (locked_.load(std::memory_order_relaxed)) {
                if (attempt < 128) {
                    CpuPause();
                    ++attempt;
                } else {
                    std::this_thread::yield();  // its holder may have been preempted
                }
            }
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

}  // namespace ntk::detail
