// Runs a fuzz target over saved inputs: each file named, and each file in each folder named, in
// name order. A named path that does not exist, or a run that finds no input at all, fails: a
// misspelt or emptied corpus would otherwise pass having replayed nothing. Used where libFuzzer is
// not linked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// libFuzzer hands an empty input over as a valid pointer, never a null one.
const std::uint8_t kNothing = 0;

void replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A copy of exactly its size, so that the sanitizers see a read past the end.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.empty() ? &kNothing : input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const auto& file : files)
                replay(file);
            count += files.size();
        } else if (std::filesystem::is_regular_file(path)) {
            replay(path);
            ++count;
        } else {
            std::fprintf(stderr, "%s: no such file or folder\n", argv[i]);
            return 1;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "no input to replay\n");
        return 1;
    }
    // An empty input once too, which libFuzzer always tries first.
    LLVMFuzzerTestOneInput(&kNothing, 0);
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
