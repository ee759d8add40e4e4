// A fresh folder per test, and whole-file reads and writes in it.
#ifndef DECKPOST_TEMP_DIR_H
#define DECKPOST_TEMP_DIR_H

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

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

// No test writes a larger file of its own.
constexpr rlim_t TEST_FILE_SIZE_LIMIT = rlim_t{128} << 20;

// Keeps the folder of a failed test for a look at what the tool left there.
class InTempDir : public testing::Test {
protected:
    void SetUp() override
    {
        // What the test writes itself is bounded too: a write gone wrong
        // ends the test with SIGXFSZ, not with a full disk.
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
        if (HasFailure())
            std::cerr << "test folder kept: " << dir << '\n';
        else
            std::filesystem::remove_all(dir);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
};

#endif
