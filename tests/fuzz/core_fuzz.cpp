// libFuzzer target for the core: on every input, locating and cleaning keep
// all the promises that the model checks, and so does the undo record of
// the repair. A finding aborts the run.
#include "model.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The model is quadratic; long inputs add time, not new roads.
    if (size > 4096)
        return -1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto broken = broken_promise(text);
    if (!broken)
        broken = broken_record_promise(text, size);
    if (broken) {
        std::fprintf(stderr, "%s\n", broken->c_str());
        std::abort();
    }
    return 0;
}
