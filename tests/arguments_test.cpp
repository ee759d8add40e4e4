/*
 * Runs a table of command lines through COLLECT_MARKED_ARGUMENTS, once per marker, and compares
 * each returned list with the expected names in argument order.
 */
#include "deckpost.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
    const char* name;
    // Program name and deck path come first; names are expected only from the third entry on.
    std::vector<const char*> argv;
    NameList variables;
    NameList node_sets;
};

TEST(CollectMarkedArguments, TakesTheTextAfterTheFirstMarker)
{
    // A marker may sit anywhere in an argument: "DOF_NSET_z" gives "NSET_z" for DOF_ and "z" for
    // NSET_.
    const Case cases[] = {
        {"mixed order, prefix dropped, both markers in one",
         {"deckpost", "job.inp", "NSET_top", "DOF_U1", "xDOF_U2", "NSET_bottom", "DOF_NSET_z"},
         {"U1", "U2", "NSET_z"},
         {"top", "bottom", "z"}},
        {"only the deck path", {"deckpost", "job.inp"}, {}, {}},
        {"deck path is never examined", {"deckpost", "DOF_a_NSET_b.inp", "other"}, {}, {}},
        {"marker twice: the second stays in the name",
         {"deckpost", "job.inp", "DOF_DOF_x", "NSET_aNSET_b"},
         {"DOF_x"},
         {"aNSET_b"}},
        {"exact and trailing markers give empty names; repeats are kept",
         {"deckpost", "job.inp", "DOF_", "zNSET_", "DOF_U1", "DOF_U1"},
         {"", "U1", "U1"},
         {""}},
        {"case-sensitive, whole marker only",
         {"deckpost", "job.inp", "dof_U1", "DOF", "NSET-top", "nset_top"},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unlike main's argv, the vector has no null entry at the end, so argc alone bounds it.
        const int argc = static_cast<int>(c.argv.size());
        EXPECT_EQ(COLLECT_MARKED_ARGUMENTS("DOF_", argc, c.argv.data()), c.variables);
        EXPECT_EQ(COLLECT_MARKED_ARGUMENTS("NSET_", argc, c.argv.data()), c.node_sets);
    }
}

} // namespace
