/*
 * Edits strings where they stand and never makes them longer, so the caller's writable buffer is
 * enough; upper_cased edits its own copy.
 */
#include <kxboard/toolkit/utility.h>

#include <cstring>

#include <kxboard/platform/dos.h>

namespace kxboard {

char* strip_newline(char* text) {
    const std::size_t length = std::strlen(text);
    if (length > 0 && text[length - 1] == '\n') text[length - 1] = '\0';
    return text;
}

char* trim_spaces(char* text) {
    std::size_t length = std::strlen(text);
    while (length > 0 && text[length - 1] == ' ') text[--length] = '\0';
    // Text of spaces alone is already empty here, so this scan stops at the NUL.
    std::size_t lead = 0;
    while (text[lead] == ' ') ++lead;
    // The NUL moves too: "  ab" has length 4 and lead 2, so 3 bytes move, between overlapping
    // ranges.
    if (lead > 0) std::memmove(text, text + lead, length - lead + 1);
    return text;
}

char* upper_case(char* text) {
    for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(dos::upper(static_cast<unsigned char>(*p)));
    return text;
}

std::string upper_cased(std::string text) {
    upper_case(text.data());
    return text;
}

char* proper_case(char* text) {
    bool in_word = false;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == ' ') {
            in_word = false;
        } else {
            // Without the cast, bytes from 0x80 up would be negative where char is signed.
            const int c = static_cast<unsigned char>(*p);
            *p = static_cast<char>(in_word ? dos::lower(c) : dos::upper(c));
            in_word = true;
        }
    }
    return text;
}

}  // namespace kxboard
