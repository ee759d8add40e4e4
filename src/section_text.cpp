// The post-processing section's text, group by group. Every group ends
// where the format asks the deck to be flushed, down to each variable name,
// so the sink sends each one in a call of its own.
#include "section.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view OPENING_HEADER = "\n****post_processing\n***data_source Z7\n**open ";
constexpr std::string_view HEADER_END = "\n\n";
constexpr std::string_view CLOSING_SUFFIX = ".zres";
constexpr std::string_view RETURN = "****return\n";
// An output's block: its number, the node set, its number again, the names.
constexpr std::string_view BLOCK_NUMBER = "***global_post_processing\n**output_number ";
constexpr std::string_view BLOCK_NODE_SET = "\n**file node\n**nset ";
constexpr std::string_view BLOCK_FILE = "\n**process format\n*file Cartes/PP";
constexpr std::string_view BLOCK_NAMES = "\n*list_var ";
constexpr std::string_view BLOCK_END = "\n*write_nodal_coordinates coord\n\n";
// The closing part: the list of every output number, then the names.
constexpr std::string_view LIST_HEAD = "***global_post_processing\n **output_number ";
constexpr std::string_view LIST_SEPARATOR = ", ";
constexpr std::string_view LIST_NAMES = "\n **file integ\n**process average\n*list_var ";
constexpr std::string_view SECTION_END = "\n**process format\n****return\n";
constexpr std::uint32_t OUTPUTS_PER_SECTION = 1000;

// A count this large came from a negative increment: there is nothing to
// extract.
std::uint64_t outputs_of(std::uint32_t count)
{
    return count > INT32_MAX ? 0 : count;
}

std::string_view node_set_of(const NameList& node_sets)
{
    return node_sets.empty() ? std::string_view("ALL_NODE") : node_sets.front();
}

void add_number(std::string& text, std::uint64_t n)
{
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text.append(digits, end);
}

// The group under construction and where it goes once whole.
struct Groups {
    const GroupSink& send;
    std::string text;
};

bool flush(Groups& out)
{
    const bool sent = out.send(out.text);
    out.text.clear();
    return sent;
}

bool write_opening_header(Groups& out, const std::string& base_name, std::string_view suffix)
{
    out.text.append(OPENING_HEADER).append(base_name).append(suffix).append(HEADER_END);
    return flush(out);
}

// Every name, the last one too, is followed by a space.
bool write_names(Groups& out, const NameList& names)
{
    for (const auto& name : names) {
        out.text.append(name).push_back(' ');
        if (!flush(out))
            return false;
    }
    return true;
}

bool write_output_block(Groups& out, std::uint64_t output, std::string_view node_set,
                        const NameList& variables)
{
    std::string& text = out.text;
    text.append(BLOCK_NUMBER);
    add_number(text, output);
    text.append(BLOCK_NODE_SET).append(node_set).append(BLOCK_FILE);
    add_number(text, output);
    text.append(BLOCK_NAMES);
    if (!flush(out) || !write_names(out, variables))
        return false;
    text.append(BLOCK_END);
    return flush(out);
}

std::uint64_t names_size(const NameList& names)
{
    std::uint64_t size = 0;
    for (const auto& name : names)
        size += name.size() + 1;
    return size;
}

// The digits of 1 .. n written out, one decade at a time.
std::uint64_t digits_up_to(std::uint64_t n)
{
    std::uint64_t total = 0;
    std::uint64_t low = 1;
    for (std::uint64_t digits = 1; low <= n; ++digits, low *= 10) {
        const std::uint64_t high = low * 10 - 1 < n ? low * 10 - 1 : n;
        total += (high - low + 1) * digits;
    }
    return total;
}

} // namespace

bool write_section(const GroupSink& send, const std::string& base_name, std::uint32_t count,
                   const NameList& variables, const NameList& node_sets)
{
    // The 64-bit counters end for any count.
    const std::uint64_t outputs = outputs_of(count);
    const std::string_view node_set = node_set_of(node_sets);
    Groups out{send, {}};

    if (!write_opening_header(out, base_name, ""))
        return false;
    for (std::uint64_t i = 1; i <= outputs; ++i) {
        if (i % OUTPUTS_PER_SECTION == 0) {
            out.text.append(RETURN);
            if (!flush(out) || !write_opening_header(out, base_name, ""))
                return false;
        }
        if (!write_output_block(out, i, node_set, variables))
            return false;
    }
    out.text.append(RETURN);
    if (!flush(out) || !write_opening_header(out, base_name, CLOSING_SUFFIX))
        return false;
    out.text.append(LIST_HEAD);
    if (!flush(out))
        return false;
    for (std::uint64_t j = 1; j <= outputs; ++j) {
        add_number(out.text, j);
        if (j != outputs)
            out.text.append(LIST_SEPARATOR);
        if (!flush(out))
            return false;
    }
    out.text.append(LIST_NAMES);
    if (!flush(out) || !write_names(out, variables))
        return false;
    out.text.append(SECTION_END);
    return flush(out);
}

std::uint64_t section_size(const std::string& base_name, std::uint32_t count,
                           const NameList& variables, const NameList& node_sets)
{
    const std::uint64_t outputs = outputs_of(count);
    const std::uint64_t header = OPENING_HEADER.size() + base_name.size() + HEADER_END.size();
    const std::uint64_t names = names_size(variables);
    const std::uint64_t block = BLOCK_NUMBER.size() + BLOCK_NODE_SET.size() +
                                node_set_of(node_sets).size() + BLOCK_FILE.size() +
                                BLOCK_NAMES.size() + names + BLOCK_END.size();
    // Each output's number appears twice in its block and once in the list.
    const std::uint64_t digits = digits_up_to(outputs);
    const std::uint64_t separators = outputs == 0 ? 0 : outputs - 1;
    return header + outputs * block + 2 * digits +
           outputs / OUTPUTS_PER_SECTION * (RETURN.size() + header) + RETURN.size() + header +
           CLOSING_SUFFIX.size() + LIST_HEAD.size() + digits + separators * LIST_SEPARATOR.size() +
           LIST_NAMES.size() + names + SECTION_END.size();
}
