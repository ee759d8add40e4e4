/*
 * Checks how decks are prepared before a solver run and appended to afterwards, when jobs are
 * requeued, killed or interleaved with other jobs and with hand edits. The history tests are table
 * driven: a list of steps is played against a real deck file in a temporary folder, while a small
 * model of named parts says what bytes the deck should hold at the end. The plain record tests
 * need no deck: they pass values straight to the record parser and to the decision function. The
 * remaining tests set up the record folder by hand and look at what the two entry points leave in
 * it and in the deck.
 */
#include "deckpost.h"
#include "job_record.h"
#include "section.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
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
    shorten,      // the deck is cut by hand to its first `status` parts
    cut_out,      // the deck's part at `status` is taken out by hand
    tear,         // the job's record is damaged
};

// One row of a history. Which fields count depends on the event: the user's events leave the job
// empty, and `status` holds a count for shorten and a position for cut_out instead of an exit
// status.
struct Step {
    Event event;
    std::string job;
    std::uint32_t attempt = 0;
    std::string part; // what the step adds to the deck, or the part it changes
    int status = 0;   // prepare: the status it must end with
};

Step prepare(const std::string& job, std::uint32_t attempt, int status)
{
    return {Event::prepare, job, attempt, "", status};
}
// `part` is a label picked by the history, such as "a0" for job A's attempt 0. The bytes behind it
// are worked out when the step is played, and later steps and the expected deck refer to them by
// this label.
Step append(const std::string& job, std::uint32_t attempt, const std::string& part)
{
    return {Event::append, job, attempt, part, 0};
}
Step killed(const std::string& job, std::uint32_t attempt, const std::string& part)
{
    return {Event::killed, job, attempt, part, 0};
}
// `parts` lands in `status`. With 1, shorten keeps only the base part, while cut_out removes the
// second part, because positions count from 0.
Step by_user(Event event, const std::string& part = "", int parts = 0)
{
    return {event, "", 0, part, parts};
}

// The expected deck is given as part labels, not bytes, so a history need not know how a section
// is worded or how much of it a killed run wrote.
struct History {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> deck; // the parts the deck holds at the end, in order
};

class JobRecordHistory : public AppendsInTempDir {
protected:
    // Each job's section names the job, so parts differ from job to job.
    static std::string section_of(const std::string& job)
    {
        // Collects the section in memory instead of in a file. The count and names passed here
        // must match those of the append step in play(), or the model's bytes would differ from
        // what the append really writes.
        std::string text;
        write_section(
            [&text](const std::string& group) {
                text += group;
                return true;
            },
            job, 2, {"U1"}, {"top"});
        return text;
    }

    // Plays the history on a fresh deck; the parts it holds, by name.
    void play(const History& history)
    {
        const std::string deck = path("job.inp");
        // A test plays many histories in one temporary folder, so records left by the one before
        // must go, or they would steer the first prepare of this one.
        fs::remove_all(path(".job.inp.deckpost"));
        // `parts` maps a label to its bytes and `order` lists the labels in the order they were
        // added. A prepare step does not trim `order`, even when it cuts the deck: after a
        // requeue, "a0" may still be listed though its bytes are gone. Steps that compute offsets
        // or rebuild the deck from `order` (edit_inside, shorten, cut_out) are therefore right
        // only while no earlier prepare has cut anything.
        std::map<std::string, std::string> parts = {{"base", "*deck\n"}};
        write_file(deck, parts["base"]);
        std::vector<std::string> order = {"base"};
        for (std::size_t i = 0; i < history.steps.size(); ++i) {
            const Step& step = history.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const Job job{step.job, step.attempt};
            // Fresh for each step, so the check for an empty message sees only what this step
            // printed.
            std::ostringstream err;
            switch (step.event) {
            case Event::prepare:
                EXPECT_EQ(PREPARE_DECK(deck.c_str(), job, err), step.status) << err.str();
                // A message must appear exactly when the status is not 0: a silent refusal fails
                // the test, and so does a warning on success.
                EXPECT_EQ(err.str().empty(), step.status == 0) << err.str();
                break;
            case Event::append:
                // A failed ASSERT returns from play() only, so the caller's loop still goes on to
                // the next history.
                ASSERT_TRUE(
                    ADD_POST_PROCESSING(step.job, deck.c_str(), 2, {"U1"}, {"top"}, err, &job))
                    << err.str();
                parts[step.part] = section_of(step.job);
                order.push_back(step.part);
                break;
            case Event::append_fails: { // as the append does after a failed write
                const int fd = open(deck.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                const auto start = fs::file_size(deck);
                int error = 0;
                std::string failed;
                // The record announces the range before any byte is written, here 100 bytes from
                // the deck's end, though only 5 follow. The returned record is kept because
                // record_cut needs it to note that the deck was cut back.
                const std::optional<AppendRecord> record =
                    record_begun(job, deck.c_str(), fd, start, start + 100, error, failed);
                ASSERT_TRUE(record) << failed << ": " << std::strerror(error);
                ASSERT_EQ(write(fd, "*half", 5), 5);
                // The deck is cut back before the record says so. The model gets no new part,
                // since the five bytes are gone again.
                ASSERT_EQ(ftruncate(fd, static_cast<off_t>(start)), 0);
                record_cut(*record, fd);
                close(fd);
                break;
            }
            case Event::killed: {
                // The record is begun for the full section, but only the first half is written and
                // nothing closes the record. It stays in the begun state, which is what a process
                // that dies in mid-write leaves behind.
                const std::string section = section_of(step.job);
                const int fd = open(deck.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                const auto start = fs::file_size(deck);
                int error = 0;
                std::string failed;
                ASSERT_TRUE(record_begun(job, deck.c_str(), fd, start, start + section.size(),
                                         error, failed))
                    << failed << ": " << std::strerror(error);
                // The model takes the same half that is written below, so a history that expects
                // the torn bytes to stay can still name them by label.
                parts[step.part] = section.substr(0, section.size() / 2);
                ASSERT_EQ(write(fd, parts[step.part].data(), parts[step.part].size()),
                          static_cast<ssize_t>(parts[step.part].size()));
                close(fd);
                order.push_back(step.part);
                break;
            }
            case Event::edit:
                parts["edit"] = "*edit\n";
                write_file(deck, read_file(deck) + parts["edit"]);
                order.emplace_back("edit");
                break;
            case Event::edit_inside: {
                // Adds up the sizes of the parts before the wanted one to get its offset. For "a0"
                // after the six-byte base this gives 6, and the byte changed is at 7.
                std::size_t at = 0;
                for (const auto& name : order) {
                    if (name == step.part)
                        break;
                    at += parts[name].size();
                }
                std::string text = read_file(deck);
                text[at + 1] = '#';
                // The model changes the same byte, so the final comparison expects the user's edit
                // to survive.
                parts[step.part][1] = '#';
                // Opened without O_TRUNC, so the size and the file itself stay as they were, and
                // without O_APPEND, because Linux would then ignore pwrite's offset and add the
                // byte at the end.
                const int fd = open(deck.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_EQ(pwrite(fd, text.data() + at + 1, 1, static_cast<off_t>(at + 1)), 1);
                // A later edit has a later time, whatever the clock's tick.
                struct stat now {};
                // Read after the write, so the extra second is added to the time the write itself
                // set. The access time is handed back unchanged.
                fstat(fd, &now);
                const struct timespec times[2] = {now.st_atim,
                                                  {now.st_mtim.tv_sec + 1, now.st_mtim.tv_nsec}};
                futimens(fd, times);
                close(fd);
                break;
            }
            case Event::replace: {
                // The rename puts another file under the deck's name: the bytes match, but the
                // inode is a new one.
                write_file(path("copy"), read_file(deck));
                fs::rename(path("copy"), deck);
                break;
            }
            case Event::shorten: {
                // Sums the first `status` parts: 1 leaves the six bytes of the base, 0 leaves an
                // empty deck.
                std::uint64_t length = 0;
                for (int p = 0; p < step.status; ++p)
                    length += parts[order[static_cast<std::size_t>(p)]].size();
                fs::resize_file(deck, length);
                order.resize(static_cast<std::size_t>(step.status));
                break;
            }
            case Event::cut_out: {
                // `order` is erased only after the text is built, because the loop compares
                // against this iterator. From base, a0, b0 with 1, the deck becomes base followed
                // by b0.
                const auto at = order.begin() + step.status;
                std::string text;
                for (auto p = order.begin(); p != order.end(); ++p)
                    if (p != at)
                        text += parts[*p];
                write_file(deck, text);
                order.erase(at);
                break;
            }
            case Event::tear:
                // Each job's record is a file named after the job in the deck's hidden folder.
                // This one breaks off in the middle of its second line.
                write_file(path(".job.inp.deckpost/" + step.job), "deckpost job record 1\njob ");
                break;
            }
        }
        // Compares the whole deck byte for byte. A label that no step has defined makes at()
        // throw, where operator[] would quietly add an empty part.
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
    // Status 0 means the solver may run, 2 that the deck was refused and left alone. A higher
    // attempt than the recorded one removes the job's own section, and so does the same attempt
    // when it is not 0. Attempt 0 again, or a lower attempt, counts as a new job and keeps a whole
    // section, though a killed run's half is still removed. Bytes added or changed after a whole
    // section lead to a refusal: with base, a0, b0, requeuing A would have to cut through b0, so
    // it ends with 2.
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
        {"another job appended after a killed run, unhealed",
         {prepare("A", 0, 0), killed("A", 0, "a0"), append("B", 0, "b0"), prepare("A", 1, 2)},
         {"base", "a0", "b0"}},
        {"another job's killed run after a whole section",
         {prepare("A", 0, 0), append("A", 0, "a0"), killed("B", 0, "b0"), prepare("C", 0, 0)},
         {"base", "a0"}},
        {"another job's append where a killed run's bytes were cut by hand",
         {prepare("A", 0, 0), killed("A", 0, "a0"), by_user(Event::shorten, "", 1),
          append("B", 0, "b0"), prepare("A", 1, 2)},
         {"base", "b0"}},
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
        // Names the history in a failure message; the step number inside play() narrows it down
        // further.
        SCOPED_TRACE(history.name);
        play(history);
    }
}

TEST(JobRecord, TextReadsBackOnlyWhenExact)
{
    // The numbers all differ, apart from the section's end and the deck's length, which are both
    // 704, so most swapped fields would show in the text. The negative one checks that a sign
    // survives the round trip.
    const JobRecord whole{"c-17.3", 2, RecordState::whole, 5, 704, {11, 704, -3, 1798123351863}};
    const std::string text = record_text(whole);
    EXPECT_EQ(text, "deckpost job record 1\njob c-17.3\nattempt 2\nwhole 5 704\n"
                    "deck 11 704 -3 1798123351863\n");
    const std::optional<JobRecord> back = parse_record(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(record_text(*back), text);
    // The other states carry fewer or different numbers: prepared has none, begun has a start and
    // an end, cut has only a start. The texts are compared rather than the structs, and value()
    // throws if a text is not read back at all.
    for (const JobRecord& other : {JobRecord{"a", 0, RecordState::prepared, 0, 0, {}},
                                   JobRecord{"a", 0, RecordState::begun, 1, 2, {}},
                                   JobRecord{"a", 0, RecordState::cut, 1, 0, {}}})
        EXPECT_EQ(record_text(parse_record(record_text(other)).value()), record_text(other));
    // Works on a copy, so each variant differs from the good text in one place. `from` must occur
    // in the text, since replace() throws when find() returns npos.
    const auto changed = [&text](const std::string& from, const std::string& to) {
        std::string t = text;
        return t.replace(t.find(from), from.size(), to);
    };
    // Near misses that must all be rejected: a lost or doubled final newline, a different number
    // in the heading, a doubled space, a negative attempt, a missing number, an unknown state and
    // a job line without a name. A parser that skipped blanks or ignored trailing text would let
    // some of them through.
    const std::string torn[] = {
        "",
        text.substr(0, text.size() - 1),
        text + "\n",
        changed("record 1", "record 2"),
        changed("whole 5", "whole  5"),
        changed("attempt 2", "attempt -2"),
        changed("whole 5 704", "whole 5"),
        changed("whole", "half"),
        changed("job c-17.3", "job"),
    };
    for (const std::string& t : torn)
        EXPECT_FALSE(parse_record(t)) << t;
}

// Where the file system grants no lock, another job's begun record may be
// a run still appending: it never leads to a cut. The job's own may.
TEST(JobRecord, WithoutALockOnlyTheJobsOwnKilledRunIsHealed)
{
    // The deck is 150 bytes long and the record announced bytes 100 to 200, so the run stopped
    // halfway. Healing means cutting back to 100, leaving alone means keeping 150. The lock is
    // just an argument here, so the unlocked case needs no special file system.
    const DeckIdentity deck{7, 150, 1, 1};
    const JobRecord begun{"B", 0, RecordState::begun, 100, 200, {7, 100, 0, 0}};
    // The same unfinished run, but recorded for job A's attempt 1, so that attempt 2 below meets
    // its own predecessor.
    JobRecord own = begun;
    own.job = "A";
    own.attempt = 1;
    const std::vector<NamedRecord> others = {{"B", begun}};
    const std::vector<NamedRecord> ours = {{"A", own}};
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked);
        // Job A looks at B's record. With the lock B cannot still be writing, so the length drops
        // to 100; without it the deck keeps its 150 bytes.
        EXPECT_EQ(decide_prepare({"A", 1}, others, deck, locked).length, locked ? 100U : 150U);
        const Decision decision = decide_prepare({"A", 2}, ours, deck, locked);
        EXPECT_EQ(decision.verdict, Verdict::take);
        EXPECT_EQ(decision.length, 100U);
    }
}

// Records that can no longer lead to a cut go after a week; a killed run's
// stays until it is healed.
TEST_F(JobRecordHistory, OldRecordsArePruned)
{
    const std::string deck = path("job.inp");
    const std::string folder = path(".job.inp.deckpost");
    const std::string old = "deckpost job record 1\njob NAME\nattempt 0\nSTATE\ndeck 1 1 1 1\n";
    // Fills in the template's two placeholders. The state argument brings its own numbers, as in
    // "whole 0 6".
    const auto record = [&old](const std::string& name, const std::string& state) {
        std::string text = old;
        text.replace(text.find("NAME"), 4, name);
        return text.replace(text.find("STATE"), 5, state);
    };
    // UTIME_OMIT leaves the access time alone. The modification time goes back 8 * 86400 = 691200
    // seconds, one day past the week.
    const struct timespec eight_days_ago[2] = {{0, UTIME_OMIT},
                                               {time(nullptr) - std::time_t{8} * 86400, 0}};
    // Both entry points have to prune, so the folder is built anew for each of them.
    for (const bool before_solver : {true, false}) {
        SCOPED_TRACE(before_solver ? "before the solver" : "the append");
        write_file(deck, "*deck\n");
        fs::remove_all(folder);
        fs::create_directory(folder);
        write_file(folder + "/P", record("P", "prepared"));
        write_file(folder + "/W", record("W", "whole 0 6"));
        write_file(folder + "/C", record("C", "cut 3"));
        // As old as the others, but begun, so it must stay. Its range starts at 600, far beyond
        // the six-byte deck, and the call must still succeed.
        write_file(folder + "/B", record("B", "begun 600 700"));
        write_file(folder + "/T", "torn");
        write_file(folder + "/.T.1", "left over");
        // Holds the same state as W but is left out of the ageing below, which shows that age
        // decides and not the state alone.
        write_file(folder + "/N", record("N", "whole 0 6"));
        for (const char* name : {"P", "W", "C", "B", "T", ".T.1"})
            utimensat(AT_FDCWD, (folder + "/" + name).c_str(), eight_days_ago, 0);
        std::ostringstream err;
        const Job job{"A", 0};
        if (before_solver)
            EXPECT_EQ(PREPARE_DECK(deck.c_str(), job, err), 0) << err.str();
        else
            EXPECT_TRUE(ADD_POST_PROCESSING("job", deck.c_str(), 1, {}, {}, err, &job))
                << err.str();
        // A is the record the call itself makes, B the unfinished run and N the recent one. The
        // torn record and the left-over dot file must be gone too. Directory order is unspecified,
        // hence the sort.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(folder))
            left.push_back(entry.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"A", "B", "N"}));
    }
}

// A section without its record could be taken for another run's, so a
// record that cannot be written fails the run, and the deck is left as it
// was.
TEST_F(JobRecordHistory, UnwritableRecordFailsTheRun)
{
    const std::string deck = path("job.inp");
    write_file(deck, "*deck\n");
    // A plain file where the folder should be makes every path below it fail with ENOTDIR,
    // whatever rights the test runs with.
    write_file(path(".job.inp.deckpost"), "not a folder");
    const Job job{"A", 1};
    std::ostringstream err;
    // Status 1 reports that the record could not be written, as distinct from 2, which refuses the
    // deck.
    EXPECT_EQ(PREPARE_DECK(deck.c_str(), job, err), 1);
    EXPECT_EQ(err.str(), "deckpost: " + path(".job.inp.deckpost") + ": Not a directory\n");
    // Emptied so that the next comparison sees only the append's message.
    err.str("");
    EXPECT_FALSE(ADD_POST_PROCESSING("job", deck.c_str(), 1, {}, {}, err, &job));
    // The literal is split after \xA9 because a hex escape takes in as many hex digits as follow,
    // and the "c" of "criture" is one. Here the message names the job's record, while the one
    // before the solver names the folder.
    EXPECT_EQ(err.str(), "Erreur \xC3\xA0 l'\xC3\xA9"
                         "criture !\ndeckpost: " +
                             path(".job.inp.deckpost/A") + ": Not a directory\n");
    // Checked after both calls, so neither may have touched the deck before finding that its
    // record could not be written.
    EXPECT_EQ(read_file(deck), "*deck\n");
}

} // namespace
