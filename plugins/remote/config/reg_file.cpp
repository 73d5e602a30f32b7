#include "reg_file.h"

#include <cctype>

namespace remote_config {

namespace {

constexpr std::string_view LOCAL_MACHINE = "HKEY_LOCAL_MACHINE";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A UTF-16LE file (with its byte-order mark) as single-byte text; characters
// beyond ASCII become '?', which no name this reader looks for contains.
std::string narrow(std::string_view text) {
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
        std::string out;
        for (size_t i = 2; i + 1 < text.size(); i += 2) {
            unsigned unit =
                static_cast<unsigned char>(text[i]) | static_cast<unsigned char>(text[i + 1]) << 8;
            out += unit < 0x80 ? static_cast<char>(unit) : '?';
        }
        return out;
    }
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return std::string(text);
}

bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A quoted string from rest (which starts at the quote); false when it is
// not closed or has an unknown escape.
bool readQuoted(std::string_view &rest, std::string &out) {
    out.clear();
    rest.remove_prefix(1);
    while (!rest.empty()) {
        char c = rest.front();
        rest.remove_prefix(1);
        if (c == '"')
            return true;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (rest.empty())
            return false;
        char escaped = rest.front();
        rest.remove_prefix(1);
        if (escaped != '\\' && escaped != '"')
            return false;
        out += escaped;
    }
    return false;
}

bool readDword(std::string_view digits, uint32_t &value) {
    digits = trim(digits);
    if (digits.empty() || digits.size() > 8)
        return false;
    value = 0;
    for (char c : digits) {
        int digit = std::isxdigit(static_cast<unsigned char>(c))
                        ? (std::isdigit(static_cast<unsigned char>(c))
                               ? c - '0'
                               : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10)
                        : -1;
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return true;
}

} // namespace

RegFile::Key *RegFile::keyFor(std::string_view path) {
    // Creates the key and every parent, recording each as a child of the one above.
    std::string parent;
    std::string_view rest = path;
    Key *key = &keys_[""];
    while (!rest.empty()) {
        size_t end = rest.find('\\');
        std::string_view part = rest.substr(0, end);
        if (part.empty())
            return nullptr;
        std::string full = parent.empty() ? lower(part) : parent + "\\" + lower(part);
        if (keys_.find(full) == keys_.end()) {
            keys_[parent].children.emplace_back(part);
            keys_[full];
        }
        key = &keys_[full];
        parent = full;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return key;
}

const RegFile::Key *RegFile::findKey(const std::string &path) const {
    auto found = keys_.find(lower(path));
    return found == keys_.end() ? nullptr : &found->second;
}

void RegFile::readValue(std::string_view line, Key &key) {
    std::string name;
    if (line.front() == '@') {
        line.remove_prefix(1);
    } else if (!readQuoted(line, name)) {
        return;
    }
    line = trim(line);
    if (line.empty() || line.front() != '=')
        return;
    line = trim(line.substr(1));
    Value value;
    if (!line.empty() && line.front() == '"') {
        if (!readQuoted(line, value.text))
            return;
    } else if (line.substr(0, 6) == "dword:") {
        if (!readDword(line.substr(6), value.number))
            return;
        value.isNumber = true;
    } else {
        return; // a type this reader does not need
    }
    key.values[lower(name)] = std::move(value);
}

bool RegFile::parse(std::string_view raw) {
    keys_.clear();
    if (raw.size() > MAX_REGISTRY_FILE)
        return false;
    std::string text = narrow(raw);
    std::string_view rest = text;
    bool header = false;
    Key *current = nullptr;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.front() == ';')
            continue;
        if (!header) {
            if (line != "REGEDIT4" && line != "Windows Registry Editor Version 5.00")
                return false;
            header = true;
            continue;
        }
        if (line.front() == '[') {
            current = nullptr;
            if (line.back() != ']')
                continue;
            std::string_view path = line.substr(1, line.size() - 2);
            if (!path.empty() && path.front() == '-')
                continue; // deletions describe no values
            size_t slash = path.find('\\');
            if (!sameText(path.substr(0, slash), LOCAL_MACHINE))
                continue;
            current = slash == std::string_view::npos ? &keys_[""] : keyFor(path.substr(slash + 1));
            continue;
        }
        if (current != nullptr && (line.front() == '"' || line.front() == '@'))
            readValue(line, *current);
    }
    return header;
}

bool RegFile::subkeys(const std::string &path, std::vector<std::string> &names) const {
    const Key *key = findKey(path);
    if (key == nullptr)
        return false;
    names = key->children;
    return true;
}

bool RegFile::text(const std::string &path, const char *name, std::string &value) const {
    const Key *key = findKey(path);
    if (key == nullptr)
        return false;
    auto found = key->values.find(lower(name));
    if (found == key->values.end() || found->second.isNumber)
        return false;
    value = found->second.text;
    return true;
}

bool RegFile::number(const std::string &path, const char *name, uint32_t &value) const {
    const Key *key = findKey(path);
    if (key == nullptr)
        return false;
    auto found = key->values.find(lower(name));
    if (found == key->values.end() || !found->second.isNumber)
        return false;
    value = found->second.number;
    return true;
}

} // namespace remote_config
