/*
 * Turns registry text into a tree of keys and values in one forward pass. parseRegistryFile
 * decodes the bytes, and Parser then walks the lines: a header first, then sections and values in
 * file order, so a later line can replace or delete what an earlier one made. The current section
 * leaves its key in key_, and the value lines after it act on that key. A syntax error is thrown
 * from whatever depth it is found at and caught once in parseRegistryFile, which records it beside
 * the tree built so far. Lookups and key creation share one case-insensitive view of names.
 */
#include "registry_file.h"

#include <algorithm>
#include <cctype>

namespace qelva::emu {

using qelva::os::BYTE;
using qelva::os::DWORD;
using qelva::os::REG_BINARY;
using qelva::os::REG_DWORD;
using qelva::os::REG_EXPAND_SZ;
using qelva::os::REG_MULTI_SZ;
using qelva::os::REG_NONE;
using qelva::os::REG_SZ;

namespace {

char upper(char c) {
    // The cast matters for bytes from 0x80 up: std::toupper is undefined for negative values other
    // than EOF, and char may be signed.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The sizes must be compared first, because std::equal reads as many characters from right as left
// holds.
bool sameName(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [](char a, char b) { return upper(a) == upper(b); });
}

constexpr std::string_view HEADER_REGEDIT4 = "REGEDIT4";
constexpr std::string_view HEADER_VERSION5 = "Windows Registry Editor Version 5.00";

// The predefined roots a file may name; only the first one is kept.
constexpr std::string_view LOCAL_MACHINE = "HKEY_LOCAL_MACHINE";
// Sections under these roots are still checked for syntax, but what they contain is dropped. Any
// other root name is an error.
constexpr std::string_view OTHER_ROOTS[] = {"HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_USERS",
                                            "HKEY_CURRENT_CONFIG"};

// Thrown by Parser::fail and turned into a RegistryFileError by parseRegistryFile, so callers of
// the parser never see it.
struct ParseError {
    unsigned line;
    std::string message;
};

// Picks the sequence length by size of the code point, then puts six bits in each continuation
// byte. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string &out, uint32_t codePoint) {
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// UTF-16LE code units to single-byte text (UTF-8 beyond ASCII).
std::string narrowFromUtf16(const BYTE *bytes, size_t count) {
    std::string out;
    // Steps by whole units, so an odd byte at the end is ignored here; readData rejects odd
    // lengths before it calls.
    for (size_t i = 0; i + 1 < count; i += 2) {
        uint32_t unit = bytes[i] | (bytes[i + 1] << 8);
        // A high surrogate is joined with the low one after it: D83D DE00 becomes 0x10000 + (0x3D
        // << 10) + 0x200 = 0x1F600. The extra step of 2 skips the low half. A surrogate without
        // its partner is encoded by itself as three bytes.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < count) {
            uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(out, unit);
    }
    return out;
}

// The file's text as single-byte lines: a UTF-16LE file (what regedit
// writes for version 5) is converted first; a UTF-8 byte-order mark is dropped.
std::string decodeText(std::string_view text) {
    // FF FE is the UTF-16LE byte-order mark; it is skipped, so that the header line starts with
    // its first letter.
    if (text.size() >= 2 && static_cast<BYTE>(text[0]) == 0xFF &&
        static_cast<BYTE>(text[1]) == 0xFE)
        return narrowFromUtf16(reinterpret_cast<const BYTE *>(text.data()) + 2, text.size() - 2);
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return std::string(text);
}

// The lines are views into text, which must outlive them. Blank lines are kept, since a line's
// position gives its number in error messages; a newline at the very end adds no further line.
// Both LF and CRLF endings are accepted.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Returns -1 for a character that is no hexadecimal digit; readHexBytes also relies on this to
// notice a byte written with one digit.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The types whose hex data is UTF-16 in a version 5 file and has to be narrowed.
bool isStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

class Parser {
  public:
    Parser(std::string_view text, RegistryFile &file) : lines_(splitLines(text)), file_(file) {}

    // The first character after the indentation decides what a line is. Continuation lines of hex
    // data never reach this loop, because readHexBytes takes them itself through nextLine.
    void run() {
        readHeader();
        while (nextLine()) {
            std::string_view line = trimLeft(current_);
            if (line.empty() || line.front() == ';')
                continue;
            if (line.front() == '[')
                readSection(trimRight(line));
            else if (line.front() == '"' || line.front() == '@')
                readValue(line);
            else
                fail("expected a [key] or a value");
        }
    }

  private:
    std::vector<std::string_view> lines_;
    // Index of the line to read next, which is also the number, counted from 1, of the line in
    // current_.
    size_t next_ = 0;
    unsigned lineNumber_ = 0;
    std::string_view current_;
    RegistryFile &file_;
    bool version5_ = false;
    // Kept apart from key_, because key_ is also null after a deleted key or a dropped root, where
    // value lines are allowed and ignored.
    bool inSection_ = false;
    RegistryKey *key_ = nullptr; // null inside a section of another root

    [[noreturn]] void fail(std::string message) const { throw ParseError{lineNumber_, message}; }

    bool nextLine() {
        // At the end current_ and lineNumber_ stay as they were, so an error about a file that
        // stops too early names its last line.
        if (next_ >= lines_.size())
            return false;
        current_ = lines_[next_++];
        lineNumber_ = static_cast<unsigned>(next_);
        return true;
    }

    // Blank lines may come before the header, but comments may not. The header also decides how
    // readData takes string types written as hex.
    void readHeader() {
        while (nextLine()) {
            std::string_view line = trimRight(trimLeft(current_));
            if (line.empty())
                continue;
            if (line == HEADER_VERSION5)
                version5_ = true;
            else if (line != HEADER_REGEDIT4)
                fail("not a registry file: the header is missing");
            return;
        }
        lineNumber_ = 1;
        fail("not a registry file: the header is missing");
    }

    // Splits at each backslash and refuses empty parts, so an empty path, a doubled backslash and
    // one at the end are all errors. The result has at least one part, which lets readSection take
    // front() unchecked.
    std::vector<std::string_view> splitPath(std::string_view path) const {
        std::vector<std::string_view> parts;
        while (true) {
            size_t end = path.find('\\');
            std::string_view part = path.substr(0, end);
            if (part.empty())
                fail("empty key name in the path");
            parts.push_back(part);
            if (end == std::string_view::npos)
                return parts;
            path.remove_prefix(end + 1);
        }
    }

    // The root's tree for the path's first part; null for a root that is not kept.
    RegistryKey *rootFor(std::string_view rootName) const {
        if (sameName(rootName, LOCAL_MACHINE))
            return &file_.localMachine;
        for (std::string_view other : OTHER_ROOTS)
            if (sameName(rootName, other))
                return nullptr;
        fail("unknown root key \"" + std::string(rootName) + "\"");
    }

    void readSection(std::string_view line) {
        if (line.size() < 2 || line.back() != ']')
            fail("a key name must end with ]");
        std::string_view path = line.substr(1, line.size() - 2);
        // A minus right after the bracket, as in [-HKEY_LOCAL_MACHINE\A], deletes that key with
        // everything below it.
        bool remove = !path.empty() && path.front() == '-';
        if (remove)
            path.remove_prefix(1);
        std::vector<std::string_view> parts = splitPath(path);
        RegistryKey *root = rootFor(parts.front());
        inSection_ = true;
        // Cleared before anything is removed, so key_ cannot point into a deleted subtree; values
        // that follow a deletion are parsed and dropped.
        key_ = nullptr;
        if (root == nullptr)
            return;
        parts.erase(parts.begin());
        if (remove)
            removeKey(*root, parts);
        else
            key_ = createKey(*root, parts);
    }

    // Walks down from root and makes each level that does not exist yet; with no parts it returns
    // the root itself. The returned pointer stays valid when siblings are inserted, because the
    // vector holds unique_ptrs and only those move.
    static RegistryKey *createKey(RegistryKey &root, const std::vector<std::string_view> &parts) {
        RegistryKey *key = &root;
        for (std::string_view part : parts) {
            auto &subkeys = key->subkeys;
            // The binary search needs subkeys sorted by registryNameLess, and inserting at the
            // found position keeps them so. With "Beta" present, "alpha" goes in front of it,
            // while "BETA" finds the existing key, which keeps its first spelling.
            auto at =
                std::lower_bound(subkeys.begin(), subkeys.end(), part,
                                 [](const std::unique_ptr<RegistryKey> &k, std::string_view n) {
                                     return registryNameLess(k->name, n);
                                 });
            if (at == subkeys.end() || !sameName((*at)->name, part)) {
                auto created = std::make_unique<RegistryKey>();
                created->name = std::string(part);
                at = subkeys.insert(at, std::move(created));
            }
            key = at->get();
        }
        return key;
    }

    // Takes parts by value because it splits off the last name. If a key on the way is missing
    // there is nothing to delete, and that is no error.
    static void removeKey(RegistryKey &root, std::vector<std::string_view> parts) {
        if (parts.empty())
            return; // a root is never removed
        std::string_view last = parts.back();
        parts.pop_back();
        RegistryKey *parent = &root;
        for (std::string_view part : parts) {
            parent = const_cast<RegistryKey *>(parent->findSubkey(part));
            if (parent == nullptr)
                return;
        }
        auto &subkeys = parent->subkeys;
        subkeys.erase(std::remove_if(subkeys.begin(), subkeys.end(),
                                     [&](const auto &k) { return sameName(k->name, last); }),
                      subkeys.end());
    }

    // A quoted string with the file's escapes; rest is left after the closing quote.
    std::string readQuoted(std::string_view &rest) const {
        // The caller has checked that rest starts with a quote. Escapes are resolved on the way,
        // so an escaped quote does not end the string: "a\"b" yields a"b. A string cannot run on
        // to the next line.
        std::string out;
        rest.remove_prefix(1); // opening quote
        while (!rest.empty()) {
            char c = rest.front();
            rest.remove_prefix(1);
            if (c == '"')
                return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (rest.empty())
                break;
            char escaped = rest.front();
            rest.remove_prefix(1);
            switch (escaped) {
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case '0':
                out += '\0';
                break;
            default:
                fail(std::string("unknown escape \\") + escaped + " in a string");
            }
        }
        fail("a string has no closing quote");
    }

    void readValue(std::string_view line) {
        if (!inSection_)
            fail("a value outside any [key]");
        std::string name;
        // @ leaves the name empty, so it means the same value as one named "".
        if (line.front() == '@') {
            line.remove_prefix(1);
        } else {
            name = readQuoted(line);
        }
        line = trimLeft(line);
        if (line.empty() || line.front() != '=')
            fail("expected = after the value name");
        line = trimLeft(line.substr(1));
        // A lone minus deletes the value, unlike a quoted "-", which is a string.
        if (line == "-" || trimRight(line) == "-") {
            if (key_ != nullptr)
                removeValue(*key_, name);
            return;
        }
        // The data is parsed even when there is no key to store it in, so errors under dropped
        // roots are reported too. Storing comes last: a value that fails part way leaves the key
        // unchanged.
        RegistryValue value{name, REG_NONE, {}};
        readData(line, value);
        if (key_ != nullptr)
            storeValue(*key_, std::move(value));
    }

    void readData(std::string_view line, RegistryValue &value) {
        if (!line.empty() && line.front() == '"') {
            std::string text = readQuoted(line);
            expectEnd(line);
            value.type = REG_SZ;
            value.data.assign(text.begin(), text.end());
            value.data.push_back(0); // the terminating NUL is part of the data
        } else if (line.substr(0, 6) == "dword:") {
            value.type = REG_DWORD;
            uint32_t word = readDword(trimRight(line.substr(6)));
            // Stores the lowest byte first whatever the host's byte order: dword:00000102 gives 02
            // 01 00 00.
            for (int shift = 0; shift < 32; shift += 8)
                value.data.push_back(static_cast<BYTE>(word >> shift));
        } else if (line.substr(0, 4) == "hex:") {
            value.type = REG_BINARY;
            value.data = readHexBytes(line.substr(4));
        } else if (line.substr(0, 4) == "hex(") {
            // For hex(2): the closing mark is found at 5, so the type is the single digit from
            // position 4. Found at 4, the parentheses are empty.
            size_t close = line.find("):");
            if (close == std::string_view::npos || close == 4)
                fail("expected hex(type):");
            value.type = readHexNumber(line.substr(4, close - 4));
            value.data = readHexBytes(line.substr(close + 2));
            // In a REGEDIT4 file the bytes are kept as written. In version 5 the units 41 00 00 00
            // become 41 00, so terminators present in the data survive, and none is added.
            if (version5_ && isStringType(value.type)) {
                if (value.data.size() % 2 != 0)
                    fail("a UTF-16 string has an odd number of bytes");
                std::string text = narrowFromUtf16(value.data.data(), value.data.size());
                value.data.assign(text.begin(), text.end());
            }
        } else {
            fail("unknown value data");
        }
    }

    void expectEnd(std::string_view rest) const {
        rest = trimLeft(rest);
        if (!rest.empty() && rest.front() != ';')
            fail("unexpected text after the value");
    }

    uint32_t readHexNumber(std::string_view digits) const {
        // Eight digits fill the 32 bits exactly, so the shifts below cannot lose any. "1a" gives 1
        // * 16 + 10 = 26.
        if (digits.empty() || digits.size() > 8)
            fail("expected 1 to 8 hexadecimal digits");
        uint32_t number = 0;
        for (char c : digits) {
            int digit = hexDigit(c);
            if (digit < 0)
                fail("expected a hexadecimal digit");
            number = number << 4 | static_cast<uint32_t>(digit);
        }
        return number;
    }

    uint32_t readDword(std::string_view digits) const { return readHexNumber(digits); }

    // Comma-separated bytes; a backslash at the end of a line continues the
    // list on the next line.
    std::vector<BYTE> readHexBytes(std::string_view rest) {
        std::vector<BYTE> bytes;
        // Each turn takes one byte and its comma, or moves on to a continuation line. "01,02,\"
        // followed by "  03" gives 01 02 03.
        while (true) {
            rest = trimRight(trimLeft(rest));
            if (rest == "\\") {
                if (!nextLine())
                    fail("the file ends inside a continued line");
                rest = current_;
                continue;
            }
            // Empty data and a comma at the end of the list are both accepted.
            if (rest.empty())
                return bytes;
            size_t digits = 0;
            int high = hexDigit(rest[0]);
            if (high < 0)
                fail("expected a hexadecimal byte");
            // One digit is enough for a byte: "5," is 5, while "0a" is 10.
            int low = rest.size() > 1 ? hexDigit(rest[1]) : -1;
            digits = low < 0 ? 1 : 2;
            bytes.push_back(static_cast<BYTE>(low < 0 ? high : high * 16 + low));
            rest = trimLeft(rest.substr(digits));
            if (rest.empty())
                return bytes;
            if (rest.front() != ',') {
                // The backslash may also follow a byte without a comma; the next turn sees it
                // alone and fetches the line.
                if (trimRight(rest) == "\\")
                    continue;
                fail("expected , between hexadecimal bytes");
            }
            rest.remove_prefix(1);
        }
    }

    // A repeated name replaces the earlier value in its place, taking over the new spelling, type
    // and data; new names go to the end, so values keep file order.
    static void storeValue(RegistryKey &key, RegistryValue value) {
        for (RegistryValue &existing : key.values) {
            if (sameName(existing.name, value.name)) {
                existing = std::move(value);
                return;
            }
        }
        key.values.push_back(std::move(value));
    }

    static void removeValue(RegistryKey &key, std::string_view name) {
        key.values.erase(
            std::remove_if(key.values.begin(), key.values.end(),
                           [&](const RegistryValue &v) { return sameName(v.name, name); }),
            key.values.end());
    }
};

} // namespace

bool registryNameLess(std::string_view left, std::string_view right) {
    // The case folding must match sameName, or createKey's search could miss an existing key.
    // Upper case matters for characters between the letter ranges: "aB" sorts before "a_" because
    // B is 0x42 and _ is 0x5F. Comparing unsigned puts bytes from 0x80 up after ASCII.
    return std::lexicographical_compare(
        left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
            return static_cast<unsigned char>(upper(a)) < static_cast<unsigned char>(upper(b));
        });
}

// The result belongs to this key and is null when no subkey matches.
const RegistryKey *RegistryKey::findSubkey(std::string_view subkeyName) const {
    for (const auto &subkey : subkeys)
        if (sameName(subkey->name, subkeyName))
            return subkey.get();
    return nullptr;
}

// Points into the values vector, so adding or removing values can invalidate it.
const RegistryValue *RegistryKey::findValue(std::string_view valueName) const {
    for (const RegistryValue &value : values)
        if (sameName(value.name, valueName))
            return &value;
    return nullptr;
}

RegistryFile parseRegistryFile(std::string_view text) {
    RegistryFile file;
    // Must outlive the parser, whose lines are views into this string.
    std::string decoded = decodeText(text);
    Parser parser(decoded, file);
    try {
        parser.run();
    } catch (const ParseError &error) {
        // The tree is returned together with the error, holding everything stored before the bad
        // line.
        file.error = RegistryFileError{error.line, error.message};
    }
    return file;
}

} // namespace qelva::emu
