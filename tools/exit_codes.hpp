// What the updater's exit statuses mean, in a few words: for the tools
// that predict or show one. updater(8) tells the codes apart by the lines
// that come with them.
#pragma once

namespace vorn {

// A short meaning of the updater's exit status (255 for -1); "not an exit
// status of the updater" for any other.
const char *updaterExitMeaning(int status);

} // namespace vorn
