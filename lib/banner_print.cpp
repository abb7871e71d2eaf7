#include "vlib_internal.hpp"

#include <cstring>

namespace {

// The banner's texts are kept scrambled: each character is stored lowered by
// kShift, so they do not show up as plain strings in the binary.
constexpr int kShift = 3;

template <size_t N> struct Scrambled {
    char text[N];
    consteval Scrambled(const char (&plain)[N])
    {
        for (size_t i = 0; i < N; ++i)
            text[i] = plain[i] ? static_cast<char>(plain[i] - kShift) : '\0';
    }
};

constexpr Scrambled kLead("Appliance system updater, built in ");
constexpr Scrambled kTrail(". Run it as root from the patch directory.");

template <size_t N> void put(const Scrambled<N> &s)
{
    for (size_t i = 0; s.text[i]; ++i)
        putchar(s.text[i] + kShift);
}

} // namespace

// Prints the banner with the year of the library's build date.
void VLIBCBannerPrint(void)
{
    char date[16];
    snprintf(date, sizeof date, "%.15s", __DATE__);
    const char *blank = strrchr(date, ' ');
    if (!blank || !blank[1])
        return;
    put(kLead);
    fputs(blank + 1, stdout);
    put(kTrail);
    putchar('\n');
}
