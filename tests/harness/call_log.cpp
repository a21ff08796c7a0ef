// Reading the injector's log back; see call_log.hpp.
#include "call_log.hpp"

#include "calls.hpp"
#include "support.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <sstream>
#include <utility>

namespace call_log {
namespace {

// The name and the N of a call in either spelling, the N as written.
std::pair<std::string_view, std::string_view> split(std::string_view call)
{
    const auto at = call.find_first_of(" :");
    if (at == std::string_view::npos)
        return {call, {}};
    const auto n = call.substr(at + 1);
    return {call.substr(0, at), n.substr(0, n.find(':'))};
}

}  // namespace

std::string logged(std::string_view call)
{
    const auto [name, n] = split(call);
    return std::string(name) + " " + std::string(n);
}

std::string logged(std::string_view name, int n)
{
    return std::string(name) + " " + std::to_string(n);
}

std::string named(std::string_view call)
{
    const auto [name, n] = split(call);
    return std::string(name) + ":" + std::string(n);
}

std::string rule(std::string_view call, std::string_view action)
{
    return named(call) + ":" + std::string(action);
}

std::string rule(std::string_view name, int n, std::string_view action)
{
    return rule(logged(name, n), action);
}

Line parse(std::string_view call)
{
    const auto [name, n] = split(call);
    Line line{.name = std::string(name)};
    std::from_chars(n.data(), n.data() + n.size(), line.n);
    return line;
}

std::vector<Line> lines(const std::string& log)
{
    std::vector<Line> read;
    std::istringstream all(log);
    for (std::string text; std::getline(all, text);) {
        std::istringstream words(text);
        Line line;
        words >> line.name;
        if (line.name == "fired" || line.name == "held") {
            line.mark = std::move(line.name);
            words >> line.name;
        }
        words >> line.n;
        read.push_back(std::move(line));
    }
    return read;
}

std::vector<Line> calls(const std::string& log)
{
    std::vector<Line> made = lines(log);
    std::erase_if(made, [](const Line& l) { return !l.made(); });
    return made;
}

std::size_t count(const std::string& log, std::string_view name)
{
    const auto made = calls(log);
    return static_cast<std::size_t>(
        std::count_if(made.begin(), made.end(), [&](const Line& l) { return l.name == name; }));
}

std::size_t index_of(const std::string& log, std::string_view call, std::string_view mark)
{
    const auto all = lines(log);
    const std::string at = logged(call);
    return static_cast<std::size_t>(
        std::find_if(all.begin(), all.end(),
                     [&](const Line& l) { return l.mark == mark && l.call() == at; }) -
        all.begin());
}

bool fired(const std::string& log, std::string_view call)
{
    return log.find("fired " + logged(call) + "\n") != std::string::npos;
}

bool held(const std::string& log, std::string_view call)
{
    return log.find("held " + logged(call) + "\n") != std::string::npos;
}

int each_call(std::string_view name, const std::function<Tried(const std::string& call)>& try_call)
{
    int made = 0;
    for (int n = 1;; ++n) {
        const Tried tried = try_call(std::string(name) + ":" + std::to_string(n));
        if (tried == Tried::not_made)
            return made;
        made += tried == Tried::made ? 1 : 0;
    }
}

int each_call(const std::function<Tried(const std::string& call)>& try_call)
{
    int made = 0;
    for (const std::string_view name : harness::call_names)
        made += each_call(name, try_call);
    return made;
}

bool wait_for_hold(const std::filesystem::path& path, std::string_view call)
{
    for (int i = 0; i < 30000; ++i) {
        if (std::filesystem::exists(path) && held(test::read_file(path), call))
            return true;
        const timespec ms{0, 1000000};
        ::nanosleep(&ms, nullptr);
    }
    return false;
}

}  // namespace call_log
