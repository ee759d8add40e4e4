// The listing of a deck's job records; see deckpost.h.
#include "job_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace {

// Gives whole seconds in UTC, dropping the nanoseconds; a time gmtime_r cannot convert comes out
// as "-", like the other empty columns.
std::string utc(const struct timespec& when)
{
    struct tm parts {};
    char text[32] = "-";
    if (gmtime_r(&when.tv_sec, &parts) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace

// Returns 0 once the listing is written, 1 when a system call or the output fails, and 2 when the
// deck is missing or not a regular file, or its record folder is distrusted. Takes no deck lock.
int LIST_RECORDS(const char* deck_path, std::ostream& out, std::ostream& err)
{
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open, so the S_ISREG test below
    // gets to refuse it.
    const Descriptor fd(open(deck_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat deck {};
    if (fd.fd < 0 || fstat(fd.fd, &deck) != 0) {
        const int error = errno;
        report_reason(err, deck_path, error);
        return error == ENOENT ? 2 : 1;
    }
    if (!S_ISREG(deck.st_mode)) {
        refuse_not_regular(err, deck_path);
        return 2;
    }
    RecordFolder folder;
    // With create false, a missing folder is no error: the descriptor stays -1, read_records finds
    // nothing, and the listing is empty with status 0.
    if (const int error = open_record_folder(deck_path, fd.fd, false, folder); error != 0) {
        report_reason(err, folder.shown.empty() ? deck_path : folder.shown, error);
        return 1;
    }
    if (!folder.distrust.empty()) {
        refuse_folder(err, folder);
        return 2;
    }
    std::vector<StoredRecord> records;
    if (const int error = read_records(folder, records); error != 0) {
        report_reason(err, folder.shown, error);
        return 1;
    }
    std::sort(records.begin(), records.end(),
              [](const StoredRecord& a, const StoredRecord& b) { return a.name < b.name; });
    const auto size = static_cast<std::uint64_t>(deck.st_size);
    for (const StoredRecord& stored : records) {
        // read_records also returns life marks, named like .ID.alive, which are not job records.
        if (stored.name.front() == '.')
            continue;
        out << stored.name << '\t';
        // Tested before the record, since a distrusted file has none either and would show as
        // torn.
        if (!stored.distrust.empty()) {
            out << "-\tuntrusted\t-\t-\t" << utc(stored.written) << '\t' << stored.distrust << '\n';
            continue;
        }
        if (!stored.record) {
            out << "-\ttorn\t-\t-\t" << utc(stored.written) << "\t-\n";
            continue;
        }
        const JobRecord& record = *stored.record;
        const SectionPlan& plan = record.section;
        out << record.attempt << '\t' << state_name(record.state) << '\t';
        if (record.state == RecordState::prepared)
            out << "-\t-";
        else
            out << plan.start << '\t' << plan.end();
        out << '\t' << utc(stored.written) << '\t';
        if (record.state == RecordState::prepared || record.state == RecordState::cut) {
            out << '-';
        } else if (record.format != 2) {
            out << "unproven";
        } else {
            switch (prove_section(fd.fd, plan, size)) {
            case Bytes::whole:
                out << "here";
                break;
            case Bytes::followed:
                out << "followed";
                break;
            case Bytes::beginning:
                // For a section starting at byte 100, a deck of 130 bytes gives "part" and one of
                // 100 gives "none".
                out << (size > plan.start ? "part" : "none");
                break;
            case Bytes::elsewhere:
                out << "gone";
                break;
            }
        }
        out << '\n';
    }
    out << std::flush;
    return out ? 0 : 1;
}
