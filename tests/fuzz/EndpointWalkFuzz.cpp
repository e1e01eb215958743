// The editor's endpoint walk over a 256-byte descriptor buffer of any
// content. The buffer is allocated at exactly 256 bytes, so that the address
// sanitizer stops a walk that reads past it; an answer of "found" must name
// bulk endpoints that the chain of descriptors really holds.
#include "FuzzSupport.h"

#include <UsbConnection.h>

#include <cstring>
#include <memory>

using fuzzsupport::Finding;

namespace {

// Whether the chain of descriptors from offset 0 (each one's bLength on to
// the next) reaches a bulk endpoint descriptor with this direction and
// number before the first one of the other kind ends the answer.
bool ChainHoldsBulkEndpoint(const std::uint8_t* buffer, bool in, std::uint8_t number)
{
    std::uint32_t offset = 0;
    while (offset + 4 <= DESCRIPTOR_BUFFER_SIZE) {
        const std::uint8_t* descriptor = buffer + offset;
        if (descriptor[0] == 0 || descriptor[1] == 0) return false;
        if (descriptor[1] == 5 && (descriptor[3] & 3) == 2 && ((descriptor[2] & 0x80) != 0) == in)
            return (descriptor[2] & 0x1F) == number;
        offset += descriptor[0];
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[DESCRIPTOR_BUFFER_SIZE]);
    std::memset(buffer.get(), 0, DESCRIPTOR_BUFFER_SIZE);
    std::memcpy(buffer.get(), data, size < DESCRIPTOR_BUFFER_SIZE ? size : DESCRIPTOR_BUFFER_SIZE);
    std::uint8_t before[DESCRIPTOR_BUFFER_SIZE];
    std::memcpy(before, buffer.get(), DESCRIPTOR_BUFFER_SIZE);

    std::uint8_t inNumber = 0x55;
    std::uint8_t outNumber = 0x55;
    const std::int32_t found = FindBulkEndpoints(buffer.get(), inNumber, outNumber);

    if (std::memcmp(before, buffer.get(), DESCRIPTOR_BUFFER_SIZE) != 0)
        Finding("the walk changed the descriptor buffer");
    if (found != 0 && found != 1) Finding("the walk answered neither 0 nor 1");
    if (found == 1) {
        if (inNumber == 0 || inNumber > 0x1F || outNumber == 0 || outNumber > 0x1F)
            Finding("a found pair with an endpoint number outside 1..31");
        if (!ChainHoldsBulkEndpoint(buffer.get(), true, inNumber))
            Finding("the bulk-in endpoint found is not the chain's first bulk-in endpoint");
        if (!ChainHoldsBulkEndpoint(buffer.get(), false, outNumber))
            Finding("the bulk-out endpoint found is not the chain's first bulk-out endpoint");
    } else {
        const bool inSet = inNumber != ENDPOINT_NOT_FOUND;
        const bool outSet = outNumber != ENDPOINT_NOT_FOUND;
        if (inSet && !ChainHoldsBulkEndpoint(buffer.get(), true, inNumber))
            Finding("a bulk-in number handed out that the chain does not hold");
        if (outSet && !ChainHoldsBulkEndpoint(buffer.get(), false, outNumber))
            Finding("a bulk-out number handed out that the chain does not hold");
    }
    return 0;
}
