// A job record's text; see job_record.h. A record is text: a format line,
// the job and its attempt, its state, two identities of the deck, and for
// a section the plan it is made from, each name with its length, so that
// any byte may stand in a name.
#include "job_record.h"

#include "section.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace {

// Job records become text and text becomes job records here, in two formats told apart by their
// first line. record_text writes the fields in a fixed order, and parse_record takes them off the
// front of the text in that same order through a Reader. A parsed record counts only if writing it
// again gives the same bytes, so the writer and the parser of a format must change together.
constexpr std::string_view FORMAT = "deckpost job record 2";
constexpr std::string_view FORMAT_1 = "deckpost job record 1";

// 0.2.0's records have no birth time.
void add_identity(std::string& text, std::string_view label, const DeckIdentity& deck,
                  bool with_birth = true)
{
    text.append(label);
    text += ' ' + std::to_string(deck.inode) + ' ' + std::to_string(deck.size) + ' ' +
            std::to_string(deck.mtime_ns) + ' ' + std::to_string(deck.ctime_ns);
    if (with_birth)
        text += ' ' + std::to_string(deck.btime_ns);
    text += '\n';
}

void add_name(std::string& text, std::string_view label, std::string_view name)
{
    text.append(label);
    // The length counts bytes and comes first, so a name may hold spaces or line feeds: "a b"
    // under the label "base" gives "base 3 a b".
    text += ' ' + std::to_string(name.size()) + ' ';
    text.append(name);
    text += '\n';
}

// The record text of 0.2.0, for reading its records back exactly.
std::string format_1_text(const JobRecord& record)
{
    std::string text = std::string(FORMAT_1) + "\njob " + record.job + "\nattempt " +
                       std::to_string(record.attempt) + '\n' + state_name(record.state);
    if (record.state != RecordState::prepared)
        text += ' ' + std::to_string(record.section.start);
    // Only these two states carry an end; a cut record keeps its start alone. With start 1000 and
    // size 200, a whole record reads "whole 1000 1200".
    if (record.state == RecordState::begun || record.state == RecordState::whole)
        text += ' ' + std::to_string(record.section.end());
    text += '\n';
    add_identity(text, "deck", record.deck, false);
    return text;
}

// Reads a record's text front to back; every step false once it fails.
struct Reader {
    std::string_view rest;

    // A mismatch leaves `rest` untouched, so another literal can be tried at the same place. Text
    // shorter than the word simply compares unequal.
    bool literal(std::string_view word)
    {
        if (rest.substr(0, word.size()) != word)
            return false;
        rest.remove_prefix(word.size());
        return true;
    }
    template <typename Number>
    bool number(Number& value)
    {
        // from_chars skips no spaces and takes no plus sign, and a value too large for the field's
        // type is an error rather than a wrapped number.
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (error != std::errc() || end == rest.data())
            return false;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        return true;
    }
    bool word(std::string& value)
    {
        // The space or line feed that ends the word stays in `rest` for the next literal to check.
        // An empty word, or one that runs to the end of the text, fails.
        const std::size_t end = rest.find_first_of(" \n");
        if (end == 0 || end == std::string_view::npos)
            return false;
        value = rest.substr(0, end);
        rest.remove_prefix(end);
        return true;
    }
    bool identity(std::string_view label, DeckIdentity& deck, bool with_birth = true)
    {
        return literal(label) && literal(" ") && number(deck.inode) && literal(" ") &&
               number(deck.size) && literal(" ") && number(deck.mtime_ns) && literal(" ") &&
               number(deck.ctime_ns) && (!with_birth || (literal(" ") && number(deck.btime_ns))) &&
               literal("\n");
    }
    bool name(std::string_view label, std::string& value)
    {
        std::size_t size = 0;
        // The size is checked against what is left before any bytes are taken, because
        // remove_prefix past the end of a view is undefined.
        if (!(literal(label) && literal(" ") && number(size) && literal(" ")) || size > rest.size())
            return false;
        value = rest.substr(0, size);
        rest.remove_prefix(size);
        return literal("\n");
    }
    bool names(std::string_view label, std::string_view each, NameList& values)
    {
        std::size_t count = 0;
        // Each entry takes more than one byte, so a count above the bytes left cannot be true.
        // Refusing it before resize keeps a damaged count from asking for a huge allocation.
        if (!(literal(label) && literal(" ") && number(count) && literal("\n")) ||
            count > rest.size())
            return false;
        values.resize(count);
        for (std::string& value : values)
            if (!name(each, value))
                return false;
        return true;
    }
};

std::optional<RecordState> state_of(std::string_view name)
{
    // A state missing from this list could be written but not read back.
    for (const RecordState state : {RecordState::prepared, RecordState::begun, RecordState::whole,
                                    RecordState::taking, RecordState::cut, RecordState::finished})
        if (name == state_name(state))
            return state;
    return std::nullopt;
}

std::optional<JobRecord> parse_format_1(Reader in)
{
    JobRecord record;
    // This makes record_text write the older format when parse_record compares the texts.
    record.format = 1;
    std::string state;
    if (!(in.literal("\njob ") && in.word(record.job) && in.literal("\nattempt ") &&
          in.number(record.attempt) && in.literal("\n") && in.word(state)))
        return std::nullopt;
    const std::optional<RecordState> known = state_of(state);
    // The older format has no such states. They are refused here because format_1_text would write
    // their names like the others, and the comparison would then match.
    if (!known || *known == RecordState::taking || *known == RecordState::finished)
        return std::nullopt;
    record.state = *known;
    std::uint64_t end = 0;
    if (record.state != RecordState::prepared &&
        !(in.literal(" ") && in.number(record.section.start)))
        return std::nullopt;
    // An end before the start is refused, since the unsigned subtraction below would wrap.
    if ((record.state == RecordState::begun || record.state == RecordState::whole) &&
        !(in.literal(" ") && in.number(end) && end >= record.section.start))
        return std::nullopt;
    // A cut record has no end to read, so its size is 0; with 1000 and 1200 read, it is 200.
    record.section.size = end > 0 ? end - record.section.start : 0;
    if (!(in.literal("\n") && in.identity("deck", record.deck, false)))
        return std::nullopt;
    // The older format holds one identity, which serves as both.
    record.origin = record.deck;
    return record;
}

} // namespace

SectionPlan plan_section(const std::string& base_name, std::uint32_t count,
                         const NameList& variables, const NameList& node_sets, std::uint64_t start)
{
    SectionPlan plan{base_name, count, variables, {}, start, 0};
    // Only the first node set enters the plan, and the size is computed from that shortened list;
    // parse_record refuses a plan with more than one.
    if (!node_sets.empty())
        plan.node_sets.push_back(node_sets.front());
    plan.size = section_size(base_name, count, variables, plan.node_sets);
    return plan;
}

const char* state_name(RecordState state)
{
    switch (state) {
    case RecordState::prepared:
        return "prepared";
    case RecordState::begun:
        return "begun";
    case RecordState::whole:
        return "whole";
    case RecordState::taking:
        return "taking";
    case RecordState::cut:
        return "cut";
    case RecordState::finished:
        return "finished";
    }
    // Reached only by a value outside the enum. The empty name makes the record unreadable, as
    // Reader::word refuses an empty word.
    return "";
}

std::string record_text(const JobRecord& record)
{
    if (record.format == 1)
        return format_1_text(record);
    std::string text = std::string(FORMAT) + "\njob " + record.job + "\nattempt " +
                       std::to_string(record.attempt) + "\nstate " + state_name(record.state) +
                       '\n';
    add_identity(text, "origin", record.origin);
    add_identity(text, "deck", record.deck);
    if (record.state == RecordState::prepared)
        return text;
    const SectionPlan& plan = record.section;
    text += "section " + std::to_string(plan.start) + ' ' + std::to_string(plan.size) + "\ncount " +
            std::to_string(plan.count) + '\n';
    add_name(text, "base", plan.base_name);
    text += "node_sets " + std::to_string(plan.node_sets.size()) + '\n';
    for (const std::string& name : plan.node_sets)
        add_name(text, "node_set", name);
    text += "variables " + std::to_string(plan.variables.size()) + '\n';
    for (const std::string& name : plan.variables)
        add_name(text, "variable", name);
    return text;
}

// Nothing in the parsing checks for leftover bytes or odd spellings; the final comparison does.
// "attempt 01" parses as 1 but is written again as "attempt 1", so the record is refused.
std::optional<JobRecord> parse_record(const std::string& text)
{
    Reader in{text};
    std::optional<JobRecord> record;
    if (in.literal(FORMAT_1)) {
        record = parse_format_1(in);
    } else if (in.literal(FORMAT)) {
        JobRecord read;
        std::string state;
        bool good = in.literal("\njob ") && in.word(read.job) && in.literal("\nattempt ") &&
                    in.number(read.attempt) && in.literal("\nstate ") && in.word(state) &&
                    in.literal("\n") && in.identity("origin", read.origin) &&
                    in.identity("deck", read.deck);
        // After a failed read `state` may be empty, which matches no state; `known` is
        // dereferenced only while `good` holds.
        const std::optional<RecordState> known = state_of(state);
        good = good && known;
        if (good && *known != RecordState::prepared) {
            SectionPlan& plan = read.section;
            // The size comes early in the text but is checked last, once the names and count it
            // depends on have been read.
            good = in.literal("section ") && in.number(plan.start) && in.literal(" ") &&
                   in.number(plan.size) && in.literal("\ncount ") && in.number(plan.count) &&
                   in.literal("\n") && in.name("base", plan.base_name) &&
                   in.names("node_sets", "node_set", plan.node_sets) &&
                   plan.node_sets.size() <= 1 &&
                   in.names("variables", "variable", plan.variables) &&
                   plan.size ==
                       section_size(plan.base_name, plan.count, plan.variables, plan.node_sets);
        }
        if (good) {
            read.state = *known;
            record = std::move(read);
        }
    }
    // Read back, it must be exactly the text written: anything else is torn.
    if (!record || !valid_job_id(record->job) || record_text(*record) != text)
        return std::nullopt;
    return record;
}
