// Keeping the undo record of a rewrite on the disk, and acting on one that
// a stopped run left behind. A record of up to 64 KiB is an extended
// attribute of the request itself; a larger one, or one the file system
// will not take as an attribute, is a journal file beside the request,
// named after it, which the attribute then points at where it can.
#pragma once

#include "core.hpp"
#include "io.hpp"
#include "record.hpp"
#include "request.hpp"
#include "rewrite.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace keytrim {

// The journal of a request: "NAME.keytrim-undo" beside the file that `path`
// names once symbolic links are resolved.
std::string journal_path(const char* path);

// Where the record of one rewrite is kept, if anywhere.
class Undo {
public:
    enum class Where { nowhere, attribute, journal };

    // What guards the rewrite: the record, where one is on the disk.
    Guard guard() const noexcept
    {
        return where_ != Where::nowhere ? Guard::record : Guard::data_flush;
    }

    // Removes the record; once the repaired file is on the disk it is not
    // needed, and should its removal be lost in a crash, the next run finds
    // the file repaired and the record still fitting, and repairs it again.
    std::optional<Failure> drop() noexcept;

private:
    friend Outcome<Undo> store(int fd, const char* path, const Loaded& loaded,
                               const Change& change);
    Undo(int fd, Where where, std::string journal, bool pointer) noexcept;

    int fd_;
    Where where_;
    std::string journal_;
    bool pointer_;  // the file's attribute points at the journal
};

// The bytes a record of `change` takes.
std::uint64_t record_size(const Change& change) noexcept;

// Stores the record of `change` and makes it durable, before a byte of the
// file is written. Where no record can be had for lack of support or of
// rights, the rewrite goes ahead without one; for lack of space it fails.
Outcome<Undo> store(int fd, const char* path, const Loaded& loaded, const Change& change);

// Looks for a record that a stopped run left for the file open on `fd`.
// If the file is in a state that run could have left, its old bytes are
// put back and made durable; either way the record is removed then, so
// that the repair starts from the file as it was before that run.
std::optional<Failure> recover(int fd, const char* path);

}  // namespace keytrim
