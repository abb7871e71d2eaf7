#include "vlib_internal.hpp"

// The first answer holds for the life of the process.
int VLIBCConfSupportRaid(void)
{
    static const int answer = VLIBCConfKeyIsYes("supportraid");
    return answer;
}
