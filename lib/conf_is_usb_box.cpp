#include "vlib_internal.hpp"

// The first answer holds for the life of the process.
int VLIBCConfIsUsbBox(void)
{
    static const int answer = VLIBCConfKeyIsYes("usbbox");
    return answer;
}
