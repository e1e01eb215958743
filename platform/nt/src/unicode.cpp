// Counted strings and the debugger print.
#include "internal.h"

#include <cstdarg>
#include <cstdio>

using namespace ntk;
using namespace ntk::detail;

extern "C" {

// The result borrows SourceString instead of copying it, so the source must stay alive and
// unchanged for as long as the counted string is used. A null source gives an empty string with a
// null buffer.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    std::size_t length = std::char_traits<char16_t>::length(SourceString);
    // A counted string holds at most 32766 characters; longer sources are
    // cut, as the platform does.
    constexpr std::size_t MaximumCharacters = 0xFFFE / sizeof(WCHAR) - 1;
    if (length > MaximumCharacters) length = MaximumCharacters;
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    // MaximumLength also counts the terminator: "abc" gives Length 6 and MaximumLength 8. At the
    // limit of 32766 characters the two are 65532 and 65534, which still fit a USHORT.
    DestinationString->MaximumLength = static_cast<USHORT>((length + 1) * sizeof(WCHAR));
}

VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!SourceString || !SourceString->Buffer) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength;
    // Rounding down to an even count keeps half a character from being copied: room for 7 bytes
    // takes 6.
    bytes = static_cast<USHORT>(bytes & ~static_cast<USHORT>(1));
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // The terminator is written only when it fits. A destination filled to the brim has none, so
    // readers must go by Length.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
}

VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    VerifyPassive("RtlFreeUnicodeString");
    if (UnicodeString->Buffer) FreePool(UnicodeString->Buffer, "RtlFreeUnicodeString");
    // Clearing the fields makes a second call on the same string do nothing.
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length != String2->Length) return FALSE;
    // Only A to Z are folded; every other character must match exactly, even when case is ignored.
    auto lower = [](WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c; };
    for (USHORT i = 0; i < String1->Length / sizeof(WCHAR); ++i) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive ? lower(a) != lower(b) : a != b) return FALSE;
    }
    return TRUE;
}

SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    auto a = static_cast<const unsigned char*>(Source1);
    auto b = static_cast<const unsigned char*>(Source2);
    // The result is the number of leading bytes that agree, not an ordering: the blocks are equal
    // when it equals Length.
    SIZE_T same = 0;
    while (same < Length && a[same] == b[same]) ++same;
    return same;
}

ULONG DbgPrint(const char* Format, ...)
{
    va_list arguments;
    va_start(arguments, Format);
    std::vfprintf(stderr, Format, arguments);
    va_end(arguments);
    return 0;
}

}  // extern "C"
