// qelva frame [options] ID#DATA: the frame as it goes on the bus.
#include "arguments.h"
#include "commands.h"
#include "duration_text.h"
#include "frame_picture.h"
#include "frame_syntax.h"
#include "json.h"
#include "option_values.h"
#include "segments.h"
#include "terminal.h"

#include <cstdlib>
#include <cstring>

namespace qelva::tool {

namespace {

enum class Colour { AUTO, ALWAYS, NEVER };

// The defaults describe a run without options: no injected error, 500000 bit/s and colour decided
// by the output. A null text means that no frame has been given yet.
struct FrameSettings {
    FrameRecord frame{};
    const char *text = nullptr;
    uint32_t errorType = ERROR_TYPE_BIT;
    // Kept beside errorType because several names share one type: "crc" and "other" both select
    // ERROR_TYPE_OTHER, and the JSON output repeats the name the user chose.
    const char *errorName = "none";
    // Minus one stands for no segment, since 0 is itself a code the option accepts.
    int segment = -1;
    bool remote = false;
    bool remoteData = false;
    uint64_t bitrate = 500000;
    bool json = false;
    Colour colour = Colour::AUTO;
};

struct Name {
    const char *name;
    uint32_t value;
};

// "none" shares its value with "bit", so either one counts as an error without a place and is
// refused together with --segment.
const Name ERROR_TYPES[] = {
    {"none", ERROR_TYPE_BIT},    {"bit", ERROR_TYPE_BIT},   {"form", ERROR_TYPE_FORM},
    {"stuff", ERROR_TYPE_STUFF}, {"crc", ERROR_TYPE_OTHER}, {"other", ERROR_TYPE_OTHER},
};

const Name COLOURS[] = {
    {"auto", uint32_t(Colour::AUTO)},
    {"always", uint32_t(Colour::ALWAYS)},
    {"never", uint32_t(Colour::NEVER)},
};

// Exact, case-sensitive search; null when the text is not in the table. The result points into the
// table itself, which lives as long as the program, so callers may keep the name pointer. The
// array size is deduced, so a table can grow without a change here.
template <size_t N> const Name *findName(const Name (&names)[N], const char *text) {
    for (const Name &name : names)
        if (std::strcmp(name.name, text) == 0)
            return &name;
    return nullptr;
}

const OptionEntry<FrameSettings> FRAME_OPTIONS[] = {
    {"--error", "TYPE", "inject an error: form (invert a bit), stuff (leave out a stuff bit), crc",
     [](FrameSettings &s, const char *value) -> const char * {
         const Name *type = findName(ERROR_TYPES, value);
         if (type == nullptr)
             return "expected none, form, stuff or crc";
         s.errorType = type->value;
         s.errorName = type->name;
         return nullptr;
     }},
    {"--segment", "NAME", "where the error goes: a segment name (below) or code 0 to 31",
     [](FrameSettings &s, const char *value) -> const char * {
         // Names and numeric codes both end up as the code of a Segment, which is all the settings
         // keep. Later steps look the segment up again by that code.
         const Segment *segment = segmentByText(value);
         if (segment == nullptr)
             return "not a segment name (see --help) or a code of 0 to 31";
         s.segment = int(segment->code);
         return nullptr;
     }},
    {"--remote", nullptr, "send the frame as a remote request, its data bytes kept in the record",
     setFlag<&FrameSettings::remote>},
    {"--remote-data", nullptr, "give a remote frame the data bytes of its length code",
     setFlag<&FrameSettings::remoteData>},
    {"--bitrate", "BIT/S", "bit rate for the frame's duration (500000)",
     setNonZero<&FrameSettings::bitrate, UINT32_MAX>},
    {"--color", "WHEN", "mark stuff bits in colour: auto (on a terminal), always, never",
     [](FrameSettings &s, const char *value) -> const char * {
         const Name *when = findName(COLOURS, value);
         if (when == nullptr)
             return "expected auto, always or never";
         s.colour = Colour(when->value);
         return nullptr;
     }},
    {"--json", nullptr, "print a JSON object for scripts", setFlag<&FrameSettings::json>, 'j'},
};

const CommandTable<FrameSettings> FRAME_COMMAND = {
    "[options] ID#DATA",
    "Shows the frame as its transmitter puts it on the bus: every field with its\n"
    "bits, the stuff bits marked, the CRC, the bit count and the duration.\n"
    "  123#AA55        11-bit identifier (3 hex digits) with data bytes\n"
    "  12345678#0011   29-bit identifier (8 hex digits)\n"
    "  123#R2          remote frame with length code 2\n"
    "  123#1122334455667788_F  eight data bytes with length code F\n"
    "Segments: sof, identifier (id28-id21, id20-id18, id12-id5, id4-id0), srr, ide,\n"
    "extension (id17-id13), rtr, r1, r0, dlc, data, crc-sequence, crc-delimiter,\n"
    "ack-slot, ack-delimiter, eof. FD frames (ID##...) have no bit image here.",
    "frame",
    FRAME_OPTIONS,
    std::size(FRAME_OPTIONS),
    [](FrameSettings &s, const char *argument) -> const char * {
        // The text pointer doubles as the mark that a frame was already given, so a second one is
        // refused before it can overwrite the first.
        if (s.text != nullptr)
            return "only one frame at a time";
        s.text = argument;
        return parseFrameText(argument, IdentifierForm::FRAME, s.frame);
    },
    "  qelva frame 123#AA55 --bitrate 500000\n"
    "  qelva frame 12345678#R2 --error stuff --segment crc-sequence --json\n"
    "  qelva frame 123#11 --error form --segment dlc",
};

// Packs the error type, the segment code and the remote-data flag into the one number
// canFormatFrame takes. The segment goes in unshifted, at the low end. A segment of -1 has to be
// skipped: converted to unsigned it would set all 32 bits and swamp the error type.
uint32_t selectorOf(const FrameSettings &settings) {
    uint32_t selector = settings.errorType << ERROR_TYPE_SHIFT;
    if (settings.segment >= 0)
        selector |= uint32_t(settings.segment);
    if (settings.remoteData)
        selector |= FRAME_SELECT_REMOTE_DATA;
    return selector;
}

// Without a segment the code passed on is -1 as unsigned, and a failed lookup gives an empty name.
// The two texts that print the name belong to the form and stuff errors, which runFrameCommand
// accepts only with a segment. The text is cut to size if it does not fit.
void describeError(char *text, size_t size, const FrameSettings &settings) {
    const Segment *placed = segmentByCode(uint32_t(settings.segment));
    const char *segment = placed ? segmentText(*placed) : "";
    switch (settings.errorType) {
    case ERROR_TYPE_FORM:
        std::snprintf(text, size, "form: first bit of %s inverted", segment);
        break;
    case ERROR_TYPE_STUFF:
        std::snprintf(text, size, "stuff: first stuff bit from %s on left out", segment);
        break;
    case ERROR_TYPE_OTHER:
        std::snprintf(text, size, "crc: CRC register started at 0x002A");
        break;
    default:
        std::snprintf(text, size, "none");
    }
}

// The mask holds one bit per bus bit, lowest bit of each byte first: bus bit 10 is bit 2 of byte
// 1. The loop ends at bitCount because the image is filled with 0xFF before rendering, so mask
// bits beyond the frame may be set without meaning anything.
int stuffCount(const FrameBitImage &image) {
    int count = 0;
    for (int k = 0; k < image.bitCount; ++k)
        count += (image.stuffMask[k / 8] >> (k % 8)) & 1;
    return count;
}

// The terminal's width, else COLUMNS, else 100 columns.
int pictureWidth(FILE *out) {
    constexpr int DEFAULT_WIDTH = 100;
    constexpr int NARROWEST = 20;
    int width = terminalColumns(out);
    // COLUMNS is read only when the terminal gives no width. Text that is not a number becomes 0
    // in atoi and so leads to the default.
    if (width <= 0) {
        const char *columns = std::getenv("COLUMNS");
        width = columns ? std::atoi(columns) : 0;
    }
    if (width <= 0)
        width = DEFAULT_WIDTH;
    // The lower limit applies whichever way the width was found: COLUMNS=10 gives 20.
    return width < NARROWEST ? NARROWEST : width;
}

// Prints the bit picture first and the summary lines below it. The colour flag also picks the
// legend in the bits line, so it must be the same value printColumns gets.
void printText(FILE *out, const FrameSettings &settings, const FrameBitImage &image,
               const std::vector<FieldColumn> &columns, bool colour) {
    printColumns(out, columns, colour, pictureWidth(out));
    const FrameRecord &frame = settings.frame;
    bool extended = (frame.id & EXTENDED_ID_FLAG) != 0;
    char error[96];
    describeError(error, sizeof error, settings);
    // The star in the format takes the number of digits from the arguments: identifier 0x123
    // prints as 0x123 in an 11-bit frame and as 0x00000123 in a 29-bit one. The mask removes the
    // flag that marks a 29-bit identifier. The length member likewise holds the remote flag beside
    // the length code, so each is masked out on its own.
    std::fprintf(out, "\nframe     %s: %s identifier 0x%0*X, %s, length code %u\n", settings.text,
                 extended ? "29-bit" : "11-bit", extended ? 8 : 3,
                 unsigned(frame.id & (extended ? EXTENDED_ID_MASK : STANDARD_ID_MASK)),
                 (frame.len & REMOTE_FLAG) ? "remote" : "data", unsigned(frame.len & DLC_MASK));
    std::fprintf(out, "error     %s\n", error);
    std::fprintf(out, "crc       0x%04X\n", unsigned(image.crc));
    std::fprintf(out, "bits      %u, %d of them stuff bits%s\n", unsigned(image.bitCount),
                 stuffCount(image), colour ? " (highlighted)" : " (marked ^)");
    char duration[DURATION_TEXT_SIZE];
    // The time follows from the bits as rendered, stuff bits included: 111 bits at 500000 bit/s
    // take 222 us. An injected error that changes the bit count changes the duration too.
    formatDuration(duration, image.bitCount, settings.bitrate);
    std::fprintf(out, "duration  %s us at %llu bit/s\n", duration,
                 (unsigned long long)settings.bitrate);
}

void printBitList(FILE *out, const std::vector<int> &indexes) {
    std::fputc('[', out);
    for (size_t i = 0; i < indexes.size(); ++i)
        std::fprintf(out, "%s%d", i ? "," : "", indexes[i]);
    std::fputc(']', out);
}

// fieldPos entries the frame lacks keep the 0xFF the image was filled with.
constexpr uint8_t NOT_WRITTEN = 0xFF;

// Prints the whole result as one object on one line. Keys are written by hand in a fixed order, so
// a new member needs its own comma.
void printJson(FILE *out, const FrameSettings &settings, const FrameBitImage &image,
               const std::vector<FieldColumn> &columns, uint32_t selector) {
    const FrameRecord &frame = settings.frame;
    char duration[DURATION_TEXT_SIZE];
    formatDuration(duration, image.bitCount, settings.bitrate);
    std::fputs("{\"frame\":", out);
    writeJsonString(out, settings.text);
    // The duration goes in without quotes, so formatDuration must keep producing text that is a
    // valid JSON number. The identifier is masked with the 29-bit mask for both formats;
    // "extended" tells them apart.
    std::fprintf(out,
                 ",\"id\":%u,\"extended\":%s,\"remote\":%s,\"dlc\":%u,\"selector\":%u,"
                 "\"crc\":%u,\"bitCount\":%u,\"bitrate\":%llu,\"durationUs\":%s,\"stuffBits\":",
                 unsigned(frame.id & EXTENDED_ID_MASK),
                 (frame.id & EXTENDED_ID_FLAG) ? "true" : "false",
                 (frame.len & REMOTE_FLAG) ? "true" : "false", unsigned(frame.len & DLC_MASK),
                 unsigned(selector), unsigned(image.crc), unsigned(image.bitCount),
                 (unsigned long long)settings.bitrate, duration);
    std::vector<int> stuff;
    std::string bits;
    // The frame-wide bit string and stuff list are joined from the columns, so they agree with the
    // "fields" entries further down and depend on the columns being in bus order.
    for (const FieldColumn &column : columns) {
        stuff.insert(stuff.end(), column.stuff.begin(), column.stuff.end());
        bits += column.bits;
    }
    printBitList(out, stuff);
    char error[96];
    describeError(error, sizeof error, settings);
    // No lookup is made without a segment, and the null pointer then becomes a JSON null instead
    // of an empty name.
    const Segment *segment =
        settings.segment >= 0 ? segmentByCode(uint32_t(settings.segment)) : nullptr;
    std::fputs(",\"error\":{\"type\":", out);
    writeJsonString(out, settings.errorName);
    std::fputs(",\"segment\":", out);
    if (segment)
        writeJsonString(out, segment->name);
    else
        std::fputs("null", out);
    std::fputs(",\"text\":", out);
    writeJsonString(out, error);
    std::fputc('}', out);
    // The bit string is printed directly, without the escaping writeJsonString is there for. That
    // works as long as the columns hold plain bit characters; the field names below rely on the
    // same.
    std::fprintf(out, ",\"bits\":\"%s\",\"fieldPos\":[", bits.c_str());
    for (int entry = 0; entry < FRAME_FIELD_POSITIONS; ++entry) {
        // Positions keep their index in the array, with null for a field the frame lacks, so
        // scripts can address an entry by number whatever the frame format.
        if (image.fieldPos[entry] == NOT_WRITTEN)
            std::fprintf(out, "%snull", entry ? "," : "");
        else
            std::fprintf(out, "%s%u", entry ? "," : "", unsigned(image.fieldPos[entry]));
    }
    std::fputs("],\"fields\":[", out);
    for (size_t c = 0; c < columns.size(); ++c) {
        std::fprintf(out,
                     "%s{\"name\":\"%s\",\"start\":%d,\"bits\":\"%s\",\"stuff\":", c ? "," : "",
                     columns[c].name.c_str(), columns[c].start, columns[c].bits.c_str());
        printBitList(out, columns[c].stuff);
        std::fputc('}', out);
    }
    std::fputs("]}\n", out);
}

// Whether the error selector leaves the image as the frame has it without an
// error: the frame lacks the segment the error was to go into.
bool sameImage(const FrameRecord &frame, const FrameBitImage &withError, uint32_t selector) {
    FrameBitImage plain;
    // The same fill as for the image under test. The comparison covers the whole arrays, so bytes
    // the rendering leaves alone must hold equal values in both.
    std::memset(&plain, NOT_WRITTEN, sizeof plain);
    // The remote-data flag is kept because it decides which data bits a remote frame carries.
    // Dropping it would make the images differ for a reason other than the error.
    uint32_t keep = selector & FRAME_SELECT_REMOTE_DATA;
    if (canFormatFrame(&frame, &plain, keep) != 0)
        return false;
    return plain.bitCount == withError.bitCount &&
           std::memcmp(plain.bitStream, withError.bitStream, sizeof plain.bitStream) == 0 &&
           std::memcmp(plain.stuffMask, withError.stuffMask, sizeof plain.stuffMask) == 0;
}

} // namespace

int runFrameCommand(const Tool &tool, int argc, char **argv) {
    FrameSettings settings;
    int status = parseArguments(tool, FRAME_COMMAND, argc, argv, settings);
    if (status >= 0)
        return status;
    if (settings.text == nullptr)
        return usageError(tool, "no frame given (see --help)");
    // Only form and stuff errors have a place in the frame. The two checks below make --segment
    // required for them and refuse it for all others, so from here on placed also means that a
    // segment is set.
    bool placed = settings.errorType == ERROR_TYPE_FORM || settings.errorType == ERROR_TYPE_STUFF;
    if (placed && settings.segment < 0)
        return usageError(tool, "--error form and --error stuff need --segment");
    if (!placed && settings.segment >= 0)
        return usageError(tool, "--segment places a form or stuff error: give --error form or "
                                "--error stuff with it");

    // Done after parsing because --remote may stand before the frame on the command line, and
    // parsing the frame fills the record. The data bytes in the record are not touched.
    if (settings.remote)
        settings.frame.len |= REMOTE_FLAG;
    uint32_t selector = selectorOf(settings);
    FrameBitImage image;
    // Must come before the rendering: printJson recognises absent fields by this fill value.
    std::memset(&image, NOT_WRITTEN, sizeof image);
    QelvaResult result = canFormatFrame(&settings.frame, &image, selector);
    if (result != 0) {
        std::fprintf(tool.err, "qelva frame: rendering failed with result %u\n", unsigned(result));
        return 1;
    }
    // An error that changed nothing is reported as a usage error, since the output would otherwise
    // claim an error that is not in the bits. For example, --segment data on a frame without data
    // bytes leaves no bit to invert.
    if (placed && sameImage(settings.frame, image, selector)) {
        const Segment *segment = segmentByCode(uint32_t(settings.segment));
        // Both messages take the frame text first and the segment name second, as one argument
        // list serves the two formats.
        return usageError(tool,
                          settings.errorType == ERROR_TYPE_FORM
                              ? "frame %s has no %s field: there is no bit to invert"
                              : "frame %s has no stuff bit from %s on: there is none to leave out",
                          settings.text, segmentText(*segment));
    }
    // Split once and shared by both outputs, so the picture and the JSON describe the same fields.
    std::vector<FieldColumn> columns = frameColumns(settings.frame, image, selector);
    if (settings.json) {
        printJson(tool.out, settings, image, columns, selector);
        return 0;
    }
    // Settled only for text output, as JSON has returned by now. AUTO leaves the choice to
    // colourByDefault for the actual output stream, while ALWAYS skips that question, which keeps
    // the colours when the output goes to a pipe.
    bool colour = settings.colour == Colour::ALWAYS ||
                  (settings.colour == Colour::AUTO && colourByDefault(tool.out));
    printText(tool.out, settings, image, columns, colour);
    return 0;
}

} // namespace qelva::tool
