// Handlers that several commands' option tables share, each writing one field
// of the command's settings: a flag, a number that must not be 0 (-n COUNT),
// a gap in milliseconds (-g 0.5), and the positional arguments kept as words,
// up to a most.
#pragma once

#include "arguments.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qelva::tool {

template <typename Member> struct SettingsOf;
template <typename Settings, typename Field> struct SettingsOf<Field Settings::*> {
    using type = Settings;
};

// setFlag<&GenSettings::fd>: the flag set.
template <auto Flag>
const char *setFlag(typename SettingsOf<decltype(Flag)>::type &settings, const char *) {
    settings.*Flag = true;
    return nullptr;
}

// setNonZero<&GenSettings::count, UINT64_MAX>: a number of at most Largest,
// refused when 0.
template <auto Field, uint64_t Largest>
const char *setNonZero(typename SettingsOf<decltype(Field)>::type &settings, const char *value) {
    if (const char *why = parseNumber(value, Largest, settings.*Field))
        return why;
    return settings.*Field == 0 ? "must not be 0" : nullptr;
}

// setMilliseconds<&GenSettings::gapMs>: 0 to an hour, fractions taken.
template <auto Field>
const char *setMilliseconds(typename SettingsOf<decltype(Field)>::type &settings,
                            const char *value) {
    char *end = nullptr;
    double ms = std::strtod(value, &end);
    if (end == value || *end != '\0' || !(ms >= 0) || ms > 3600000)
        return "expected milliseconds, for example 10 or 0.5";
    settings.*Field = ms;
    return nullptr;
}

// addWord<LinkSettings, 12>: the argument appended to settings.words.
template <typename Settings, size_t Most>
const char *addWord(Settings &settings, const char *argument) {
    if (settings.words.size() == Most)
        return "too many arguments";
    settings.words.push_back(argument);
    return nullptr;
}

} // namespace qelva::tool
