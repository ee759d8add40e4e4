// A fresh folder per test, and whole-file reads and writes in it.
#ifndef DECKPOST_TEMP_DIR_H
#define DECKPOST_TEMP_DIR_H

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// No test writes a larger file of its own: the largest message file is a
// line of 64 MiB.
constexpr rlim_t TEST_FILE_SIZE_LIMIT = rlim_t{72} << 20;
// A failed test's folder keeps its smaller files only, so that the folders
// of a suite gone wrong stay small.
constexpr std::uintmax_t KEPT_FILE_SIZE_LIMIT = std::uintmax_t{1} << 20;

// Keeps the folder of a failed test for a look at what the tool left there.
class InTempDir : public testing::Test {
protected:
    void SetUp() override
    {
        // What the test writes itself is bounded too. A write gone wrong
        // fails (EFBIG), so the test fails and still tidies its folder; the
        // signal would end it before that.
        signal(SIGXFSZ, SIG_IGN);
        rlimit size{};
        if (getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur > TEST_FILE_SIZE_LIMIT) {
            size.rlim_cur = std::min<rlim_t>(size.rlim_max, TEST_FILE_SIZE_LIMIT);
            setrlimit(RLIMIT_FSIZE, &size);
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/deckpost-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        namespace fs = std::filesystem;
        if (!HasFailure()) {
            fs::remove_all(dir);
            return;
        }
        std::cerr << "test folder kept: " << dir << '\n';
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(dir, ignored)) {
            const auto size = entry.is_regular_file(ignored) ? entry.file_size(ignored) : 0;
            if (size > KEPT_FILE_SIZE_LIMIT && fs::remove(entry.path(), ignored))
                std::cerr << "  removed, " << size << " bytes: " << entry.path().string() << '\n';
        }
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

// For tests that append in their own process: an append holds the
// interrupting signals back for the rest of its process, and the test
// process gets them back.
class AppendsInTempDir : public InTempDir {
protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        sigprocmask(SIG_SETMASK, nullptr, &mask);
    }
    void TearDown() override
    {
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        InTempDir::TearDown();
    }

private:
    sigset_t mask{};
};

#endif
