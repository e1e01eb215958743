// What the fuzz targets share: a finding stops the run at once (libFuzzer
// keeps the input that caused it), whether it is a failed check of the
// target, a failure the driver fixture reports, or a verifier report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzsupport {

// Prints "finding: <what>" and aborts.
[[noreturn]] void Finding(const std::string& what);

// From here on, every failure reported through GoogleTest (the driver
// fixture reports that way) and every verifier report is a finding.
void FailuresAreFindings();

// Takes bytes off the front of the fuzzer's input; past its end every
// value is zero, so that any input is a whole, valid script.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return offset_ >= size_; }
    std::size_t Remaining() const { return Empty() ? 0 : size_ - offset_; }
    std::uint8_t Byte();
    std::uint16_t Word();
    std::uint32_t Long();
    // Up to `count` bytes (fewer at the end of the input).
    std::vector<std::uint8_t> Bytes(std::size_t count);
    std::vector<std::uint8_t> Rest() { return Bytes(Remaining()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace fuzzsupport
