// The injector's log (KEYTRIM_INJECT_LOG, see inject.cpp) read back: a line
// "CALL N" for every call a run made, then "fired CALL N" where a rule fired
// on it and "held CALL N" where that rule holds it. The tests name a call in
// either of two spellings: "CALL N" as the log has it, or "CALL:N" as a rule
// and the trace have it ("fsync:3"; a whole rule "CALL:N:ACTION" names its
// call too). Every function here takes either, and this is the one place
// that turns one spelling into the other.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace call_log {

// `call` as the log spells it: "fsync 3". Or the Nth call named `name`.
std::string logged(std::string_view call);
std::string logged(std::string_view name, int n);

// `call` as a rule names it: "fsync:3".
std::string named(std::string_view call);

// The rule that makes `call` do `action` ("hold", "EIO", "SIGKILL", ...):
// "fsync:3:hold". Or the Nth call named `name`.
std::string rule(std::string_view call, std::string_view action);
std::string rule(std::string_view name, int n, std::string_view action);

// One line of a log, its words read.
struct Line {
    std::string mark;  // "" for a call made, "fired" or "held"
    std::string name;  // the kind of call: "fsync"
    int n = 0;         // which call of that kind, counted from 1
    bool made() const { return mark.empty(); }
    std::string call() const { return logged(name, n); }  // "fsync 3"
};

// `call`, in either spelling, read as the line of its making.
Line parse(std::string_view call);

// Every line of a log, in order.
std::vector<Line> lines(const std::string& log);

// The lines of the calls a log shows made, in order: those of the rules
// that fired and of the holds left out.
std::vector<Line> calls(const std::string& log);

// How many calls named `name` a log shows made.
std::size_t count(const std::string& log, std::string_view name);

// Where the first line of `call` with `mark` ("" for its making, "fired"
// or "held") stands in a log: how many lines come before it, or how many
// there are if none is.
std::size_t index_of(const std::string& log, std::string_view call, std::string_view mark = "");

// Whether a log shows a rule fired on `call`, or `call` held.
bool fired(const std::string& log, std::string_view call);
bool held(const std::string& log, std::string_view call);

// What a test made of the call it was given to try (see each_call): it
// made it, as a run reached it; it passed over it, as one of its rules
// already names it; or the run it tried made no such call.
enum class Tried { made, passed_over, not_made };

// Gives `try_call` the calls "CALL:1", "CALL:2", ... of the kind `name`,
// until it answers that a run made no such call: how many it made.
int each_call(std::string_view name, const std::function<Tried(const std::string& call)>& try_call);

// The same for every kind of call, in the order of harness::call_names.
int each_call(const std::function<Tried(const std::string& call)>& try_call);

// Polls the log at `path` until it shows `call` held, for at most about as
// long as the injector holds a call: whether it did.
bool wait_for_hold(const std::filesystem::path& path, std::string_view call);

}  // namespace call_log
