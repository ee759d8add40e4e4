/*
 * Tests when a job's section in a deck is taken out, kept or refused as jobs are killed, requeued
 * or share the deck. The fixture plays tables of steps on a real deck in a temporary folder and
 * compares the bytes left, while plain tests give made-up records and a prover built from a list
 * to the planning functions. Steps of one history share a deck and a record folder, so their order
 * is part of the case. The rest covers a record's text form, a deck's identity, the pruning of old
 * records, an unusable record folder and the parsing of mount options.
 */
#include "deckpost.h"
#include "job_calls.h"
#include "job_decision.h"
#include "job_record.h"
#include "section.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// One event in a deck's history.
enum class Event {
    prepare,      // the job's call before the solver, expecting `status`
    append,       // the job's append, whole
    append_fails, // the job's append fails after its first write and cuts back
    killed,       // the job's append dies half written (SIGKILL, a node lost)
    edit,         // the user adds a line
    edit_inside,  // the user changes a byte of part `part`, size kept
    replace,      // the deck becomes a new file with the same bytes
    replace_edit, // the deck becomes a new file: its first part and an edit
    touch,        // the deck's times change, not its bytes
    chmod,        // the deck's mode changes, not its bytes
    take_out,     // the user takes the job's section out on purpose, expecting `status`
    shorten,      // the deck is cut by hand to its first `status` parts
    cut_out,      // the deck's part at `status` is taken out by hand
    tear,         // the job's record is damaged
};

// What `status` means depends on the event: the status expected of prepare and take_out, the
// number of parts that shorten keeps, the index of the part that cut_out removes. The other events
// do not read it.
struct Step {
    Event event;
    std::string job;
    std::uint32_t attempt = 0;
    std::string part; // what the step adds to the deck, or the part it changes
    int status = 0;   // prepare: the status it must end with
};

// The last argument is the status the call must return: 0 when the solver may run, 2 in the
// histories for a refusal.
Step prepare(const std::string& job, std::uint32_t attempt, int status)
{
    return {Event::prepare, job, attempt, "", status};
}
Step append(const std::string& job, std::uint32_t attempt, const std::string& part)
{
    return {Event::append, job, attempt, part, 0};
}
// `part` names the half section that stays in the deck. A history lists that name in its final
// deck only if nothing is expected to take the half out.
Step killed(const std::string& job, std::uint32_t attempt, const std::string& part)
{
    return {Event::killed, job, attempt, part, 0};
}
// Builds a step that belongs to no job. `parts` lands in `status`, so it is a count for shorten
// and an index for cut_out.
Step by_user(Event event, const std::string& part = "", int parts = 0)
{
    return {event, "", 0, part, parts};
}

// One case of the table: the steps run in order on a fresh deck, and the bytes of the parts named
// in `deck`, joined, must then equal the file exactly. An empty `deck` means an empty file.
struct History {
    const char* name;
    std::vector<Step> steps;
    // cppcheck-suppress unusedStructMember ; play() reads it
    std::vector<std::string> deck; // the parts the deck holds at the end, in order
};

// Plays a history step by step and keeps its own account of which bytes each part holds, so that
// the final deck can be foretold without asking the code under test what it took out.
class JobRecordHistory : public AppendsInTempDir {
protected:
    // Each job's section names the job, so parts differ from job to job.
    static std::string section_of(const std::string& job)
    {
        std::string text;
        // The count, variables and node sets are the same as in the append step and in begin().
        // They must stay alike, or the text gathered here would differ from what the append writes
        // and from the size that the plan records.
        write_section(
            [&text](const std::string& group) {
                text += group;
                return true;
            },
            job, 2, {"U1"}, {"top"});
        return text;
    }

    // What the append does before its first write: the job's store open,
    // killed runs healed, its intent recorded.
    static void begin(JobStore& store, const Job& job, const std::string& deck, int fd)
    {
        ASSERT_FALSE(open_job_store(job, deck.c_str(), fd, store));
        std::ostringstream err;
        // Healing may shorten the deck, so it has to come before the length is read. Taken
        // earlier, `start` could point past the end of the healed deck, and the section recorded
        // as begun would not be where the next write lands.
        ASSERT_FALSE(heal_dead_runs(store, deck.c_str(), fd, true, err));
        const auto start = fs::file_size(deck);
        // The intent goes on record before the caller writes a byte. A caller that stops after
        // this point leaves a record from which a later call can tell whose bytes stand at the
        // deck's end.
        ASSERT_FALSE(record_begun(store, fd, plan_section(job.id, 2, {"U1"}, {"top"}, start)));
    }

    // Empty text passes, since a call that had nothing to take out has nothing to say. Otherwise
    // each line must hold the words, so a single warning among them fails the check.
    static bool only_taken_out(const std::string& err)
    {
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" taken out") == std::string::npos)
                return false;
        return true;
    }

    // Plays the history on a fresh deck; the parts it holds, by name.
    void play(const History& history)
    {
        const std::string deck = path("job.inp");
        // Histories reuse the same deck name and job IDs, so a record left by the one before would
        // be read as an earlier run of this one.
        fs::remove_all(path(".job.inp.deckpost"));
        // `parts` maps a name to its bytes and `order` lists the names as they were added. A name
        // stays in `parts` after its bytes leave the deck, which does no harm, as the final check
        // looks up only the names the history expects.
        std::map<std::string, std::string> parts = {{"base", "*deck\n"}};
        write_file(deck, parts["base"]);
        // `order` does not follow what prepare, take_out or an append's healing removes. Steps
        // that work out offsets or indexes from it, such as shorten, cut_out and an edit inside a
        // later part, must therefore come before anything is taken out of the deck in their
        // history.
        std::vector<std::string> order = {"base"};
        for (std::size_t i = 0; i < history.steps.size(); ++i) {
            const Step& step = history.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            // For the user's steps the ID is empty and the job is not used.
            const Job job{step.job, step.attempt};
            std::ostringstream err;
            switch (step.event) {
            case Event::prepare:
            case Event::take_out:
                // Both calls keep the same contract on status and messages, so they share the
                // checks below and differ only in which one is made.
                EXPECT_EQ(step.event == Event::prepare ? PREPARE_DECK(deck.c_str(), job, err)
                                                       : TAKE_OUT_SECTION(deck.c_str(), job, err),
                          step.status)
                    << err.str();
                // Success says only what it took out; a refusal says why.
                if (step.status == 0)
                    EXPECT_TRUE(only_taken_out(err.str())) << err.str();
                else
                    EXPECT_NE(err.str(), "");
                break;
            case Event::append:
                ASSERT_TRUE(
                    ADD_POST_PROCESSING(step.job, deck.c_str(), 2, {"U1"}, {"top"}, err, &job))
                    << err.str();
                // The expected bytes come from section_of, not from reading the deck back, so a
                // wrong append shows up in the final comparison.
                parts[step.part] = section_of(step.job);
                order.push_back(step.part);
                break;
            case Event::append_fails: { // as the append does after a failed write
                const Descriptor fd(open(deck.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
                ASSERT_GE(fd.fd, 0);
                JobStore store;
                // begin() leaves the section's start in the store, and the cut below relies on it.
                // On a deck of the base alone, 6 bytes long, the write makes it 11 and the cut
                // brings it back to 6.
                begin(store, job, deck, fd.fd);
                ASSERT_EQ(write(fd.fd, "*half", 5), 5);
                ASSERT_EQ(ftruncate(fd.fd, static_cast<off_t>(store.current.section.start)), 0);
                // The cut is recorded only after the deck has its old length again. `order` gets
                // no new part, since no byte of this append stays.
                record_cut(store, fd.fd);
                break;
            }
            case Event::killed: {
                const std::string section = section_of(step.job);
                const Descriptor fd(open(deck.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
                ASSERT_GE(fd.fd, 0);
                JobStore store;
                // Nothing after the write tells the store that the section is whole or cut, so the
                // record stays as begun. That is the state a run leaves when it dies between its
                // first write and its end.
                begin(store, job, deck, fd.fd);
                // Half is rounded down, so the part is shorter than the planned section, and its
                // bytes are a true beginning of it. Only the half is kept in `parts`, which is
                // what the final deck must show if it is left in place.
                parts[step.part] = section.substr(0, section.size() / 2);
                ASSERT_EQ(write(fd.fd, parts[step.part].data(), parts[step.part].size()),
                          static_cast<ssize_t>(parts[step.part].size()));
                order.push_back(step.part);
                break;
            }
            case Event::edit:
                // The part has a fixed name, so histories refer to the user's line as "edit".
                parts["edit"] = "*edit\n";
                write_file(deck, read_file(deck) + parts["edit"]);
                order.emplace_back("edit");
                break;
            case Event::edit_inside: {
                // Adds up the sizes of the parts before the named one to find where it begins. For
                // "base" that is 0; for "a0" right after the base it is 6.
                std::size_t at = 0;
                for (const auto& name : order) {
                    if (name == step.part)
                        break;
                    at += parts[name].size();
                }
                std::string text = read_file(deck);
                // The second byte is changed, so the part keeps its first character and its size:
                // "*deck" becomes "*#eck". The same change goes into `parts`, or the final
                // comparison would expect the old byte.
                text[at + 1] = '#';
                parts[step.part][1] = '#';
                const int fd = open(deck.c_str(), O_WRONLY | O_CLOEXEC);
                // One byte is written in place through the same file, so the inode and the length
                // stay as they were and only the content and the times tell of the edit.
                ASSERT_EQ(pwrite(fd, text.data() + at + 1, 1, static_cast<off_t>(at + 1)), 1);
                // A later edit has a later time, whatever the clock's tick.
                struct stat now {};
                fstat(fd, &now);
                const struct timespec times[2] = {now.st_atim,
                                                  {now.st_mtim.tv_sec + 1, now.st_mtim.tv_nsec}};
                futimens(fd, times);
                close(fd);
                break;
            }
            case Event::replace: {
                write_file(path("copy"), read_file(deck));
                // The rename puts another inode under the deck's name. The bytes are equal, so
                // this tests that a deck is known by more than its content.
                fs::rename(path("copy"), deck);
                break;
            }
            case Event::replace_edit:
                parts["edit"] = "*edit\n";
                write_file(path("copy"), parts[order.front()] + parts["edit"]);
                fs::rename(path("copy"), deck);
                // The new file holds just the first part and the edit, so the account starts again
                // from these two. The braces copy the name at the front before the assignment
                // replaces the vector's contents.
                order = {order.front(), "edit"};
                break;
            // Both steps leave the bytes alone: touch moves the modification time on by one
            // second, while chmod leaves that time as it is and changes the mode, which also
            // updates the inode's change time.
            case Event::touch:
            case Event::chmod: {
                struct stat now {};
                ASSERT_EQ(stat(deck.c_str(), &now), 0);
                // A later time, whatever the clock's tick.
                const struct timespec times[2] = {now.st_atim,
                                                  {now.st_mtim.tv_sec + 1, now.st_mtim.tv_nsec}};
                if (step.event == Event::touch)
                    ASSERT_EQ(utimensat(AT_FDCWD, deck.c_str(), times, 0), 0);
                else
                    ASSERT_EQ(chmod(deck.c_str(), now.st_mode ^ S_IXUSR), 0);
                break;
            }
            case Event::shorten: {
                // Sums the first `status` parts: 1 keeps the base's 6 bytes, and 0 cuts the deck
                // to nothing, into bytes that were there before any job wrote.
                std::uint64_t length = 0;
                for (int p = 0; p < step.status; ++p)
                    length += parts[order[static_cast<std::size_t>(p)]].size();
                fs::resize_file(deck, length);
                order.resize(static_cast<std::size_t>(step.status));
                break;
            }
            case Event::cut_out: {
                // `status` is an index here, counted from 0. With base, a0 and b0, an index of 1
                // leaves base and b0, and b0 then begins at byte 6, where a0 used to begin.
                const auto at = order.begin() + step.status;
                std::string text;
                for (auto p = order.begin(); p != order.end(); ++p)
                    if (p != at)
                        text += parts[*p];
                write_file(deck, text);
                // The erase comes after the loop, because it makes `at` invalid and the loop
                // compares against it.
                order.erase(at);
                break;
            }
            case Event::tear:
                // A job's record is the file named by its ID in the record folder. The text put
                // there has a proper first line and then stops inside the second, so it cannot be
                // read as a record.
                write_file(path(".job.inp.deckpost/" + step.job), "deckpost job record 1\njob ");
                break;
            }
        }
        std::string expected;
        for (const auto& name : history.deck)
            expected += parts.at(name);
        EXPECT_EQ(read_file(deck), expected);
    }
};

// Each history ends with the deck the job's next solver run must see, or
// with a refusal that leaves what others wrote in place.
TEST_F(JobRecordHistory, EachAttemptStartsFromTheDeckItsJobFound)
{
    // Status 2 marks the refusals. Attempt numbers decide much here: after a whole append, attempt
    // 1 called again takes its section out, while attempt 0 again, or attempt 1 after a record of
    // attempt 2, counts as a new job and keeps it. A killed run's half is healed in either case.
    // Where another job's bytes follow, as b0 after a0, the requeue of A is refused and both stay;
    // once b0 is gone again, a0 may go too.
    const History histories[] = {
        {"whole, requeued twice",
         {prepare("A", 0, 0), append("A", 0, "a0"), prepare("A", 1, 0), append("A", 1, "a1"),
          prepare("A", 2, 0)},
         {"base"}},
        {"killed half written, requeued",
         {prepare("A", 0, 0), killed("A", 0, "a0"), prepare("A", 1, 0)},
         {"base"}},
        {"failed and cut back, requeued",
         {prepare("A", 0, 0), {Event::append_fails, "A", 0, "", 0}, prepare("A", 1, 0)},
         {"base"}},
        {"a new job with the same ID keeps the earlier job's section",
         {prepare("A", 0, 0), append("A", 0, "a0"), prepare("A", 0, 0)},
         {"base", "a0"}},
        {"a new job with the same ID heals the earlier job's killed run",
         {prepare("A", 0, 0), killed("A", 0, "a0"), prepare("A", 0, 0)},
         {"base"}},
        {"a record of a later attempt is an earlier job's",
         {prepare("A", 2, 0), append("A", 2, "a2"), prepare("A", 1, 0)},
         {"base", "a2"}},
        {"a rerun that keeps its attempt number",
         {prepare("A", 1, 0), append("A", 1, "a1"), prepare("A", 1, 0)},
         {"base"}},
        {"another job's append before",
         {prepare("B", 0, 0), append("B", 0, "b0"), prepare("A", 0, 0), append("A", 0, "a0"),
          prepare("A", 1, 0)},
         {"base", "b0"}},
        {"another job's append after",
         {prepare("A", 0, 0), append("A", 0, "a0"), prepare("B", 0, 0), append("B", 0, "b0"),
          prepare("A", 1, 2)},
         {"base", "a0", "b0"}},
        {"another job's append between the attempts",
         {prepare("A", 0, 0), append("A", 0, "a0"), prepare("A", 1, 0), prepare("B", 0, 0),
          append("B", 0, "b0"), append("A", 1, "a1"), prepare("A", 2, 0)},
         {"base", "b0"}},
        {"another job's call before its solver heals a killed run",
         {prepare("A", 0, 0), killed("A", 0, "a0"), prepare("B", 0, 0), append("B", 0, "b0"),
          prepare("A", 1, 0)},
         {"base", "b0"}},
        {"another job's append takes out a killed run's part first",
         {prepare("A", 0, 0), killed("A", 0, "a0"), append("B", 0, "b0"), prepare("A", 1, 0)},
         {"base", "b0"}},
        {"a follower's requeue never gets a killed run's part",
         {killed("A", 0, "a0"), prepare("B", 0, 0), append("B", 0, "b0"), prepare("B", 1, 0)},
         {"base"}},
        {"another job's section taken out again: the earlier one may go too",
         {prepare("A", 0, 0), append("A", 0, "a0"), prepare("B", 0, 0), append("B", 0, "b0"),
          prepare("B", 1, 0), prepare("A", 1, 0)},
         {"base"}},
        {"another job's failed append, cut back: the earlier one may go",
         {prepare("A", 0, 0),
          append("A", 0, "a0"),
          {Event::append_fails, "B", 0, "", 0},
          prepare("A", 1, 0)},
         {"base"}},
        {"another job's killed run healed: the earlier one may go",
         {prepare("A", 0, 0), append("A", 0, "a0"), killed("B", 0, "b0"), prepare("A", 1, 0)},
         {"base"}},
        {"another job's killed run after a whole section",
         {prepare("A", 0, 0), append("A", 0, "a0"), killed("B", 0, "b0"), prepare("C", 0, 0)},
         {"base", "a0"}},
        {"another job's append where a killed run's bytes were cut by hand",
         {prepare("A", 0, 0), killed("A", 0, "a0"), by_user(Event::shorten, "", 1),
          append("B", 0, "b0"), prepare("A", 1, 0)},
         {"base", "b0"}},
        {"a killed run, then the deck replaced by an edited copy",
         {prepare("A", 0, 0), killed("A", 0, "a0"), by_user(Event::replace_edit),
          prepare("B", 0, 0), prepare("A", 1, 2)},
         {"base", "edit"}},
        {"the deck touched after the section: refused, then taken out on purpose",
         {prepare("A", 0, 0),
          append("A", 0, "a0"),
          by_user(Event::touch),
          prepare("A", 1, 2),
          {Event::take_out, "A", 0, "", 0},
          prepare("A", 1, 0)},
         {"base"}},
        {"the deck's mode changed after the section",
         {prepare("A", 0, 0), append("A", 0, "a0"), by_user(Event::chmod), prepare("A", 1, 2)},
         {"base", "a0"}},
        {"taken out on purpose only while it is the deck's end",
         {prepare("A", 0, 0),
          append("A", 0, "a0"),
          append("B", 0, "b0"),
          {Event::take_out, "A", 0, "", 2},
          {Event::take_out, "B", 0, "", 0},
          {Event::take_out, "A", 0, "", 0},
          {Event::take_out, "A", 0, "", 0}},
         {"base"}},
        {"the user's edit before the first attempt",
         {by_user(Event::edit), prepare("A", 0, 0), append("A", 0, "a0"), prepare("A", 1, 0)},
         {"base", "edit"}},
        {"the user's edit after a failed solver, then the job again",
         {prepare("A", 0, 0), by_user(Event::edit), prepare("A", 1, 0)},
         {"base", "edit"}},
        {"the user's edit after a failed solver, then a new job",
         {prepare("A", 0, 0), by_user(Event::edit), prepare("B", 0, 0)},
         {"base", "edit"}},
        {"the user's edit between attempts",
         {prepare("A", 0, 0), append("A", 0, "a0"), by_user(Event::edit), prepare("A", 1, 2)},
         {"base", "a0", "edit"}},
        {"the user's edit inside the section",
         {prepare("A", 0, 0), append("A", 0, "a0"), by_user(Event::edit_inside, "a0"),
          prepare("A", 1, 2)},
         {"base", "a0"}},
        {"the user's edit inside the deck before the section",
         {prepare("A", 0, 0), append("A", 0, "a0"), by_user(Event::edit_inside, "base"),
          prepare("A", 1, 2)},
         {"base", "a0"}},
        {"a torn record",
         {prepare("A", 0, 0),
          append("A", 0, "a0"),
          {Event::tear, "A", 0, "", 0},
          prepare("A", 1, 2)},
         {"base", "a0"}},
        {"a torn record of a new job with the same ID",
         {prepare("A", 0, 0), {Event::tear, "A", 0, "", 0}, prepare("A", 0, 2)},
         {"base"}},
        {"the deck replaced by a new file",
         {prepare("A", 0, 0), append("A", 0, "a0"), by_user(Event::replace), prepare("A", 1, 2)},
         {"base", "a0"}},
        {"the deck cut short by hand to where the section began",
         {prepare("A", 0, 0), append("A", 0, "a0"), by_user(Event::shorten, "", 1),
          prepare("A", 1, 2)},
         {"base"}},
        {"the deck cut short by hand after a killed run",
         {prepare("A", 0, 0), killed("A", 0, "a0"), by_user(Event::shorten, "", 1),
          prepare("A", 1, 0)},
         {"base"}},
        {"the deck cut short by hand into its bytes before a killed run",
         {prepare("A", 0, 0), killed("A", 0, "a0"), by_user(Event::shorten, "", 0),
          prepare("A", 1, 2)},
         {}},
        // The earlier job's section taken out by hand, as its refusal says:
        // the later one's moves to where the earlier one began.
        {"an earlier job's section taken out by hand, then the later job requeued",
         {prepare("A", 0, 0), append("A", 0, "a0"), prepare("B", 0, 0), append("B", 0, "b0"),
          by_user(Event::cut_out, "", 1), prepare("B", 1, 2)},
         {"base", "b0"}},
    };
    for (const History& history : histories) {
        SCOPED_TRACE(history.name);
        // A failed ASSERT returns from play() alone, so the histories after it still run, each on
        // a new deck and with no records.
        play(history);
    }
}

TEST(JobRecord, TextReadsBackOnlyWhenExact)
{
    // The values are picked to strain the text form: a base with a space, an empty variable name,
    // one with a line break in it, and negative numbers among the deck's identities.
    JobRecord whole{"c-17.3",
                    2,
                    RecordState::whole,
                    plan_section("runs/a b/job", 2, {"U1", "", "a\nb"}, {"top", "x"}, 5),
                    {11, 5, -3, 4, 0},
                    {11, 704, 7, 1798123351863, 1798123351000},
                    2};
    const std::string text = record_text(whole);
    // Strings carry their length in bytes in front, as in "base 12 runs/a b/job", which is 12
    // bytes with the space. That is how the name "a\nb" reads back as one variable of 3 bytes
    // although it spans two lines.
    EXPECT_EQ(text, "deckpost job record 2\njob c-17.3\nattempt 2\nstate whole\n"
                    "origin 11 5 -3 4 0\ndeck 11 704 7 1798123351863 1798123351000\nsection 5 " +
                        std::to_string(whole.section.size) +
                        "\ncount 2\nbase 12 runs/a b/job\nnode_sets 1\nnode_set 3 top\n"
                        "variables 3\nvariable 2 U1\nvariable 0 \nvariable 3 a\nb\n");
    ASSERT_TRUE(parse_record(text));
    // Writing the parsed record again and comparing the texts covers the fields that the text
    // holds without comparing them one by one.
    EXPECT_EQ(record_text(*parse_record(text)), text);
    JobRecord prepared = whole;
    prepared.state = RecordState::prepared;
    // A prepared record has no section yet, so its plan is emptied, and the text written for it
    // must read back as well.
    prepared.section = {};
    // 0.2.0's records are read, and known for what they are.
    const std::string format_1 = "deckpost job record 1\njob a\nattempt 0\nwhole 1 2\n"
                                 "deck 7 2 -1 1\n";
    for (const std::string& t : {record_text(prepared), format_1,
                                 std::string("deckpost job record 1\njob a\nattempt 0\nbegun 1 "
                                             "9\ndeck 7 1 0 0\n")}) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(parse_record(t));
        // A format 1 record is written back in format 1. Reading an old record and storing it
        // again must not quietly turn it into format 2.
        EXPECT_EQ(record_text(*parse_record(t)), t);
    }
    EXPECT_EQ(parse_record(format_1)->format, 1);
    // The two numbers after the state are start and end in format 1: "whole 1 2" begins at 1 and
    // ends at 2. Format 2 writes start and size, so the same pair would end at 3 there.
    EXPECT_EQ(parse_record(format_1)->section.end(), 2U);
    // Makes a copy of the good text with the first match of `from` replaced. `from` must occur in
    // it, as replace() throws when the search finds nothing.
    const auto changed = [&text](const std::string& from, const std::string& to) {
        std::string t = text;
        return t.replace(t.find(from), from.size(), to);
    };
    // Each entry differs from the good text in one place, so a refusal points to one rule: no
    // missing or extra byte at the end, a known format, single spaces, numbers in range, counts
    // and lengths that fit what follows, and a size that agrees with the plan. An ID that starts
    // with a dot is refused too; in the record folder such names belong to life marks and
    // temporary files.
    const std::string torn[] = {
        "",
        text.substr(0, text.size() - 1),
        text + "\n",
        changed("record 2", "record 3"),
        changed("section 5", "section  5"),
        changed("section 5 " + std::to_string(whole.section.size),
                "section 5 " + std::to_string(whole.section.size + 1)),
        changed("attempt 2", "attempt -2"),
        changed("state whole", "state half"),
        changed("job c-17.3", "job"),
        changed("job c-17.3", "job .c"),
        changed("variable 2 U1", "variable 3 U1"),
        changed("count 2", "count 3"), // the size no longer fits the plan
        changed("node_sets 1\nnode_set 3 top", "node_sets 2\nnode_set 3 top\nnode_set 1 x"),
        changed("variables 3", "variables 4"),
    };
    for (const std::string& t : torn)
        EXPECT_FALSE(parse_record(t)) << t;
}

// A file that got a removed one's inode number again is another file where
// both birth times are known; where one is not, the inode alone tells.
TEST(JobRecord, BirthTimeTellsAFileFromOneThatReusedItsInode)
{
    // The first number is the inode and the last the birth time, where 0 stands for unknown. The
    // size and times between them do not matter to same_file, as a file that has grown is still
    // the same file.
    const DeckIdentity first{7, 10, 1, 1, 100};
    for (const auto& [other, same] : {std::pair{DeckIdentity{7, 20, 2, 2, 100}, true},
                                      {DeckIdentity{7, 10, 1, 1, 101}, false},
                                      {DeckIdentity{7, 10, 1, 1, 0}, true},
                                      {DeckIdentity{8, 10, 1, 1, 100}, false}}) {
        EXPECT_EQ(first.same_file(other), same);
        // Asked both ways round, since the unknown birth time may be on either side.
        EXPECT_EQ(other.same_file(first), same);
    }
    // Equality also takes the birth time into account, but an unknown one does not make two
    // identities differ if all else agrees.
    EXPECT_NE(first, (DeckIdentity{7, 10, 1, 1, 101}));
    EXPECT_EQ(first, (DeckIdentity{7, 10, 1, 1, 0}));
}

// A stored record for the decision's tests, its section at `start`.
StoredRecord stored(const std::string& id, std::uint32_t attempt, RecordState state,
                    std::uint64_t start, std::uint64_t size = 100)
{
    // Both identities get inode 7 and a size equal to `start`, as for a deck that ended where the
    // section begins. The plan's names stay empty, because the provers below look only at its
    // numbers.
    JobRecord record{id, attempt, state, {}, {7, start, 0, 0}, {7, start, 0, 0}, 2};
    record.section.start = start;
    record.section.size = size;
    return {id, "", record, {}};
}

// A deck whose bytes are the sections at the given starts, as a prover
// sees them: whole up to their end, a beginning before it.
Prover deck_of(const std::vector<std::uint64_t>& section_starts)
{
    // For a section of 100 bytes at 100, an end of 150 gives beginning, 200 gives whole, 250 gives
    // followed and 90 gives elsewhere. The starts are captured by copy, so the prover can outlive
    // the list it was made from.
    return [section_starts](const SectionPlan& plan, std::uint64_t end) {
        if (std::find(section_starts.begin(), section_starts.end(), plan.start) ==
                section_starts.end() ||
            end < plan.start)
            return Bytes::elsewhere;
        if (end < plan.end())
            return Bytes::beginning;
        return end == plan.end() ? Bytes::whole : Bytes::followed;
    };
}

// Which killed runs go: only proven parts at the deck's end, never a run
// still alive, never bytes another record proves its own.
TEST(JobRecord, KilledRunsAreHealedOnlyOnProof)
{
    // All cases are planned for job A, attempt 2. With two killed runs at 100 and 200 in a deck of
    // 250, the later goes first and leaves 200; the earlier is then whole at the end and goes too,
    // leaving 100. In the stale case C claims a start of 120 where the deck holds no section, so
    // it cannot protect the bytes and B is cut back to 100.
    const struct {
        const char* name;
        std::vector<StoredRecord> records;
        std::vector<std::uint64_t> sections; // where the deck holds sections
        std::uint64_t size;
        // Without the lock another job's begun record may belong to a run still writing, so it is
        // left alone. A record of job A's attempt 1 can still be healed, as attempt 2 has taken
        // its place.
        bool locked;
        // With several names for one file, a whole section may have been written through another
        // name, so it is no longer proof that the killed run wrote it.
        bool several_names;
        std::uint64_t length;   // the deck's length after the heals
        // Counted apart from the length because a record can be healed with no cut: where C's
        // whole section stands at B's start, B wrote nothing, its record is settled, and the deck
        // stays at 200.
        std::size_t healed = 0; // how many records are healed
    } cases[] = {
        {"a part at the end",
         {stored("B", 0, RecordState::begun, 100)},
         {100},
         150,
         true,
         false,
         100,
         1},
        {"without a lock another job may be alive",
         {stored("B", 0, RecordState::begun, 100)},
         {100},
         150,
         false,
         false,
         150,
         0},
        {"without a lock the job's own earlier attempt is dead",
         {stored("A", 1, RecordState::begun, 100)},
         {100},
         150,
         false,
         false,
         100,
         1},
        {"bytes that are not its section",
         {stored("B", 0, RecordState::begun, 100)},
         {},
         150,
         true,
         false,
         150,
         0},
        {"its whole section, through one name",
         {stored("B", 0, RecordState::begun, 100)},
         {100},
         200,
         true,
         false,
         100,
         1},
        {"its whole section, where other names may have written it",
         {stored("B", 0, RecordState::begun, 100)},
         {100},
         200,
         true,
         true,
         200,
         0},
        {"another's proven section follows",
         {stored("B", 0, RecordState::begun, 100), stored("C", 0, RecordState::whole, 150)},
         {100, 150},
         250,
         true,
         false,
         250,
         0},
        {"another's section began where it did: it wrote nothing",
         {stored("B", 0, RecordState::begun, 100), stored("C", 0, RecordState::whole, 100)},
         {100},
         200,
         true,
         false,
         200,
         1},
        {"a stale record claims nothing",
         {stored("B", 0, RecordState::begun, 100), stored("C", 0, RecordState::whole, 120)},
         {100},
         150,
         true,
         false,
         100,
         1},
        {"two killed runs, the later first",
         {stored("B", 0, RecordState::begun, 100), stored("C", 0, RecordState::begun, 200)},
         {100, 200},
         250,
         true,
         false,
         100,
         2},
        {"a deck shorter than its start",
         {stored("B", 0, RecordState::begun, 100)},
         {},
         50,
         true,
         false,
         50,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HealPlan plan =
            plan_heals({"A", 2}, c.records, c.size, c.locked, c.several_names, deck_of(c.sections));
        EXPECT_EQ(plan.length, c.length);
        EXPECT_EQ(plan.healed.size(), c.healed);
    }
    std::vector<StoredRecord> untrusted = {stored("B", 0, RecordState::begun, 100)};
    // The same record and deck as the first case, where the length falls to 100. The reason for
    // distrust is the difference that matters: such a record may not lead to a cut, so all 150
    // bytes stay.
    untrusted[0].distrust = "owned by user 1";
    EXPECT_EQ(plan_heals({"A", 0}, untrusted, 150, true, false, deck_of({100})).length, 150U);
}

// A deck of sections, each where it now stands and of which text (a
// section's count tells texts apart), as a prover sees it.
struct Placed {
    // `start` is where the section stands now, which may differ from the start in its record when
    // bytes before it were edited.
    std::uint64_t start;
    std::uint64_t size;
    std::uint32_t text;
};

Prover deck_holding(const std::vector<Placed>& sections)
{
    // Answers whole only for an exact match of start, size, text and end, and elsewhere for all
    // else. Two sections may share a text, which lets the cases below ask whose section it is when
    // the bytes alone cannot tell.
    return [sections](const SectionPlan& plan, std::uint64_t end) {
        for (const Placed& p : sections)
            if (p.start == plan.start && p.size == plan.size && p.text == plan.count &&
                end == p.start + p.size)
                return Bytes::whole;
        return Bytes::elsewhere;
    };
}

StoredRecord stored_text(const std::string& id, RecordState state, std::uint64_t start,
                         std::uint32_t text)
{
    StoredRecord one = stored(id, 0, state, start);
    // The count serves as the text's mark, which deck_holding compares with `text`. Attempt 0 and
    // a size of 100 hold for each of these records.
    one.record->section.count = text;
    return one;
}

// Which sections a new job takes out of the deck's end: only those of jobs
// whose runs ended unfinished, proven where they now stand.
TEST(JobRecord, SectionsOfJobsEndedUnfinishedAreTakenFromTheEnd)
{
    const RecordState whole = RecordState::whole;
    // A section is sought at the deck's end, not just where it began: B recorded at 100 is found
    // at 110 in a deck of 210, as 210 less its 100 bytes is 110. When B and C have the same text,
    // the recorded start settles whose the last one is. If both have moved and one of the two jobs
    // finished, nothing is taken.
    const struct {
        const char* name;
        std::vector<StoredRecord> records;
        std::vector<Placed> deck;
        std::uint64_t size;
        // The order is compared too. A section can go only when it is the last one, so C at 200
        // must be taken before B at 100 becomes the deck's end.
        std::vector<std::string> taken; // latest first
        bool several_names = false;
    } cases[] = {
        {"an ended job's, where it began",
         {stored_text("B", whole, 100, 1)},
         {{100, 100, 1}},
         200,
         {"B"}},
        {"moved by an edit before it",
         {stored_text("B", whole, 100, 1)},
         {{110, 100, 1}},
         210,
         {"B"}},
        {"a running job's", {stored_text("live", whole, 100, 1)}, {{100, 100, 1}}, 200, {}},
        {"a finished job's",
         {stored_text("B", RecordState::finished, 100, 1)},
         {{100, 100, 1}},
         200,
         {}},
        {"one being taken out when its taker stopped",
         {stored_text("B", RecordState::taking, 100, 1)},
         {{100, 100, 1}},
         200,
         {"B"}},
        {"followed by other bytes", {stored_text("B", whole, 100, 1)}, {{100, 100, 1}}, 250, {}},
        {"not its text", {stored_text("B", whole, 100, 1)}, {{100, 100, 2}}, 200, {}},
        {"two ended, the later first",
         {stored_text("B", whole, 100, 1), stored_text("C", whole, 200, 2)},
         {{100, 100, 1}, {200, 100, 2}},
         300,
         {"C", "B"}},
        {"alike sections: the one that began there is a finished job's",
         {stored_text("B", whole, 100, 1), stored_text("C", RecordState::finished, 200, 1)},
         {{100, 100, 1}, {200, 100, 1}},
         300,
         {}},
        {"alike sections: the one that began there is an ended job's",
         {stored_text("B", RecordState::finished, 100, 1), stored_text("C", whole, 200, 1)},
         {{100, 100, 1}, {200, 100, 1}},
         300,
         {"C"}},
        {"alike sections, both moved: no telling whose",
         {stored_text("B", whole, 100, 1), stored_text("C", RecordState::finished, 200, 1)},
         {{110, 100, 1}, {210, 100, 1}},
         310,
         {}},
        {"the job's own earlier attempt's: its own decision",
         {stored_text("A", whole, 100, 1)},
         {{100, 100, 1}},
         200,
         {}},
        {"a deck of several names",
         {stored_text("B", whole, 100, 1)},
         {{100, 100, 1}},
         200,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The planner asks this about a job by its ID. Here each job but "live" has ended, so that
        // ID stands for one still running.
        const auto ended = [](const std::string& id) { return id != "live"; };
        std::vector<std::string> taken;
        // Planned for job A, attempt 1. A record of A itself is not a leftover, even though its
        // section would fit; the job's own earlier attempt is decided elsewhere.
        for (const Leftover& one : plan_leftovers({"A", 1}, c.records, c.size, c.several_names,
                                                  ended, deck_holding(c.deck)))
            taken.push_back(one.id);
        EXPECT_EQ(taken, c.taken);
    }
}

// Records that can no longer lead to a cut go after a week; a killed run's
// stays until it is healed.
TEST_F(JobRecordHistory, OldRecordsArePruned)
{
    const std::string deck = path("job.inp");
    const std::string folder = path(".job.inp.deckpost");
    // NAME and STATE are placeholders that the lambda below fills in, giving for instance "job W"
    // and "whole 0 6".
    const std::string old = "deckpost job record 1\njob NAME\nattempt 0\nSTATE\ndeck 1 1 1 1\n";
    const auto record = [&old](const std::string& name, const std::string& state) {
        std::string text = old;
        text.replace(text.find("NAME"), 4, name);
        return text.replace(text.find("STATE"), 5, state);
    };
    // The access time is left alone and the modification time goes back 8 times 86400 seconds, one
    // day past the week after which records may go.
    const struct timespec eight_days_ago[2] = {{0, UTIME_OMIT},
                                               {time(nullptr) - std::time_t{8} * 86400, 0}};
    // Pruning is expected of both calls, so the folder is built anew for each and must end up the
    // same.
    for (const bool before_solver : {true, false}) {
        SCOPED_TRACE(before_solver ? "before the solver" : "the append");
        write_file(deck, "*deck\n");
        fs::remove_all(folder);
        fs::create_directory(folder);
        // The modes here and below are set outright, so the outcome does not hang on the umask
        // under which the test runs.
        fs::permissions(folder, fs::perms::owner_all);
        write_file(folder + "/P", record("P", "prepared"));
        write_file(folder + "/W", record("W", "whole 0 6"));
        write_file(folder + "/C", record("C", "cut 3"));
        // The deck has 6 bytes and this run began at 600, so nothing in the deck can be proven its
        // own and it cannot be healed. Its record therefore has to outlast the week, unlike those
        // of P, W and C.
        write_file(folder + "/B", record("B", "begun 600 700"));
        write_file(folder + "/T", "not a record: the user's");
        // Only this form of temporary name is cleared away; the shorter ".T.1" below has to stay
        // although it is as old.
        write_file(folder + "/.T.0123456789abcdef", "a temporary file left over");
        write_file(folder + "/.T.1", "not a temporary file of the tool's");
        write_file(folder + "/N", record("N", "whole 0 6"));
        // Life marks: of no job recorded, of one recorded, of a run that
        // holds it, and one made within the week.
        for (const char* mark : {".G.alive", ".B.alive", ".H.alive", ".F.alive"})
            write_file(folder + "/" + mark, "");
        write_file(path("outside"), "a file elsewhere");
        // A link in the folder is neither followed nor removed, and the file it leads to must keep
        // its bytes.
        fs::create_symlink(path("outside"), folder + "/L");
        for (const auto& entry : fs::directory_iterator(folder)) {
            // permissions() follows links, so without this test it would change the mode of the
            // file outside. The time below is set on the link itself for the same reason.
            if (!entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
            // N and .F.alive keep their fresh times, to show that age counts: N has the same state
            // as W, yet only W goes.
            if (entry.path().filename() != "N" && entry.path().filename() != ".F.alive")
                utimensat(AT_FDCWD, entry.path().c_str(), eight_days_ago, AT_SYMLINK_NOFOLLOW);
        }
        // A flock lock belongs to the open file and not to the process, so the call under test
        // meets it as held even though it runs in this same process. It must be held until that
        // call has returned.
        const int held = open((folder + "/.H.alive").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        std::ostringstream err;
        const Job job{"A", 0};
        if (before_solver)
            EXPECT_EQ(PREPARE_DECK(deck.c_str(), job, err), 0) << err.str();
        else
            EXPECT_TRUE(ADD_POST_PROCESSING("job", deck.c_str(), 1, {}, {}, err, &job))
                << err.str();
        close(held);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder))
            left.push_back(entry.path().filename());
        // The order in which a folder is listed is not fixed, so the names are sorted before they
        // are compared.
        std::sort(left.begin(), left.end());
        // "A" is the record the call itself has made. Of the life marks, B's stays with its
        // record, F's is too young and H's is locked, while G's has no record, no holder and no
        // youth to keep it.
        EXPECT_EQ(left, (std::vector<std::string>{".B.alive", ".F.alive", ".H.alive", ".T.1", "A",
                                                  "B", "L", "N", "T"}));
        EXPECT_EQ(read_file(path("outside")), "a file elsewhere");
    }
}

// A section without its record could be taken for another run's, so a
// record that cannot be written fails the run, and the deck is left as it
// was.
TEST_F(JobRecordHistory, UnwritableRecordFailsTheRun)
{
    const std::string deck = path("job.inp");
    write_file(deck, "*deck\n");
    // A plain file stands where the record folder should be, so no record can be stored for this
    // deck.
    write_file(path(".job.inp.deckpost"), "not a folder");
    const Job job{"A", 1};
    std::ostringstream err;
    // The call before the solver refuses with 2 and names the folder, so the job stops before the
    // solver has spent any time.
    EXPECT_EQ(PREPARE_DECK(deck.c_str(), job, err), 2);
    EXPECT_EQ(err.str(), "deckpost: " + path(".job.inp.deckpost") +
                             ": record folder not trusted (not a folder); check it, then remove "
                             "it\n");
    // Empties the stream, so that the next comparison sees the append's message alone.
    err.str("");
    EXPECT_FALSE(ADD_POST_PROCESSING("job", deck.c_str(), 1, {}, {}, err, &job));
    // The literal is split after \xA9 because the next letter, c, is a hexadecimal digit and would
    // otherwise be read as part of the escape.
    EXPECT_EQ(err.str(), "Erreur \xC3\xA0 l'\xC3\xA9"
                         "criture !\ndeckpost: " +
                             path(".job.inp.deckpost") +
                             ": record folder not trusted (not a folder)\n");
    // One check serves both calls: neither may have changed a byte, not even for an append that
    // failed.
    EXPECT_EQ(read_file(deck), "*deck\n");
}

} // namespace

namespace {

// The options that tell whether a network mount shares its locks come from
// the mount table's line of the deck's device: its own and its super
// block's, never another line's.
TEST(DeckFile, MountOptionsAreThoseOfTheDecksMount)
{
    // In each line the third field is the device as major:minor and the sixth holds the mount's
    // own options. Optional fields may follow, none or several, up to a lone dash; after it come
    // the type, the source and the super block's options. The parser has to look for the dash and
    // cannot count fields from the left.
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:51 / /home rw,nosuid,relatime shared:20 master:3 - nfs4 srv:/home "
        "rw,vers=4.2,rsize=1048576,local_lock=none,addr=10.0.0.1\n"
        "41 22 0:52 / /scratch rw,relatime - nfs srv:/scratch rw,vers=3,nolock,local_lock=all\n"
        "42 22 0:53 / /odd rw\n";
    const struct {
        const char* name;
        dev_t dev;
        // The mount's options and the super block's, joined, with a comma at both ends. Each
        // option thus stands between commas, and a search for ",nolock," cannot match part of a
        // longer word.
        std::string options;
    } cases[] = {
        {"a local disk", makedev(8, 1), ",rw,relatime,rw,"},
        {"NFS with optional fields before the dash", makedev(0, 51),
         ",rw,nosuid,relatime,rw,vers=4.2,rsize=1048576,local_lock=none,addr=10.0.0.1,"},
        {"NFS without locks", makedev(0, 52), ",rw,relatime,rw,vers=3,nolock,local_lock=all,"},
        {"a line cut short", makedev(0, 53), ","},
        {"no such device", makedev(9, 9), ","},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For 0:53 the line has no dash, so even the "rw" it does hold is left out and a lone
        // comma comes back, the same answer as for a device that is not in the table.
        EXPECT_EQ(mount_options_in(table, c.dev), c.options);
    }
    // An empty table gives the lone comma as well, so a caller can search the result in the same
    // way whether or not a line was found.
    EXPECT_EQ(mount_options_in("", makedev(8, 1)), ",");
}

} // namespace
