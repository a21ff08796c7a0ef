// The core alone: locating and cleaning a request's value, in bytes per
// second, on requests of 1 KiB, 1 MiB and 64 MiB whose value is wrapped at
// 64 columns with CR LF, as they come in.
#include "core.hpp"
#include "model.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string request(std::size_t size)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text = "CN=Test Request\r\nemailAddress=ca@example.org\r\nSPKAC=";
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += alphabet[(i * 7 + i / 64) % alphabet.size()];
        if (i % 64 == 63)
            text += "\r\n";
    }
    text.resize(size - 2);
    return text + "\r\n";
}

void locate_and_clean(benchmark::State& state)
{
    const std::string text = request(static_cast<std::size_t>(state.range(0)));
    std::string out(text.size(), '\0');
    for (auto _ : state) {
        const std::size_t head_len = *whole::locate(text);
        const std::string_view value = std::string_view(text).substr(head_len);
        const std::size_t first = head_len + keytrim::first_change(value);
        benchmark::DoNotOptimize(keytrim::clean(std::string_view(text).substr(first), out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(locate_and_clean)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK_MAIN();
