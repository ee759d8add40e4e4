/*
 * Runs ADD_POST_PROCESSING on decks in a temporary folder and compares the bytes it appends, and
 * the messages it puts in a stream, with stored files or text built here. The fixture's appendix()
 * starts from a removed deck and hands back what one call wrote, so a case can count or look up
 * pieces of it; the cases on existing content and on failures call the function directly. Two
 * tests do without that fixture: one totals the groups write_section gives a sink and compares
 * this with section_size, the other forks a child to see how die_of ends it.
 */
#include "deckpost.h"
#include "section.h"
#include "signals.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

namespace {

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // The search resumes one byte after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class AddPostProcessing : public AppendsInTempDir {
protected:
    // The text one call appends to a new deck.
    std::string appendix(std::uint32_t count, const NameList& variables = {"U1", "U2"},
                         const NameList& node_sets = {"top"})
    {
        const std::string deck = path("job.inp");
        // A deck left by an earlier call in the same test would be appended to and returned as
        // part of this text; removing a missing file is no error.
        std::filesystem::remove(deck);
        err.str("");
        // EXPECT, as gtest's ASSERT macros return without a value and this method returns a
        // string.
        EXPECT_TRUE(ADD_POST_PROCESSING("job", deck.c_str(), count, variables, node_sets, err));
        EXPECT_EQ(err.str(), "");
        return read_file(deck);
    }

    std::ostringstream err;
};

TEST_F(AddPostProcessing, WorkedExample)
{
    EXPECT_EQ(appendix(2, {"U1", "U2"}, {"top", "bottom"}),
              read_file(DECKPOST_TEST_DATA "/worked_example.txt"));
}

TEST_F(AddPostProcessing, NoOutputs)
{
    const std::string empty = read_file(DECKPOST_TEST_DATA "/no_outputs.txt");
    EXPECT_EQ(appendix(0), empty);
    // Counts from negative increments extract nothing, and end, the largest too.
    EXPECT_EQ(appendix(static_cast<std::uint32_t>(-3)), empty);
    // The smallest count with the top bit set; as a signed 32-bit number it is the lowest negative
    // one.
    EXPECT_EQ(appendix(UINT32_C(0x80000000)), empty);
    EXPECT_EQ(appendix(UINT32_MAX), empty);
}

TEST_F(AddPostProcessing, OneOutput)
{
    const std::string text = appendix(1);
    EXPECT_EQ(occurrences(text, "***global_post_processing\n**output_number "), 1u);
    EXPECT_NE(text.find("\n **output_number 1\n **file integ\n"), std::string::npos);
}

TEST_F(AddPostProcessing, SectionBreaksEveryThousandOutputs)
{
    const std::string header = "\n****post_processing\n***data_source Z7\n**open job\n\n";
    std::string list;
    for (int j = 1; j <= 1000; ++j)
        list += std::to_string(j) + (j < 1000 ? ", " : "");

    // Two returns for one header: the closing part after the per-output section has its own.
    const std::string at999 = appendix(999);
    EXPECT_EQ(occurrences(at999, header), 1u);
    EXPECT_EQ(occurrences(at999, "****return\n"), 2u);
    EXPECT_EQ(occurrences(at999, "*write_nodal_coordinates coord\n\n"), 999u);
    EXPECT_NE(at999.find("*file Cartes/PP999\n"), std::string::npos);
    // Cutting the list at ", 1000" leaves it ending in 999.
    EXPECT_NE(at999.find("\n **output_number " + list.substr(0, list.rfind(", 1000")) + "\n"),
              std::string::npos);

    const std::string at1000 = appendix(1000);
    // The break comes before output 1000, not after it, so the second section holds that output
    // alone.
    EXPECT_EQ(occurrences(at1000, header), 2u);
    EXPECT_NE(at1000.find("*file Cartes/PP999\n*list_var U1 U2 \n*write_nodal_coordinates coord\n\n"
                          "****return\n" +
                          header + "***global_post_processing\n**output_number 1000\n"),
              std::string::npos);
    EXPECT_NE(at1000.find("\n **output_number " + list + "\n"), std::string::npos);

    // 1 + floor(count / 1000) per-output sections.
    EXPECT_EQ(occurrences(appendix(2999), header), 3u);
    // 2999 / 1000 rounds down to 2, giving 3 sections; 3000 gives 3 + 1 = 4.
    EXPECT_EQ(occurrences(appendix(3000), header), 4u);
}

TEST_F(AddPostProcessing, NamesAsGiven)
{
    // Each variable is followed by one space, even an empty one: "", "U1", "" gives two spaces, U1
    // and two spaces. ALL_NODE stands in for an empty list of node sets, not for an empty first
    // name.
    const struct {
        const char* name;
        NameList variables;
        NameList node_sets;
        const char* list_line;
        const char* nset_line;
    } cases[] = {
        {"no names at all", {}, {}, "*list_var \n", "**nset ALL_NODE\n"},
        {"only the first node set is used",
         {"U1"},
         {"top", "bottom"},
         "*list_var U1 \n",
         "**nset top\n"},
        {"empty names", {"", "U1", ""}, {"", "top"}, "*list_var  U1  \n", "**nset \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = appendix(3, c.variables, c.node_sets);
        // Three outputs give four list lines, one for each output and one in the closing part,
        // which has no node set line.
        EXPECT_EQ(occurrences(text, c.list_line), 4u);
        EXPECT_EQ(occurrences(text, c.nset_line), 3u);
        EXPECT_EQ(occurrences(text, "**nset "), 3u);
    }
    EXPECT_EQ(occurrences(appendix(3, {"U1"}, {"top", "bottom"}), "bottom"), 0u);
}

TEST_F(AddPostProcessing, AppendsToWhatTheDeckHolds)
{
    const std::string deck = path("job.inp");
    // This has to come before the deck is filled, as appendix() removes the same file.
    const std::string once = appendix(2);
    write_file(deck, "****calcul\n****return"); // no final line feed
    ASSERT_TRUE(ADD_POST_PROCESSING("job", deck.c_str(), 2, {"U1", "U2"}, {"top"}, err));
    ASSERT_TRUE(ADD_POST_PROCESSING("job", deck.c_str(), 2, {"U1", "U2"}, {"top"}, err));
    // The section goes right after the last byte, with no line feed put between, and the second
    // copy does not depend on the first.
    EXPECT_EQ(read_file(deck), "****calcul\n****return" + once + once);
}

TEST_F(AddPostProcessing, UnopenableDeckIsReported)
{
    const struct {
        std::string deck;
        int error;
    } cases[] = {{path("missing/job.inp"), ENOENT}, {dir, EISDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deck);
        err.str("");
        EXPECT_FALSE(ADD_POST_PROCESSING("job", c.deck.c_str(), 2, {}, {}, err));
        EXPECT_EQ(err.str(), "Erreur \xC3\xA0 l'ouverture !\ndeckpost: " + c.deck + ": " +
                                 std::strerror(c.error) + "\n");
    }
    // The failed call must not have created the folder either.
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

TEST_F(AddPostProcessing, FailedWriteIsReported)
{
    // On Linux this device opens normally and fails writes with ENOSPC, so the failure is reached
    // past the open.
    EXPECT_FALSE(ADD_POST_PROCESSING("job", "/dev/full", 5, {"U1"}, {"top"}, err));
    // The literal is split because a hex escape takes in every hex digit after it, and the c that
    // follows is one.
    EXPECT_EQ(err.str(), "Erreur \xC3\xA0 l'\xC3\xA9"
                         "criture !\ndeckpost: /dev/full: " +
                             std::string(std::strerror(ENOSPC)) + "\n");
}

// The size reckoned in advance is the size written, at each place where a
// number gains a digit or the section breaks, whatever the names.
TEST(SectionSize, IsTheSizeWritten)
{
    // The accented name has more bytes than letters, so a size reckoned in letters would differ.
    const struct {
        const char* base_name;
        NameList variables;
        NameList node_sets;
    } names[] = {
        {"job", {}, {}},
        {"", {"", ""}, {""}},
        {"runs/a b/job", {"U1", "U2", "d\xC3\xA9plac\xC3\xA9"}, {"top", "bottom"}},
    };
    for (const auto& n : names) {
        for (const std::uint32_t count :
             {0u, 1u, 9u, 10u, 999u, 1000u, 1001u, 9999u, 10000u, 100000u, 0x80000000u}) {
            SCOPED_TRACE(std::string(n.base_name) + ", " + std::to_string(count));
            std::uint64_t written = 0;
            // Returning true asks for the next group; adding up sizes avoids holding the text of
            // 100000 outputs.
            const GroupSink count_bytes = [&written](const std::string& group) {
                written += group.size();
                return true;
            };
            ASSERT_TRUE(write_section(count_bytes, n.base_name, count, n.variables, n.node_sets));
            EXPECT_EQ(section_size(n.base_name, count, n.variables, n.node_sets), written);
        }
    }
}

// The tool ends by the signal it got as it would have without its care,
// less the core file a core-dumping one leaves in the run folder.
TEST_F(InTempDir, DeathBySignalLeavesNoCoreFile)
{
    // By default the first two signals dump core and SIGTERM does not.
    for (const int signal : {SIGQUIT, SIGXCPU, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        const pid_t child = fork();
        if (child == 0) {
            // Enough for the kernel to write a core, small should the test fail.
            const rlimit any_core{rlim_t{1} << 20, rlim_t{1} << 20};
            // In the test's folder a core with a relative name would be seen by the check below. A
            // failed step exits with 125, which the parent sees as no death by signal.
            if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_CORE, &any_core) != 0)
                _exit(125);
            die_of(signal);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        // This also tells of a core the system put outside the folder, which the emptiness check
        // would miss.
        EXPECT_FALSE(WCOREDUMP(status));
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
}

} // namespace
