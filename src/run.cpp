// Taking a request in hand: each step of the run's opening in its order.
#include "run.hpp"

namespace keytrim {

Outcome<InHand> InHand::take(const char* path, const std::function<void(Waiting)>& waiting)
{
    auto folder = Folder::of(path);
    if (!folder)
        return folder.failure();
    auto file = open_update(*folder);
    if (!file)
        return file.failure();
    const int fd = file->get();
    const blkcnt_t blocks = folder->looked().st_blocks;
    if (auto failure = lock(fd, blocks > 0 ? static_cast<std::uint64_t>(blocks) : 0, waiting))
        return *failure;
    const auto recovered = recover(*folder, fd);
    if (!recovered)
        return recovered.failure();
    const auto loaded = load(fd);
    if (!loaded)
        return loaded.failure();
    auto chunks = Chunks::make(loaded->st);
    if (!chunks)
        return chunks.failure();
    const auto surveyed = survey(fd, *loaded, recovered->self, *chunks);
    if (!surveyed)
        return surveyed.failure();
    return InHand{.folder = std::move(*folder),
                  .file = std::move(*file),
                  .recovered = *recovered,
                  .loaded = *loaded,
                  .chunks = std::move(*chunks),
                  .repair = *surveyed};
}

}  // namespace keytrim
