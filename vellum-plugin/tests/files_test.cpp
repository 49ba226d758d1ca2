// The one reader of the files a command reads, on files that are not what their name says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "temp_dir.h"

namespace vellum::plugin {
namespace {

namespace fs = std::filesystem;

// Peak resident memory of the process so far, in KiB.
long peak_rss_kib()
{
    // ru_maxrss is a high-water mark, in KiB as Linux reports it. It never falls, so a difference
    // taken across one call shows how far that call raised the peak.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}


void write_bytes(const fs::path& path, std::size_t size)
{
    // Fills the file with size copies of 'k'; only the length matters to the tests.
    std::ofstream(path, std::ios::binary) << std::string(size, 'k');
}

TEST(ReadWholeFile, OnlyRegularFilesOfBoundedSizeAreRead)
{
    const tests::TempDir dir("vellum-files");
    const std::string fifo = dir.file("fifo").string();
    // Nobody opens the FIFO for writing, so opening it for reading without a prior check would
    // block forever. The case can only pass if the file type is refused before any open for
    // reading.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string sparse = dir.file("sparse").string();
    {
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate extends the file to 1 << 30 bytes without writing any of them. The size alone
        // must be refused, because reading the file would produce a gigabyte of zeros.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0); // 1 GiB of holes
        ::close(fd);
    }
    // The too-large message names 4194304 bytes as the limit. So "limit", at max_read_size bytes,
    // must be read, and "above", one byte longer, must be refused.
    write_bytes(dir.file("limit"), max_read_size);
    write_bytes(dir.file("above"), max_read_size + 1);
    write_bytes(dir.file("small"), 3);
    fs::create_directory(dir.file("folder"));
    // The link points at the three-byte file. When the link is followed, 3 bytes are read. With
    // no_follow set, the read fails with ELOOP's text, as an O_NOFOLLOW open does.
    fs::create_symlink(dir.file("small"), dir.file("link"));

    struct Case {
        std::string name;
        std::string path;
        bool no_follow;
        std::string error; // empty: read, `size` bytes
        std::size_t size;
    };
    const std::string too_large = "io error: file is larger than 4194304 bytes";
    const std::vector<Case> cases = {
        {"FIFO without a writer", fifo, false, "io error: not a regular file", 0},
        {"endless device", "/dev/zero", false, "io error: not a regular file", 0},
        {"1 GiB sparse file", sparse, false, too_large, 0},
        {"one byte above the limit", dir.file("above").string(), false, too_large, 0},
        {"exactly the limit", dir.file("limit").string(), false, "", max_read_size},
        {"directory", dir.file("folder").string(), false, "io error: Is a directory", 0},
        {"missing", dir.file("missing").string(), false, "io error: No such file or directory", 0},
        {"link refused", dir.file("link").string(), true, "io error: Too many levels of symbolic links", 0},
        {"link followed", dir.file("link").string(), false, "", 3},
        {"name with NUL", std::string("small\0x", 7), false, "io error: file name contained an unexpected NUL byte", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = peak_rss_kib();
        const auto start = std::chrono::steady_clock::now();
        // AT_FDCWD resolves relative paths against the working directory. The NUL case is a 7-byte
        // string that a C API would cut at "small", so the reader has to see the embedded NUL and
        // refuse it.
        auto bytes = read_whole_file(c.path, AT_FDCWD, c.no_follow);
        const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        // With the 4 MiB limit, the bound below is 4096 * 2 + 1024 = 9216 KiB. Reading /dev/zero
        // or the sparse file whole would break that bound.
        const long grown = peak_rss_kib() - before;
        std::printf("read_whole_file, %s: %.2f ms, peak memory grew by %ld KiB\n", c.name.c_str(), elapsed.count(),
                    grown);
        // Never more than the limit and its one spare byte, plus the allocator's slack.
        EXPECT_LE(grown, static_cast<long>(max_read_size / 1024) * 2 + 1024);
        if (c.error.empty()) {
            ASSERT_TRUE(bytes) << bytes.error().message();
            EXPECT_EQ(bytes->size(), c.size);
        } else {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().code(), "io");
            EXPECT_EQ(bytes.error().message(), c.error);
        }
    }
}

// The listing reads below an open directory and never through a link.
TEST(ReadWholeFile, RelativeToADirectoryDescriptor)
{
    const tests::TempDir dir("vellum-files");
    write_bytes(dir.file("small"), 5);
    fs::create_symlink(dir.file("small"), dir.file("link"));
    const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    // The name is resolved against dir_fd, not against the working directory, as openat does.
    auto bytes = read_whole_file("small", dir_fd, true);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 5u);
    // The link in the same directory is refused because no_follow is set.
    EXPECT_FALSE(read_whole_file("link", dir_fd, true));
    ::close(dir_fd);
}

// A second claim waits for the first; the first's final write renames a new file over the
// path, and the second then holds that file and reads what it holds.
TEST(ClaimFile, WaitsForTheHolderAndTakesTheFileItLeaves)
{
    const tests::TempDir dir("vellum-files");
    const std::string path = dir.file("k.p12").string();
    std::ofstream(path, std::ios::binary) << "pending";
    // The claim is held in an optional, so the test can end it with reset() while the second
    // thread waits.
    std::optional<ClaimedFile> first;
    if (auto claimed = claim_file(path))
        first.emplace(std::move(*claimed));
    ASSERT_TRUE(first);
    EXPECT_EQ(std::string(first->bytes.begin(), first->bytes.end()), "pending");

    std::promise<std::string> seen;
    std::thread second([&] {
        auto claimed = claim_file(path);
        seen.set_value(claimed ? std::string(claimed->bytes.begin(), claimed->bytes.end()) : "error");
    });
    auto future = seen.get_future();
    // No value after 300 ms shows that the second claim is blocked while the first one is held.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    std::ofstream(path + ".tmp", std::ios::binary) << "completed";
    fs::rename(path + ".tmp", path);
    // Replacing the file by rename does not free the claim: the second thread still waits.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    first.reset(); // the holder ends
    // Once the first claim ends, the second reads the content that was renamed in, not the
    // "pending" text the file held when it started waiting.
    EXPECT_EQ(future.get(), "completed");
    second.join();

    fs::remove(path);
    // With the file gone there is nothing to claim, and claim_file fails.
    EXPECT_FALSE(claim_file(path));
}

} // namespace
} // namespace vellum::plugin
