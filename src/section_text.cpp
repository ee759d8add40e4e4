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
constexpr std::uint32_t OUTPUTS_PER_SECTION = 1000;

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
    out.text.append(OPENING_HEADER).append(base_name).append(suffix).append("\n\n");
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
    text.append("***global_post_processing\n**output_number ");
    add_number(text, output);
    text.append("\n**file node\n**nset ").append(node_set);
    text.append("\n**process format\n*file Cartes/PP");
    add_number(text, output);
    text.append("\n*list_var ");
    if (!flush(out) || !write_names(out, variables))
        return false;
    text.append("\n*write_nodal_coordinates coord\n\n");
    return flush(out);
}

} // namespace

bool write_section(const GroupSink& send, const std::string& base_name, std::uint32_t count,
                   const NameList& variables, const NameList& node_sets)
{
    // A count this large came from a negative increment: there is nothing to
    // extract. The 64-bit counters still end for any count.
    const std::uint64_t outputs = count > INT32_MAX ? 0 : count;
    const std::string_view node_set =
        node_sets.empty() ? std::string_view("ALL_NODE") : node_sets.front();
    Groups out{send, {}};

    if (!write_opening_header(out, base_name, ""))
        return false;
    for (std::uint64_t i = 1; i <= outputs; ++i) {
        if (i % OUTPUTS_PER_SECTION == 0) {
            out.text.append("****return\n");
            if (!flush(out) || !write_opening_header(out, base_name, ""))
                return false;
        }
        if (!write_output_block(out, i, node_set, variables))
            return false;
    }
    out.text.append("****return\n");
    if (!flush(out) || !write_opening_header(out, base_name, ".zres"))
        return false;
    out.text.append("***global_post_processing\n **output_number ");
    if (!flush(out))
        return false;
    for (std::uint64_t j = 1; j <= outputs; ++j) {
        add_number(out.text, j);
        if (j != outputs)
            out.text.append(", ");
        if (!flush(out))
            return false;
    }
    out.text.append("\n **file integ\n**process average\n*list_var ");
    if (!flush(out) || !write_names(out, variables))
        return false;
    out.text.append("\n**process format\n****return\n");
    return flush(out);
}
