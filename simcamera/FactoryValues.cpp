#include <simcamera/SimCamera.h>

namespace simcamera {

Values FactoryValues()
{
    Values values{};
    // Calibration figures of a camera that passed its adjustment: small
    // positive and negative numbers that differ from item to item, so that a
    // value landing in the wrong item shows.
    for (std::size_t i = 0; i < VALUE_COUNT; ++i) values[i] = static_cast<std::int32_t>((i * 37) % 211) - 60;
    // Unused (reserved) items read as zero.
    values[22] = 0;
    for (std::size_t i = 25; i <= 36; ++i) values[i] = 0;
    for (std::size_t i = 138; i <= 157; ++i) values[i] = 0;
    values[416] = 0;
    // Every factory adjustment step passed.
    for (std::size_t i = FIRST_RESULT_FLAG; i <= LAST_RESULT_FLAG; ++i) values[i] = 1;
    values[SERIAL_NUMBER_ITEM] = 20261216;
    return values;
}

}  // namespace simcamera
