// Bytes spelled in hex, two digits a byte, as the injector's trace writes
// them and as the tests keep the records of earlier runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace test {

// The bytes that `hex` spells; a last odd digit is left out.
inline std::string unhex(std::string_view hex)
{
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return bytes;
}

}  // namespace test
