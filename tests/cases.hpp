// The documented examples of the repair and the edges around the markers
// and the value's last byte, as texts before and after. The core's test
// repairs each text, the program's test each file, so the two never
// drift apart.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cases {

struct Case {
    std::string before;
    std::optional<std::string> after;  // nothing: no marker, the text is refused
};

// clang-format off
inline const std::vector<Case> documented = {
    {"CN=x\nSPKAC=AB CD\nEF\n", "CN=x\nSPKAC=ABCDEF\n"},
    {"SPKAC = AB\n", "SPKAC = AB\n"},
    {"SPKAC =AB\n", "SPKAC =AB\n"},
    {"SPKAC =\nAB\nCD\n", "SPKAC =\nABCD\n"},
    {"SPKAC= AB \r\n", "SPKAC=AB\n"},
    {"SPKAC=AB\n\n\n", "SPKAC=AB\n"},
    {"SPKAC=AB C", "SPKAC=ABC"},
    {"SPKAC=ABC ", "SPKAC=ABC "},
    {"SPKAC=", "SPKAC="},
    {"SPKAC =A", "SPKAC =A"},
    {"SPKAC =", "SPKAC ="},
    {"SPKAC=\n", "SPKAC=\n"},
    {"SPKAC=  ", "SPKAC= "},
    {"x SPKAC=1 2\ny SPKAC = 3 4\n", "x SPKAC=1 2\ny SPKAC = 34\n"},
    {"XSPKAC=A B\n", "XSPKAC=AB\n"},
    {"SPKAC=AB\nemail=x y\n", "SPKAC=ABemail=xy\n"},
    // All six whitespace bytes, CR inside the value too.
    {"SPKAC=A\tB\vC\fD\n", "SPKAC=ABCD\n"},
    {"SPKAC=A\tB\vC\fD\rE\n", "SPKAC=ABCDE\n"},
    // High bytes are not whitespace, in the head or the value.
    {"SPKAC=A\xa0" "B\x85\xff \n", "SPKAC=A\xa0" "B\x85\xff\n"},
    {"CN=\xc3\xa9\nSPKAC=A\xa0 B\xff\n", "CN=\xc3\xa9\nSPKAC=A\xa0" "B\xff\n"},
    // NUL is a byte like any other, in the head, in the value, last.
    {std::string("N=\0\nSPKAC=A\0 B\0\n", 16), std::string("N=\0\nSPKAC=A\0B\0\n", 15)},
    {std::string("CN=\0\nSPKAC=A\0 B\n", 15), std::string("CN=\0\nSPKAC=A\0B\n", 14)},
    {"spkac=AB\n", std::nullopt},
    {"SPKAC  =AB\n", std::nullopt},
    {"CN=x\n", std::nullopt},
    {"", std::nullopt},
};
// clang-format on

}  // namespace cases
