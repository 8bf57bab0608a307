// textClean: reading text from outside (a unit id, a file or device name,
// an error line) as UTF-8, byte by byte, without trusting it to be valid.
// The JSON writer uses it to pass well-formed sequences through and to
// replace what is not.
#pragma once

#include <string_view>

// The length of the well-formed UTF-8 sequence at text[i] (1 to 4), or, as
// a negative number, the length of the maximal ill-formed part to replace
// there (at least 1): the lead byte and the continuation bytes that could
// still have begun a valid sequence. The ranges are those of the Unicode
// table of well-formed byte sequences, which excludes overlong forms,
// surrogates and code points past U+10FFFF. i must be below text.size().
int textClean_utf8Sequence(std::string_view text, size_t i);
